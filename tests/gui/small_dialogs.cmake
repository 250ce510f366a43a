corvane_add_test(NAME test_small_dialogs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_small_dialogs.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets)
