corvane_add_test(NAME test_application SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_application.cpp LABELS gui LIBS corvane_gui Qt6::Widgets)
