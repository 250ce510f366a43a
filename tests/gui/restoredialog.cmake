corvane_add_test(NAME test_restoredialog SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_restoredialog.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice fake-engine TIMEOUT 300)
corvane_add_test(NAME test_restoredialog_real_engine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_restoredialog_real_engine.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice TIMEOUT 900
    COST 30)
