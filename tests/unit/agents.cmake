corvane_add_test(NAME test_agents SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_agents.cpp LABELS unit)
corvane_add_test(NAME test_updater
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_updater.cpp
            ${CMAKE_SOURCE_DIR}/updater/update_check.cpp ${CMAKE_SOURCE_DIR}/updater/update_check.h
    LABELS unit)
