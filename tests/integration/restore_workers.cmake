corvane_add_test(NAME test_restore_workers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_restore_workers.cpp
    LABELS integration DEPENDS corvane-devservice fake-engine TIMEOUT 300)
