# scripts/run-dev under a virtual display of its own (Xvfb picks a free number).
corvane_add_test(NAME test_run_dev SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_run_dev.cpp
    LABELS integration DEPENDS corvane corvane-devservice TIMEOUT 600 COST 15)
