# The Debian package: `cpack -G DEB` in a release build makes
# corvane_<version>_<arch>.deb. The program lives in /usr/lib/corvane with its
# assets beside it, as in a development run, so its asset root is its own
# folder; /usr/bin/corvane is a relative symlink to it (the running program
# finds its folder through /proc/self/exe, which resolves the link).

if(NOT UNIX OR APPLE)
    return()
endif()

set(CORVANE_PACKAGE_MAINTAINER "Corvane <support@corvane.com>" CACHE STRING
    "Maintainer field of the Debian package: a name and an address")
set(_pkg_lib lib/corvane)
set(_pkg_src "${CMAKE_SOURCE_DIR}/packaging/linux")
set(_pkg_out "${CMAKE_BINARY_DIR}/package-files")
file(MAKE_DIRECTORY "${_pkg_out}")

# A package's binaries get the distribution's usual hardening.
target_compile_options(corvane_options INTERFACE
    $<$<CONFIG:Release>:-fstack-protector-strong -D_FORTIFY_SOURCE=2>)
target_link_options(corvane_options INTERFACE $<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)

install(TARGETS corvane RUNTIME DESTINATION ${_pkg_lib})
install(DIRECTORY "${CMAKE_SOURCE_DIR}/assets/img" "${CMAKE_SOURCE_DIR}/assets/translations"
    DESTINATION ${_pkg_lib})
install(PROGRAMS "${CORVANE_ENGINE}" DESTINATION ${_pkg_lib}/bin RENAME corvane.exe)

file(CREATE_LINK ../lib/corvane/corvane "${_pkg_out}/corvane" SYMBOLIC)
install(FILES "${_pkg_out}/corvane" DESTINATION bin)
install(FILES "${_pkg_src}/corvane.desktop" DESTINATION share/applications)
foreach(_size 16 22 24 32 48 64 128 256)
    install(FILES "${_pkg_src}/icons/corvane-${_size}.png"
        DESTINATION share/icons/hicolor/${_size}x${_size}/apps RENAME corvane.png)
endforeach()

# Debian wants the manual page and the changelog compressed at the highest
# level and without a time stamp.
find_program(CORVANE_GZIP gzip REQUIRED)
string(TIMESTAMP CORVANE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CORVANE_VERSION "${PROJECT_VERSION}")
configure_file("${_pkg_src}/changelog.in" "${_pkg_out}/changelog" @ONLY)
configure_file("${_pkg_src}/corvane.1" "${_pkg_out}/corvane.1" @ONLY)
add_custom_command(OUTPUT "${_pkg_out}/changelog.gz" "${_pkg_out}/corvane.1.gz"
    COMMAND "${CORVANE_GZIP}" -9nf -k "${_pkg_out}/changelog" "${_pkg_out}/corvane.1"
    DEPENDS "${_pkg_out}/changelog" "${_pkg_out}/corvane.1"
    COMMENT "Compressing the package's changelog and manual page")
add_custom_target(corvane_package_files ALL
    DEPENDS "${_pkg_out}/changelog.gz" "${_pkg_out}/corvane.1.gz")
install(FILES "${_pkg_out}/corvane.1.gz" DESTINATION share/man/man1)
install(FILES "${_pkg_out}/changelog.gz" "${_pkg_src}/copyright" DESTINATION share/doc/corvane)
# The licences of what Debian built into the engine, when the build has them.
if(EXISTS "${CORVANE_ENGINE}.copyright")
    install(FILES "${CORVANE_ENGINE}.copyright" DESTINATION share/doc/corvane
        RENAME copyright.restic)
endif()

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _pkg_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _pkg_arch)
    set(_pkg_arch amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Corvane online backup service")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Corvane signs in to an account of the Corvane online backup service,"
    "registers this computer with it and keeps the chosen folders backed up,"
    "once an hour or on request, with the restic engine it ships. Snapshots"
    "can be browsed and files restored into a folder of the user's choice."
    "It lives in the system tray and starts again when the user logs in.")
set(CPACK_DEBIAN_FILE_NAME "corvane_${PROJECT_VERSION}_${_pkg_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_pkg_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CORVANE_BASE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What package_check.cmake looks at when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/package_check.cmake")
set(CPACK_CORVANE_DEV "${CORVANE_DEV}")
set(CPACK_CORVANE_BASE_URL "${CORVANE_BASE_URL}")
set(CPACK_CORVANE_BASE_AUTH_URL "${CORVANE_BASE_AUTH_URL}")
set(CPACK_CORVANE_BASE_AUTH_TOKEN "${CORVANE_BASE_AUTH_TOKEN}")
include(CPack)
