corvane_add_test(NAME test_settings_dialog
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_dialog.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets
    DEPENDS corvane-devservice TIMEOUT 600 COST 14)
