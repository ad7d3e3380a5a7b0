# Installation: the header, the shared and static libraries, the tool, a namespaced CMake
# package (find_package(linejpeg) -> linejpeg::linejpeg, linejpeg::linejpeg_static), a
# pkg-config file (the static library needs no private libraries: it calls only the C
# library) and the licence.
include(CMakePackageConfigHelpers)

set(LINEJPEG_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/linejpeg")

# Hosts that link the static library on Windows must not expect dllimport declarations.
set_property(TARGET linejpeg_static APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LINEJPEG_STATIC)
set_target_properties(linejpeg PROPERTIES EXPORT_NAME linejpeg)
set_target_properties(linejpeg_static PROPERTIES EXPORT_NAME linejpeg_static)

install(TARGETS linejpeg linejpeg_static EXPORT linejpegTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/linejpeg/linejpeg.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/linejpeg")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(TARGET linejpeg_tool)
  install(TARGETS linejpeg_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT linejpegTargets NAMESPACE linejpeg:: DESTINATION "${LINEJPEG_CMAKE_DIR}"
  FILE linejpegTargets.cmake)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/linejpegConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/linejpegConfig.cmake" INSTALL_DESTINATION "${LINEJPEG_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/linejpegConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/linejpegConfig.cmake"
  "${PROJECT_BINARY_DIR}/linejpegConfigVersion.cmake" DESTINATION "${LINEJPEG_CMAKE_DIR}")

# The file finds the prefix from its own place, so an install with --prefix stays correct.
file(RELATIVE_PATH LINEJPEG_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" LINEJPEG_PC_TO_PREFIX "${LINEJPEG_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/linejpeg.pc.in" "${PROJECT_BINARY_DIR}/linejpeg.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/linejpeg.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
