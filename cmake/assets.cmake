# Copies the shipped assets next to the program, which is the asset root of a
# development run. The engine is placed under bin/ as corvane.exe.
set(_asset_commands)
foreach(_dir img translations misc)
    list(APPEND _asset_commands COMMAND ${CMAKE_COMMAND} -E make_directory "${CORVANE_ASSET_ROOT}/${_dir}")
    if(EXISTS "${CMAKE_SOURCE_DIR}/assets/${_dir}")
        list(APPEND _asset_commands
            COMMAND ${CMAKE_COMMAND} "-DSOURCE=${CMAKE_SOURCE_DIR}/assets/${_dir}"
                    "-DDESTINATION=${CORVANE_ASSET_ROOT}/${_dir}" -DEXCLUDE=corvane-updater.sh
                    -P "${CMAKE_SOURCE_DIR}/cmake/copy_tree.cmake")
    endif()
endforeach()
# The macOS updater gets the product's web address filled in.
if(EXISTS "${CMAKE_SOURCE_DIR}/assets/misc/corvane-updater.sh")
    list(APPEND _asset_commands
        COMMAND ${CMAKE_COMMAND} "-DSOURCE=${CMAKE_SOURCE_DIR}/assets/misc/corvane-updater.sh"
                "-DDESTINATION=${CORVANE_ASSET_ROOT}/misc/corvane-updater.sh"
                "-DBASE_URL=${CORVANE_BASE_URL}" -P "${CMAKE_SOURCE_DIR}/cmake/updater_script.cmake")
endif()
add_custom_target(corvane_assets ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CORVANE_ASSET_ROOT}/bin"
    ${_asset_commands}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CORVANE_ENGINE}" "${CORVANE_ASSET_ROOT}/bin/corvane.exe"
    COMMENT "Copying assets and the engine to ${CORVANE_ASSET_ROOT}"
    VERBATIM)
