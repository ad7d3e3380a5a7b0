# test_windows_dll_cycles: a thousand load / use / unload cycles of linejpeg.dll, checking
# that the process heap does not grow with them. Included from tests.cmake.
add_executable(test_windows_dll_cycles ${windows_dir}/dll_cycles_main.cpp
                                       ${windows_dir}/host_support.cpp)
target_include_directories(test_windows_dll_cycles PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(test_windows_dll_cycles PRIVATE linejpeg_warnings)
target_link_options(test_windows_dll_cycles PRIVATE -static)
add_dependencies(test_windows_dll_cycles linejpeg)
set_target_properties(test_windows_dll_cycles PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:linejpeg>")
add_test(NAME test_windows_dll_cycles COMMAND test_windows_dll_cycles
         WORKING_DIRECTORY $<TARGET_FILE_DIR:linejpeg>)
set_tests_properties(test_windows_dll_cycles PROPERTIES TIMEOUT 600 ENVIRONMENT "${wine_env}")
