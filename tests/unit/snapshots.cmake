# A zone with daylight-saving gaps, so labels are checked against one.
corvane_add_test(NAME test_snapshots SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_snapshots.cpp LABELS unit
    ENVIRONMENT TZ=Europe/Berlin)
