corvane_add_test(NAME test_devservice_api
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devservice_api.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 180)
corvane_add_test(NAME test_devservice_storage
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devservice_storage.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 300 COST 11)
corvane_add_test(NAME test_devservice_tls
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devservice_tls.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 180)
corvane_add_test(NAME test_devservice_http
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_devservice_http.cpp
    LABELS integration DEPENDS corvane-devservice TIMEOUT 300)
