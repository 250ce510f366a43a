corvane_add_test(NAME test_api_devservice
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_api_devservice.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 180)
