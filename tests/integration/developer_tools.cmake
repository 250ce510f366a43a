corvane_add_test(NAME test_developer_tools
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_developer_tools.cpp
    LABELS integration gui LIBS corvane_gui Qt6::Widgets
    DEPENDS corvane-devservice fake-engine TIMEOUT 600 COST 32)
