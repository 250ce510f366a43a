# The system store is pointed at a session bus that does not exist, so the
# unavailable-store case is the same inside and outside a desktop session.
corvane_add_test(NAME test_keyring SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keyring.cpp LABELS unit
    ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-test-bus")
