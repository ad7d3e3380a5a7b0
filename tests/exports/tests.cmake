# The shared library exports exactly the six entry points and needs only the C runtime.
if(NOT WIN32 AND CMAKE_NM)
  add_test(NAME exports.SixEntryPointsOnly
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:linejpeg> -DNM=${CMAKE_NM}
                   -DREADELF=${CMAKE_READELF} -DSANITIZE=${LINEJPEG_SANITIZE}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
endif()
