# The real program end to end: a virtual desktop with a tray host and a
# credential store, the development service and the real engine, the program
# driven from outside through the accessibility interface. Screenshots of the
# windows on the way go to e2e-shots/, the program's logs to e2e-logs/.
add_test(NAME e2e_story
    COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/harness.py"
        --app-dir "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
        --shots "${CMAKE_BINARY_DIR}/e2e-shots" --logs "${CMAKE_BINARY_DIR}/e2e-logs")
set_tests_properties(e2e_story PROPERTIES LABELS e2e TIMEOUT 900)
