# Warning flags and sanitizer options shared by every target of the project.
add_library(linejpeg_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(linejpeg_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -fno-exceptions -fno-rtti>)
  if(LINEJPEG_WERROR)
    target_compile_options(linejpeg_warnings INTERFACE -Werror)
  endif()
endif()
# 32-bit x86: SSE2 is the baseline (every CPU a supported Windows runs on has it), so the
# SSE2 kernels are built in and floating point uses SSE2 registers rather than x87's
# extended precision, giving the same double results as x86-64. Hosts built with other
# compilers call with a stack aligned to 4 bytes only: -mstackrealign makes every function
# that keeps vectors on the stack realign it on entry (mingw-w64's gcc does this by
# default; stated here so that it holds for every compiler and toolchain).
# (A 64-bit processor with 4-byte pointers is a -m32 build on a 64-bit machine.)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86|X86|x86_64|AMD64|amd64)$"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-msse2 -mfpmath=sse -mstackrealign)
endif()
if(LINEJPEG_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The DLL's version resource is compiled with the toolchain's resource compiler.
if(WIN32)
  enable_language(RC)
endif()

set(LINEJPEG_OBJECT_LIBS "" CACHE INTERNAL "")

# One OBJECT library per subsystem directory; every .cpp of the directory belongs to it.
function(linejpeg_add_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$|_posix\\.cpp$")
  if(WIN32)
    file(GLOB platform_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_win32.cpp")
  else()
    file(GLOB platform_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_posix.cpp")
  endif()
  add_library(${name} OBJECT ${sources} ${platform_sources})
  target_include_directories(${name} PUBLIC
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>"
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")
  target_compile_definitions(${name} PRIVATE LINEJPEG_BUILDING)
  target_link_libraries(${name} PRIVATE linejpeg_warnings)
  set(LINEJPEG_OBJECT_LIBS ${LINEJPEG_OBJECT_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# The shared library exports exactly the six entry points; the static twin serves the tests
# (which reach internals) and hosts that link statically.
function(linejpeg_add_libraries)
  set(objects "")
  foreach(lib IN LISTS LINEJPEG_OBJECT_LIBS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(linejpeg SHARED ${objects})
  add_library(linejpeg_static STATIC ${objects})
  foreach(t linejpeg linejpeg_static)
    target_include_directories(${t} PUBLIC
      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>"
      "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  endforeach()
  set_target_properties(linejpeg PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    OUTPUT_NAME linejpeg)
  set_target_properties(linejpeg_static PROPERTIES OUTPUT_NAME linejpeg)
  if(WIN32)
    set_target_properties(linejpeg_static PROPERTIES OUTPUT_NAME linejpeg_static)
    set_target_properties(linejpeg PROPERTIES PREFIX "" RUNTIME_OUTPUT_NAME linejpeg)
    target_sources(linejpeg PRIVATE "${PROJECT_SOURCE_DIR}/platform/linejpeg.def")
    math(EXPR LINEJPEG_DLL_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
    configure_file("${PROJECT_SOURCE_DIR}/platform/linejpeg.rc.in"
                   "${PROJECT_BINARY_DIR}/linejpeg.rc" @ONLY)
    target_sources(linejpeg PRIVATE "${PROJECT_BINARY_DIR}/linejpeg.rc")
    target_link_options(linejpeg PRIVATE -static-libgcc -static-libstdc++ -static)
  else()
    target_link_options(linejpeg PRIVATE
      "-Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/linejpeg.map" -Wl,--no-undefined)
    set_property(TARGET linejpeg APPEND PROPERTY LINK_DEPENDS
      "${PROJECT_SOURCE_DIR}/platform/linejpeg.map")
  endif()
  # The names an installed package gives, also for a host that adds this tree as a
  # subdirectory.
  add_library(linejpeg::linejpeg ALIAS linejpeg)
  add_library(linejpeg::linejpeg_static ALIAS linejpeg_static)
  # Internal headers for tests that link the static twin.
  add_library(linejpeg_internal INTERFACE)
  target_include_directories(linejpeg_internal INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(linejpeg_internal INTERFACE linejpeg_static)
endfunction()
