corvane_add_test(NAME test_util SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_util.cpp LABELS unit)
corvane_add_test(NAME test_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_status.cpp LABELS unit)
