corvane_add_test(NAME test_mainwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets)
corvane_add_test(NAME test_mainwindow_backups
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow_backups.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice fake-engine
    TIMEOUT 600)
