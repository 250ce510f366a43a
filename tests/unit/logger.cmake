corvane_add_test(NAME test_logger SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_logger.cpp LABELS unit)
