corvane_add_test(NAME test_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_startup.cpp LABELS unit)
