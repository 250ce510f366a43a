# The read-only home's test starts the real program as well.
corvane_add_test(NAME test_first_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_first_run.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane corvane-devservice
    TIMEOUT 600 COST 16)
