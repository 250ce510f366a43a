corvane_add_test(NAME test_passoutcome SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_passoutcome.cpp
    LABELS unit)
# The worker's progress record from recorded real engine lines, and its words.
corvane_add_test(NAME test_backupprogress SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backupprogress.cpp
    LABELS unit)
# The schedule's wait and the system event reports from several threads.
corvane_add_test(NAME test_schedule SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_schedule.cpp
    LABELS unit)
