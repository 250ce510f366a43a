# The Debian package: a release build of its own in build/package (kept, so a
# second run builds only what changed), cpack, dpkg -x, the installed program
# run from the throwaway root, lintian. Needs dpkg-dev, lintian and
# desktop-file-utils (scripts/install-deps); Qt Gui reads the installed icons.
# Its cost is that of a fresh build folder, which builds the whole release
# program; once built, about 20 s.
corvane_add_test(NAME test_package SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_package.cpp
    LABELS package TIMEOUT 1800 COST 150 LIBS Qt6::Gui)
# The package build and the Windows syntax check each keep every core busy on
# their own; they take turns, so that on a small machine the other slot of a
# parallel run goes to the lighter tests instead of to the other of the two.
set_tests_properties(test_package PROPERTIES RESOURCE_LOCK every_core)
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
