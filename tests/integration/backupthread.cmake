corvane_add_test(NAME test_backupthread
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backupthread.cpp
    LABELS integration DEPENDS corvane-devservice fake-engine TIMEOUT 600 COST 12)
corvane_add_test(NAME test_initializethread
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_initializethread.cpp
    LABELS integration DEPENDS corvane-devservice fake-engine TIMEOUT 600)
corvane_add_test(NAME test_backup_real_engine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backup_real_engine.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 600 COST 37)
# The schedule on a moved elapsed clock, with logind and NetworkManager served
# by python3-dbusmock on a private system bus of the test's own.
corvane_add_test(NAME test_backupthread_schedule
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backupthread_schedule.cpp
    LABELS integration DEPENDS corvane-devservice fake-engine TIMEOUT 600 COST 15)
