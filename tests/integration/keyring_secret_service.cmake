# Needs a Secret Service: run under scripts/with-session (scripts/test does).
corvane_add_test(NAME test_keyring_secret_service
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keyring_secret_service.cpp LABELS integration TIMEOUT 120)
