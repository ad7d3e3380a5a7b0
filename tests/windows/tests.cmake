# Windows host programs, built only by the cross build and run through
# CMAKE_CROSSCOMPILING_EMULATOR (wine):
# - test_windows_host loads linejpeg.dll with LoadLibraryA/GetProcAddress, as hosts do, and
#   checks file names, its own callbacks, the handle table and every fixture;
# - test_windows_import is a C host linked against the import library;
# - test_windows_platform links the static library and checks the Win32 platform layer
#   directly (temporary files, file flags);
# - test_windows_stack (32-bit) calls every entry point with a misaligned stack at every
#   kernel level;
# - test_windows_dll_exports checks the DLL's export and import tables with objdump.
if(NOT WIN32)
  return()
endif()

set(windows_dir ${CMAKE_CURRENT_LIST_DIR})

# Fixture paths are handed over as Windows paths: wine maps the Unix root to drive Z:.
get_filename_component(fixtures_real "${LINEJPEG_FIXTURES_DIR}" REALPATH)
if(CMAKE_HOST_UNIX)
  set(fixtures_arg "Z:${fixtures_real}")
else()
  set(fixtures_arg "${fixtures_real}")
endif()

add_executable(test_windows_host ${windows_dir}/host_main.cpp ${windows_dir}/host_support.cpp)
target_include_directories(test_windows_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(test_windows_host PRIVATE linejpeg_warnings version)
target_compile_definitions(test_windows_host PRIVATE
  LINEJPEG_TEST_VERSION="${PROJECT_VERSION}"
  LINEJPEG_TEST_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  LINEJPEG_TEST_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  LINEJPEG_TEST_VERSION_PATCH=${PROJECT_VERSION_PATCH})
# The host must run without the compiler's runtime DLLs, as the DLL itself does.
target_link_options(test_windows_host PRIVATE -static)
# LoadLibraryA("linejpeg.dll") finds the DLL in the program's own directory: the host is
# built next to it (a copy would go stale when only the DLL is rebuilt).
add_dependencies(test_windows_host linejpeg)
set_target_properties(test_windows_host PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:linejpeg>")

add_executable(test_windows_import ${windows_dir}/import_host.c)
target_link_libraries(test_windows_import PRIVATE linejpeg)
target_link_options(test_windows_import PRIVATE -static-libgcc)
set_target_properties(test_windows_import PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:linejpeg>")

add_executable(test_windows_platform ${windows_dir}/platform_main.cpp ${windows_dir}/host_support.cpp)
target_link_libraries(test_windows_platform PRIVATE linejpeg_internal linejpeg_warnings)
target_compile_definitions(test_windows_platform PRIVATE LINEJPEG_STATIC)
target_link_options(test_windows_platform PRIVATE -static)

# 32-bit only: the x64 calling convention keeps the stack 16-byte aligned at every call.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_executable(test_windows_stack ${windows_dir}/stack_main.cpp ${windows_dir}/host_support.cpp)
  target_link_libraries(test_windows_stack PRIVATE linejpeg_internal linejpeg_warnings)
  target_compile_definitions(test_windows_stack PRIVATE LINEJPEG_STATIC)
  target_link_options(test_windows_stack PRIVATE -static)
  add_test(NAME test_windows_stack COMMAND test_windows_stack)
  set_tests_properties(test_windows_stack PROPERTIES TIMEOUT 600
                       ENVIRONMENT "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
endif()

set(wine_env "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
add_test(NAME test_windows_host COMMAND test_windows_host "${fixtures_arg}"
         WORKING_DIRECTORY $<TARGET_FILE_DIR:test_windows_host>)
add_test(NAME test_windows_import COMMAND test_windows_import)
add_test(NAME test_windows_platform COMMAND test_windows_platform)
set_tests_properties(test_windows_host test_windows_import test_windows_platform PROPERTIES
  TIMEOUT 600 ENVIRONMENT "${wine_env}")

find_program(LINEJPEG_OBJDUMP NAMES ${LINEJPEG_MINGW_PREFIX}-objdump objdump)
if(LINEJPEG_OBJDUMP)
  math(EXPR dll_bits "${CMAKE_SIZEOF_VOID_P} * 8")
  add_test(NAME test_windows_dll_exports
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${LINEJPEG_OBJDUMP} -DDLL=$<TARGET_FILE:linejpeg>
                   -DBITS=${dll_bits} -P ${windows_dir}/check_dll.cmake)
endif()
include(${windows_dir}/dll_cycles.cmake)
