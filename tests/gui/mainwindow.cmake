corvane_add_test(NAME test_mainwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow.cpp
    LABELS gui LIBS corvane_gui Qt6::Widgets)
corvane_add_test(NAME test_mainwindow_backups
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow_backups.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice fake-engine
    TIMEOUT 600 COST 14)
# Starts the real program: needs a Secret Service (scripts/with-session).
corvane_add_test(NAME test_program_end SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_program_end.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane corvane-devservice
    TIMEOUT 600 COST 30)
target_compile_definitions(test_program_end PRIVATE
    CORVANE_PROGRAM_PATH="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/corvane")
# Desktop notifications against python3-dbusmock's notification daemon on the
# test's own session bus.
corvane_add_test(NAME test_mainwindow_notifications
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow_notifications.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice fake-engine
    TIMEOUT 600)
