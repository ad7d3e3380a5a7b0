#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds the example hosts against the
# installed package twice (CMake's find_package and pkg-config) and runs both builds. The
# static builds link with the C compiler and nothing beyond the C library.
# Usage: install_consumer.sh BUILD_DIR EXAMPLES_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build_dir=$1
examples_dir=$2
cc=$3
extra_flags=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/linejpeg-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in include/linejpeg/linejpeg.h bin/linejpeg share/doc/linejpeg/LICENSE; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
libdir=$(ls -d "$prefix"/lib* | head -n 1)
[ -e "$libdir/liblinejpeg.a" ] || { echo "static library not installed" >&2; exit 1; }
soname=$(objdump -p "$libdir"/liblinejpeg.so | awk '/SONAME/ {print $2}')
[ "$soname" = "liblinejpeg.so.0" ] || { echo "unexpected SONAME '$soname'" >&2; exit 1; }

# A sample image made by the installed tool (it finds its library through its RPATH).
"$prefix/bin/linejpeg" sample "$work/in.ppm" --size 61x47
"$prefix/bin/linejpeg" --version

run_example() {
  local exe=$1 name=$2
  LD_LIBRARY_PATH="$libdir" "$exe" encode "$work/in.ppm" "$work/$name.jpg"
  LD_LIBRARY_PATH="$libdir" "$exe" decode "$work/$name.jpg" "$work/$name.ppm"
  head -c 2 "$work/$name.ppm" | grep -q P6 || { echo "$name: no PPM written" >&2; exit 1; }
  # The example and the tool are hosts of the same library: identical bytes.
  "$prefix/bin/linejpeg" encode "$work/in.ppm" "$work/$name-tool.jpg"
  cmp "$work/$name.jpg" "$work/$name-tool.jpg"
  "$prefix/bin/linejpeg" decode "$work/$name.jpg" "$work/$name-tool.ppm"
  cmp "$work/$name.ppm" "$work/$name-tool.ppm"
  echo "$name: ok"
}

# The host that decodes from memory through its own callbacks sees the same lines.
run_memory_source() {
  local exe=$1 name=$2
  LD_LIBRARY_PATH="$libdir" "$exe" "$work/$name.jpg" "$work/$name-memory.ppm"
  cmp "$work/$name.ppm" "$work/$name-memory.ppm"
  echo "$name memory source: ok"
}

# 1. CMake: find_package(linejpeg) -> linejpeg::linejpeg (and the static twin).
cmake -S "$examples_dir" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run_example "$work/cmake-build/linejpeg_example" cmake-shared
run_example "$work/cmake-build/linejpeg_example_static" cmake-static
run_memory_source "$work/cmake-build/memory_source" cmake-shared

# 2. pkg-config, through the example's Makefile.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists linejpeg
static_libs=$(pkg-config --static --libs-only-l linejpeg | xargs)
[ "$static_libs" = "-llinejpeg" ] || { echo "static link needs '$static_libs'" >&2; exit 1; }
make -s -C "$examples_dir" O="$work/make-build" CC="$cc" EXTRA_CFLAGS="$extra_flags"
run_example "$work/make-build/linejpeg_example" pkg-config
run_memory_source "$work/make-build/memory_source" pkg-config
make -s -C "$examples_dir" O="$work/make-build" CC="$cc" EXTRA_CFLAGS="$extra_flags" static
run_example "$work/make-build/linejpeg_example_static" pkg-config-static
