# cmake -DSOURCE=<dir> -DDESTINATION=<dir> [-DEXCLUDE=<file name>] -P copy_tree.cmake
# Copies the contents of SOURCE into DESTINATION keeping time stamps, and skips
# every file already there with the same time stamp: a build with nothing new
# rewrites no asset that a running program or test may be reading. EXCLUDE
# names a file that another step writes.
if(EXCLUDE)
    file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}" PATTERN "${EXCLUDE}" EXCLUDE)
else()
    file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
endif()
