# cmake -DFOLDER=<folder> -DFORBIDDEN=<layer> -DSTAMP=<file> -P check_layer.cmake
# Fails when a source of FOLDER includes a header of the FORBIDDEN layer
# ("gui/..." or a path that climbs out of the folder), then touches STAMP.
file(GLOB _files "${FOLDER}/*.cpp" "${FOLDER}/*.h" "${FOLDER}/*.in")
set(_bad)
foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${FORBIDDEN}/|\\.\\./)")
    foreach(_line IN LISTS _lines)
        list(APPEND _bad "${_file}: ${_line}")
    endforeach()
endforeach()
if(_bad)
    list(JOIN _bad "\n" _text)
    message(FATAL_ERROR "A ${FOLDER} source includes a ${FORBIDDEN} header:\n${_text}")
endif()
file(TOUCH "${STAMP}")
