#!/usr/bin/env bash
# Builds the example hosts with this source tree added as a subdirectory (as add_subdirectory
# and FetchContent do): the linejpeg:: names exist in the build tree, and neither the tests
# (nor GoogleTest) nor the tool are configured. Runs the hosts against the tool's output.
# Usage: subdirectory_consumer.sh SOURCE_DIR TOOL C_COMPILER CXX_COMPILER [EXTRA_FLAGS]
set -euo pipefail
source_dir=$1
tool=$2
cc=$3
cxx=$4
extra_flags=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/linejpeg-subdir-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir/examples" -B "$work/build" -G Ninja -DLINEJPEG_SOURCE_DIR="$source_dir" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_CXX_FLAGS="$extra_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" -DCMAKE_SHARED_LINKER_FLAGS="$extra_flags" >/dev/null
targets=$(cmake --build "$work/build" --target help)
for unwanted in test_decode linejpeg_tool; do
  if grep -q "^$unwanted:" <<<"$targets"; then
    echo "a subproject build configures $unwanted" >&2
    exit 1
  fi
done
cmake --build "$work/build" >/dev/null

"$tool" sample "$work/in.ppm" --size 45x29
"$tool" encode "$work/in.ppm" "$work/tool.jpg"
"$tool" decode "$work/tool.jpg" "$work/tool.ppm"
for exe in linejpeg_example linejpeg_example_static; do
  "$work/build/$exe" encode "$work/in.ppm" "$work/$exe.jpg"
  cmp "$work/tool.jpg" "$work/$exe.jpg"
  "$work/build/$exe" decode "$work/tool.jpg" "$work/$exe.ppm"
  cmp "$work/tool.ppm" "$work/$exe.ppm"
done
"$work/build/memory_source" "$work/tool.jpg" "$work/memory.ppm"
cmp "$work/tool.ppm" "$work/memory.ppm"
echo "subdirectory build: ok"
