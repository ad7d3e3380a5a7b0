# Shared part of the mingw-w64 cross toolchains (toolchain-mingw32.cmake,
# toolchain-mingw64.cmake), which set LINEJPEG_MINGW_PREFIX and CMAKE_SYSTEM_PROCESSOR
# before including it. Programs built for the target (the Windows tests) run under wine.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model where Debian offers it: its C++ runtime has std::mutex and
# std::thread, which GoogleTest needs. The library uses no threads, and the runtime is
# linked statically, so the DLL still imports only system DLLs.
find_program(LINEJPEG_MINGW_CXX NAMES ${LINEJPEG_MINGW_PREFIX}-g++-posix ${LINEJPEG_MINGW_PREFIX}-g++)
find_program(LINEJPEG_MINGW_CC NAMES ${LINEJPEG_MINGW_PREFIX}-gcc-posix ${LINEJPEG_MINGW_PREFIX}-gcc)
set(CMAKE_C_COMPILER ${LINEJPEG_MINGW_CC})
set(CMAKE_CXX_COMPILER ${LINEJPEG_MINGW_CXX})
set(CMAKE_RC_COMPILER ${LINEJPEG_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LINEJPEG_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One wine serves both: the wine launcher starts the 64-bit loader for a 64-bit program
# (which needs a 64-bit prefix, the default of a new WINEPREFIX).
find_program(LINEJPEG_WINE NAMES wine wine64)
if(LINEJPEG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LINEJPEG_WINE})
endif()
