corvane_add_test(NAME test_fetch_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fetch_engine.cpp LABELS unit TIMEOUT 120)
