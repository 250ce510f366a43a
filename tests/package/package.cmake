# The Debian package: a release build of its own in build/package (kept, so a
# second run builds only what changed), cpack, dpkg -x, the installed program
# run from the throwaway root, lintian. Needs dpkg-dev, lintian and
# desktop-file-utils (scripts/install-deps).
# Qt Gui reads the installed icons.
corvane_add_test(NAME test_package SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_package.cpp
    LABELS package TIMEOUT 1800 LIBS Qt6::Gui)
if(CORVANE_WERROR)
    set(_package_werror ON)
else()
    set(_package_werror OFF)
endif()
target_compile_definitions(test_package PRIVATE
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CORVANE_CMAKE_COMMAND="${CMAKE_COMMAND}"
    CORVANE_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
    CORVANE_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
    CORVANE_WERROR_SETTING="${_package_werror}")
