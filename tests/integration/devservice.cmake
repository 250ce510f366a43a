corvane_add_test(NAME test_devservice_api
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devservice_api.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 180)
