corvane_add_test(NAME test_filemap SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_filemap.cpp LABELS unit)
