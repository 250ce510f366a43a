# Refuses to package a build that could not serve its users: a development
# build, or a release build without its deployment settings. cpack includes
# this file before it installs anything (CPACK_PROJECT_CONFIG_FILE); it also runs
# on its own: cmake -DCPACK_CORVANE_BASE_AUTH_TOKEN=... -P package_check.cmake

set(_problems)

if(CPACK_CORVANE_DEV)
    list(APPEND _problems
        "this is a development build (CORVANE_DEV=ON): it talks to the local development service and lets environment variables redirect it; configure a release build with CORVANE_DEV=OFF")
endif()

# A service address: https with a host, or plain http to this machine only, and
# no trailing slash (paths are appended to it).
function(_corvane_check_address name value out)
    set(_problem)
    if(value STREQUAL "")
        set(_problem "${name} is empty")
    elseif(NOT value MATCHES "^https?://[^/?#@ ]+(/[^?# ]*)?$")
        set(_problem "${name} \"${value}\" is not an http(s) address with a host")
    elseif(value MATCHES "/$")
        set(_problem "${name} \"${value}\" ends with a slash")
    elseif(value MATCHES "^http://" AND NOT value MATCHES "^http://(localhost|127\\.[0-9.]+|\\[::1\\])(:[0-9]+)?(/|$)")
        set(_problem "${name} \"${value}\" is plain http to another machine: passwords and tokens would cross the network unencrypted; use https")
    endif()
    set(${out} "${_problem}" PARENT_SCOPE)
endfunction()

_corvane_check_address(CORVANE_BASE_URL "${CPACK_CORVANE_BASE_URL}" _problem)
list(APPEND _problems ${_problem})
_corvane_check_address(CORVANE_BASE_AUTH_URL "${CPACK_CORVANE_BASE_AUTH_URL}" _problem)
list(APPEND _problems ${_problem})

# The application token: a decimal number, a vertical bar, 48 letters and digits.
set(_token "${CPACK_CORVANE_BASE_AUTH_TOKEN}")
if(_token STREQUAL "")
    list(APPEND _problems "CORVANE_BASE_AUTH_TOKEN is empty: the program could not sign anyone in")
else()
    string(REGEX MATCH "^[0-9]+\\|([A-Za-z0-9]+)$" _token_match "${_token}")
    string(LENGTH "${CMAKE_MATCH_1}" _token_key_length)
    if(NOT _token_match OR NOT _token_key_length EQUAL 48)
        # The token itself stays out of the message: build logs are widely read.
        list(APPEND _problems
            "CORVANE_BASE_AUTH_TOKEN is not of the form NUMBER|KEY with a key of 48 letters and digits")
    endif()
endif()

if(_problems)
    list(JOIN _problems "\n  - " _text)
    message(FATAL_ERROR
        "Refusing to build the Corvane package:\n  - ${_text}\n"
        "Configure a release build with its deployment settings, for example\n"
        "  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_DEV=OFF \\\n"
        "    -DCORVANE_BASE_URL=https://www.example.com -DCORVANE_BASE_AUTH_URL=https://storage.example.com \\\n"
        "    -DCORVANE_BASE_AUTH_TOKEN='1|<48 letters and digits>'\n"
        "then build it and run cpack (see \"Debian package\" in README.md).")
endif()
