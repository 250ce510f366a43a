corvane_add_test(NAME test_first_run_dialogs
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_first_run_dialogs.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice TIMEOUT 600
    COST 13)
