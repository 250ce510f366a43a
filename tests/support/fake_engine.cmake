# The scripted stand-in for the backup engine (see fake_engine/fake_engine.cpp).
# It lies outside the globbed support sources because it has a main() of its own.
if(NOT WIN32)
    add_executable(fake-engine "${CMAKE_CURRENT_LIST_DIR}/fake_engine/fake_engine.cpp")
    set_target_properties(fake-engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-bin")
    target_compile_options(fake-engine PRIVATE -Wall -Wextra)
endif()
