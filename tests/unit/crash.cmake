corvane_add_test(NAME test_crash SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_crash.cpp LABELS unit TIMEOUT 120)
