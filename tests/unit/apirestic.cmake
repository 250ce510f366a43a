corvane_add_test(NAME test_apirestic SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_apirestic.cpp LABELS unit)
if(TARGET fake-engine)
    corvane_add_test(NAME test_apirestic_runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_apirestic_runner.cpp
        LABELS unit DEPENDS fake-engine TIMEOUT 120)
endif()
corvane_add_test(NAME test_apirestic_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_apirestic_output.cpp
    LABELS unit)
