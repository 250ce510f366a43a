# The fuzz target for the engine's output handling (apirestic_output: line
# splitting with its limit, backup and restore lines, error messages). This
# file is included twice by CMakeLists.txt: in the nested clang++ project it
# adds the target, in the program's build the short fixed-seed run.

if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
    corvane_fuzz_target(fuzz_engine_output
        "${CORVANE_SOURCE_DIR}/fuzz/fuzz_engine_output.cpp"
        "${CORVANE_SOURCE_DIR}/corvane/core/apirestic_output.cpp")
    return()
endif()

if(CORVANE_BUILD_TESTS)
    file(GLOB _engine_seeds CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/corpus_engine_output/*")
    list(JOIN _engine_seeds "," _engine_seed_list)
    set(_engine_artifacts "${CMAKE_CURRENT_BINARY_DIR}/artifacts-engine-output")
    file(MAKE_DIRECTORY "${_engine_artifacts}")
    add_test(NAME fuzz_engine_output
        COMMAND "${_fuzz_build}/fuzz_engine_output" -runs=20000 -max_len=4096 -seed=1
            "-dict=${CMAKE_CURRENT_SOURCE_DIR}/engine_output.dict" "-seed_inputs=${_engine_seed_list}"
            "-artifact_prefix=${_engine_artifacts}/"
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(fuzz_engine_output PROPERTIES LABELS fuzz TIMEOUT 600)
endif()
