corvane_add_test(NAME test_qlazytreewidget SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_qlazytreewidget.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets)
