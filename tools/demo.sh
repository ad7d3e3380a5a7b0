#!/usr/bin/env bash
# Quick start: builds the release configuration, generates a sample image (the demo needs
# no image file of its own), encodes it, prints the JPEG's info and round-trips it through
# PPM and BMP.   Usage: tools/demo.sh [OUTPUT_DIR]   (default: build/demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/demo}
cd "$root"

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
tool=$root/build/release/tools/linejpeg
mkdir -p "$out"

"$tool" --version
"$tool" sample "$out/sample.ppm" --size 640x480
"$tool" encode "$out/sample.ppm" "$out/sample.jpg" --quality 90 --dpi 300
echo "== linejpeg info $out/sample.jpg"
"$tool" info "$out/sample.jpg"
"$tool" decode "$out/sample.jpg" "$out/roundtrip.ppm"
"$tool" decode "$out/sample.jpg" "$out/roundtrip.bmp"
"$tool" encode "$out/roundtrip.bmp" "$out/roundtrip.jpg" --quality 90
"$tool" decode "$out/sample.jpg" "$out/top-half.ppm" --lines 240

size() { wc -c <"$1" | tr -d ' '; }
echo "== round trip"
echo "sample.ppm    $(size "$out/sample.ppm") bytes (generated)"
echo "sample.jpg    $(size "$out/sample.jpg") bytes (quality 90, 300 dpi)"
echo "roundtrip.ppm $(size "$out/roundtrip.ppm") bytes (decoded)"
echo "roundtrip.bmp $(size "$out/roundtrip.bmp") bytes (decoded, bottom-up BMP)"
echo "roundtrip.jpg $(size "$out/roundtrip.jpg") bytes (re-encoded from the BMP)"
echo "top-half.ppm  $(size "$out/top-half.ppm") bytes (lines 0..239 only)"
echo "files in $out"
