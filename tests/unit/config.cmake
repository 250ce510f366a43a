corvane_add_test(NAME test_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp LABELS unit)
