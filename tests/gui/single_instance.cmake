# Starts the real program again and again against one home folder.
corvane_add_test(NAME test_single_instance
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_single_instance.cpp
    LABELS gui integration LIBS corvane_gui Qt6::Widgets DEPENDS corvane corvane-devservice
    TIMEOUT 600)
target_compile_definitions(test_single_instance PRIVATE
    CORVANE_PROGRAM_PATH="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/corvane")
