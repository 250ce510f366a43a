# The real program end to end: the build installed as the Debian package lays
# it out, on a virtual desktop with a tray host and a credential store, against
# the development service and the real engine, driven from outside through the
# accessibility interface. Screenshots of the windows on the way go to
# e2e-shots/, the program's and the service's logs to e2e-logs/.
add_test(NAME e2e_story
    COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/harness.py"
        --build "${CMAKE_BINARY_DIR}"
        --shots "${CMAKE_BINARY_DIR}/e2e-shots" --logs "${CMAKE_BINARY_DIR}/e2e-logs")
set_tests_properties(e2e_story PROPERTIES LABELS e2e TIMEOUT 600 COST 40
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
