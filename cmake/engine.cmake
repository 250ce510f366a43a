# The backup engine: restic 0.18 from Debian's next release, unpacked by
# scripts/fetch-engine into the build tree, or a restic >= 0.17 found on PATH.
# CORVANE_ENGINE_SOURCE names one to use instead (another build's fetched engine,
# say), so a second build needs no network.
set(CORVANE_ENGINE_SOURCE "" CACHE FILEPATH
    "A restic >= 0.17 to ship instead of fetching one (a file NAME.copyright beside it is shipped too)")
if(CORVANE_ENGINE_SOURCE)
    execute_process(COMMAND "${CORVANE_ENGINE_SOURCE}" version
        OUTPUT_VARIABLE _engine_version RESULT_VARIABLE _engine_result ERROR_QUIET)
    if(NOT _engine_result EQUAL 0
       OR NOT _engine_version MATCHES "^restic ([0-9]+)\\.([0-9]+)"
       OR (CMAKE_MATCH_1 EQUAL 0 AND CMAKE_MATCH_2 LESS 17))
        message(FATAL_ERROR "CORVANE_ENGINE_SOURCE ${CORVANE_ENGINE_SOURCE} is not a restic >= 0.17")
    endif()
    set(CORVANE_ENGINE "${CORVANE_ENGINE_SOURCE}")
else()
    set(CORVANE_ENGINE_DIR "${CMAKE_BINARY_DIR}/engine")
    if(NOT EXISTS "${CORVANE_ENGINE_DIR}/restic")
        execute_process(
            COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/fetch-engine" "${CORVANE_ENGINE_DIR}"
            RESULT_VARIABLE _engine_result)
        if(NOT _engine_result EQUAL 0)
            message(FATAL_ERROR "Could not obtain the backup engine (restic >= 0.17); see the messages above")
        endif()
    endif()
    set(CORVANE_ENGINE "${CORVANE_ENGINE_DIR}/restic")
endif()
message(STATUS "Backup engine: ${CORVANE_ENGINE}")
