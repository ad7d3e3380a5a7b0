# Cross build of the 64-bit Windows DLL with Debian's mingw-w64 (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LINEJPEG_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
