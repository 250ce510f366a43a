corvane_add_test(NAME test_passoutcome SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_passoutcome.cpp
    LABELS unit)
# The worker's progress record from recorded real engine lines, and its words.
corvane_add_test(NAME test_backupprogress SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backupprogress.cpp
    LABELS unit)
