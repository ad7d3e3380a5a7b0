# The library as a host project takes it: installed and found through CMake or pkg-config,
# or built with the host as a subdirectory. Included from tests/CMakeLists.txt.
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
set(consumer_flags "")
if(LINEJPEG_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined")
endif()
add_test(NAME package.InstalledPackageConsumer
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/install_consumer.sh"
          "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}/examples" "${CMAKE_C_COMPILER}"
          "${consumer_flags}")
set_tests_properties(package.InstalledPackageConsumer PROPERTIES TIMEOUT 300)
if(TARGET linejpeg_tool)
  add_test(NAME package.SubdirectoryConsumer
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/subdirectory_consumer.sh"
            "${PROJECT_SOURCE_DIR}" "$<TARGET_FILE:linejpeg_tool>" "${CMAKE_C_COMPILER}"
            "${CMAKE_CXX_COMPILER}" "${consumer_flags}")
  set_tests_properties(package.SubdirectoryConsumer PROPERTIES TIMEOUT 600)
endif()
add_test(NAME package.ConfiguresWithoutGoogleTest
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/configure_without_gtest.sh" "${PROJECT_SOURCE_DIR}")

# A C host linked with the C compiler against the static library, under the project's
# warnings: it decodes a fixture from memory through its own callbacks, line for line as
# the fixture's expected lines.
add_executable(package_c_host_static "${PROJECT_SOURCE_DIR}/examples/memory_source.c")
target_link_libraries(package_c_host_static PRIVATE linejpeg_static linejpeg_warnings)
set_target_properties(package_c_host_static PROPERTIES LINKER_LANGUAGE C)
set(c_host_fixture "${LINEJPEG_FIXTURES_DIR}/decode/ff422-smooth-17x33")
add_test(NAME package.CHostLinksTheStaticLibrary
  COMMAND sh -c "\"$0\" \"$1.jpg\" c_host.ppm && cmp c_host.ppm \"$1.expected.pnm\""
          "$<TARGET_FILE:package_c_host_static>" "${c_host_fixture}"
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")

# The public header compiles without a warning in strict C (C89 and C11) and C++ hosts.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(header_host "${CMAKE_CURRENT_LIST_DIR}/header_host.c")
  set(strict -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Werror -fsyntax-only
             -I "${PROJECT_SOURCE_DIR}/include")
  add_test(NAME package.HeaderCompilesAsC89
           COMMAND "${CMAKE_C_COMPILER}" -std=c89 -Wstrict-prototypes ${strict} "${header_host}")
  add_test(NAME package.HeaderCompilesAsC11
           COMMAND "${CMAKE_C_COMPILER}" -std=c11 -Wstrict-prototypes ${strict} "${header_host}")
  add_test(NAME package.HeaderCompilesAsCxx
           COMMAND "${CMAKE_CXX_COMPILER}" -x c++ -std=c++11 -Wold-style-cast
                   -Wzero-as-null-pointer-constant ${strict} "${header_host}")
endif()
