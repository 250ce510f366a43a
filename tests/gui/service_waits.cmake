corvane_add_test(NAME test_service_waits SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_service_waits.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice fake-engine TIMEOUT 300)
