corvane_add_test(NAME test_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_api.cpp LABELS unit)
corvane_add_test(NAME test_scripted_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scripted_server.cpp LABELS unit)
