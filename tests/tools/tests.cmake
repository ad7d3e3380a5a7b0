# The command-line tool, run as a user runs it. Included from tests/CMakeLists.txt.
if(TARGET linejpeg_tool AND NOT WIN32)
  file(GLOB tool_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
  add_executable(test_tools ${tool_test_sources})
  target_link_libraries(test_tools PRIVATE linejpeg_test_support GTest::gtest_main)
  target_compile_definitions(test_tools PRIVATE
    LINEJPEG_TOOL_PATH="$<TARGET_FILE:linejpeg_tool>"
    LINEJPEG_VERSION_STRING="${PROJECT_VERSION}")
  add_dependencies(test_tools linejpeg_tool)
  gtest_discover_tests(test_tools DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
