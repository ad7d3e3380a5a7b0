# The fuzz targets as plain replay programs (no libFuzzer): CTest runs each over the seed
# corpus that the seed generator writes, the decode fixtures and the regression
# inputs of tests/crashers/. Included from tests/CMakeLists.txt.
set(_fuzz_dir "${PROJECT_SOURCE_DIR}/fuzz")
foreach(_target decode decode_diff encode)
  add_executable(${_target}_replay "${_fuzz_dir}/${_target}_fuzzer.cpp" "${_fuzz_dir}/replay_main.cpp")
  target_link_libraries(${_target}_replay PRIVATE linejpeg_internal linejpeg_jpeg_builder
                        linejpeg_warnings)
endforeach()
add_executable(hardening_seed_generator "${_fuzz_dir}/seed_generator.cpp")
target_link_libraries(hardening_seed_generator PRIVATE linejpeg_internal linejpeg_jpeg_builder
                      linejpeg_warnings)

set(_seed_dir "${CMAKE_CURRENT_BINARY_DIR}/fuzz_seeds")
add_test(NAME hardening_seed_corpus
  COMMAND hardening_seed_generator "${_seed_dir}/decode" "${_seed_dir}/encode")
set_tests_properties(hardening_seed_corpus PROPERTIES FIXTURES_SETUP fuzz_seeds)
add_test(NAME hardening_decode_replay
  COMMAND decode_replay "${_seed_dir}/decode" "${LINEJPEG_FIXTURES_DIR}/decode"
          "${CMAKE_CURRENT_SOURCE_DIR}/crashers/decode")
add_test(NAME hardening_decode_diff_replay
  COMMAND decode_diff_replay "${_seed_dir}/decode" "${LINEJPEG_FIXTURES_DIR}/decode"
          "${CMAKE_CURRENT_SOURCE_DIR}/crashers/decode")
# crashers/encode/ exists once it holds a file (git keeps no empty directory).
set(_encode_crashers "")
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/crashers/encode")
  set(_encode_crashers "${CMAKE_CURRENT_SOURCE_DIR}/crashers/encode")
endif()
add_test(NAME hardening_encode_replay
  COMMAND encode_replay "${_seed_dir}/encode" ${_encode_crashers})
set_tests_properties(hardening_decode_replay hardening_decode_diff_replay hardening_encode_replay
  PROPERTIES
  FIXTURES_REQUIRED fuzz_seeds TIMEOUT 600)
