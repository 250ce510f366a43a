# Every source of a Windows build compiles (syntax only, MinGW against Qt's headers).
add_test(NAME windows_syntax
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/check-windows-syntax" "${CMAKE_BINARY_DIR}/generated"
    "${CMAKE_BINARY_DIR}/corvane/gui/corvane_gui_autogen/include")
# Its cost (seconds on 2 cores, see corvane_add_test) starts it among the first;
# it takes turns with the package build (tests/package/package.cmake).
set_tests_properties(windows_syntax PROPERTIES LABELS lint SKIP_RETURN_CODE 77 TIMEOUT 600
    COST 60 RESOURCE_LOCK every_core)
