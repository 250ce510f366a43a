corvane_add_test(NAME test_passoutcome SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_passoutcome.cpp
    LABELS unit)
