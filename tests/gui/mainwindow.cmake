corvane_add_test(NAME test_mainwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets)
