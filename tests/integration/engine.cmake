corvane_add_test(NAME test_engine_devservice
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_engine_devservice.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 240 COST 13)
