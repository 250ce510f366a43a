# Writes the macOS updater with the product's web address filled in.
# cmake -DSOURCE=<template> -DDESTINATION=<file> -DBASE_URL=<url> -P updater_script.cmake
if(BASE_URL MATCHES "'" OR BASE_URL MATCHES "\n" OR BASE_URL MATCHES "[\\\\]")
    message(FATAL_ERROR "The web address for updates may not hold quotes, backslashes or line ends: ${BASE_URL}")
endif()
file(READ "${SOURCE}" _script)
string(REPLACE "@CORVANE_BASE_URL@" "${BASE_URL}" _script "${_script}")
# Rewritten only when it changes: tests may be running the copy in place.
set(_current "")
if(EXISTS "${DESTINATION}")
    file(READ "${DESTINATION}" _current)
endif()
if(NOT _current STREQUAL _script)
    file(WRITE "${DESTINATION}" "${_script}")
endif()
file(CHMOD "${DESTINATION}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
