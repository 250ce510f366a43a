corvane_add_test(NAME test_filesearch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_filesearch.cpp
    LABELS unit)
