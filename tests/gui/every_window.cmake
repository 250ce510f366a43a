corvane_add_test(NAME test_every_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_every_window.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane-devservice TIMEOUT 900
    COST 65)
# The same windows at twice the scale: images drawn for the denser screen,
# texts that still fit. The screen is a laptop's of that density (the offscreen
# default, 800 pixels wide, would leave a message box 400 to lay itself out in).
add_test(NAME test_every_window_scale_2 COMMAND test_every_window)
set_tests_properties(test_every_window_scale_2 PROPERTIES LABELS "gui;integration" TIMEOUT 900 COST 65
    ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen:configfile=${CORVANE_TEST_DATA_DIR}/screens/laptop_2560x1600.json;QT_SCALE_FACTOR=2")
