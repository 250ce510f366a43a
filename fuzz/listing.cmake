# The fuzz target for the snapshot listing reader (filemap: the streaming
# parser and the map it builds), against a literal reference. This file is
# included twice by CMakeLists.txt: in the nested clang++ project it adds the
# target, in the program's build the short fixed-seed run.

if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
    find_package(simdjson 3.0 REQUIRED)
    corvane_fuzz_target(fuzz_listing
        "${CORVANE_SOURCE_DIR}/fuzz/fuzz_listing.cpp"
        "${CORVANE_SOURCE_DIR}/corvane/core/filemap.cpp")
    target_link_libraries(fuzz_listing PRIVATE simdjson::simdjson)
    return()
endif()

if(CORVANE_BUILD_TESTS)
    file(GLOB _listing_seeds CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/listing_corpus/*")
    list(JOIN _listing_seeds "," _listing_seed_list)
    set(_listing_artifacts "${CMAKE_CURRENT_BINARY_DIR}/artifacts-listing")
    file(MAKE_DIRECTORY "${_listing_artifacts}")
    add_test(NAME fuzz_listing
        COMMAND "${_fuzz_build}/fuzz_listing" -runs=20000 -max_len=2048 -seed=1
            "-dict=${CMAKE_CURRENT_SOURCE_DIR}/listing.dict" "-seed_inputs=${_listing_seed_list}"
            "-artifact_prefix=${_listing_artifacts}/"
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(fuzz_listing PROPERTIES LABELS fuzz TIMEOUT 600)
endif()
