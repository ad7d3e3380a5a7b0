#!/usr/bin/env bash
# A plain configure of this tree on a machine without GoogleTest succeeds, says that the
# tests are not built, and still offers the libraries and the tool.
# Usage: configure_without_gtest.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/linejpeg-nogtest-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$work.log" 2>&1 || { cat "$work.log" >&2; rm -f "$work.log"; exit 1; }
output=$(cat "$work.log")
rm -f "$work.log"
grep -q "GoogleTest not found (Debian: libgtest-dev): the tests are not built" <<<"$output" || {
  echo "no note about the missing GoogleTest:" >&2
  echo "$output" >&2
  exit 1
}
targets=$(cmake --build "$work" --target help)
for wanted in linejpeg: linejpeg_static: linejpeg_tool:; do
  grep -q "^$wanted" <<<"$targets" || { echo "no target ${wanted%:}" >&2; exit 1; }
done
echo "configured without GoogleTest: ok"
