# The backup engine: restic 0.18 from Debian's next release, unpacked by
# scripts/fetch-engine into the build tree, or a restic >= 0.17 found on PATH.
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
message(STATUS "Backup engine: ${CORVANE_ENGINE}")
