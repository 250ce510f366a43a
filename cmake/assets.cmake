# Copies the shipped assets next to the program, which is the asset root of a
# development run. The engine is placed under bin/ by engine.cmake.
add_custom_target(corvane_assets ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CORVANE_ASSET_ROOT}/bin"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/assets/img" "${CORVANE_ASSET_ROOT}/img"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/assets/translations" "${CORVANE_ASSET_ROOT}/translations"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/assets/misc" "${CORVANE_ASSET_ROOT}/misc"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CORVANE_ENGINE}" "${CORVANE_ASSET_ROOT}/bin/corvane.exe"
    COMMENT "Copying assets and the engine to ${CORVANE_ASSET_ROOT}"
    VERBATIM)
