corvane_add_test(NAME test_translator SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_translator.cpp LABELS unit)
corvane_add_test(NAME test_catalogues SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_catalogues.cpp LABELS unit)
