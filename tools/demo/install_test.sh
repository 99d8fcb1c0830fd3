#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the C demo against that
# prefix alone, once through pkg-config and once through find_package, then
# runs each build's --help.
#   install_test.sh BUILD_DIR DEMO_SOURCE [C_FLAGS]
# C_FLAGS are added to both compiles (the sanitizer options of a sanitized
# tree, whose library needs its runtime in the program too).
set -euo pipefail
build="$1"
demo_src="$2"
cflags="${3:-}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'libkivo_sdk_c.so' | head -n 1)")"
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "no libkivo_sdk_c.so under $prefix"
soname="$(readelf -d "$libdir/libkivo_sdk_c.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ $soname =~ ^libkivo_sdk_c\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"
[ -L "$libdir/$soname" ] || fail "$soname is not installed beside the library"
[ -f "$prefix/include/kivo_sdk_c.h" ] || fail "kivo_sdk_c.h not installed"
[ -z "$(find "$prefix" -name '*.a')" ] || fail "static libraries installed: $(find "$prefix" -name '*.a')"

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -pedantic-errors -Wall -Wextra -Werror $cflags "$demo_src" -o "$tmp/demo_pc" \
  $(pkg-config --cflags --libs kivo_sdk_c)
LD_LIBRARY_PATH="$libdir" "$tmp/demo_pc" --help | grep -q "usage: kivo-demo" || fail "pkg-config build: no usage"

# CMake package
mkdir -p "$tmp/consumer"
cp "$demo_src" "$tmp/consumer/main.c"
cat >"$tmp/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(kivo_consumer LANGUAGES C)
find_package(kivo_sdk_c REQUIRED)
add_executable(demo main.c)
set_target_properties(demo PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(demo PRIVATE kivo_sdk_c::kivo_sdk_c)
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
cmake --build "$tmp/consumer/build" >/dev/null
"$tmp/consumer/build/demo" --help | grep -q "usage: kivo-demo" || fail "CMake build: no usage"
echo "installed prefix builds the demo with pkg-config and with find_package"
