#!/usr/bin/env bash
# Installs the build into a fresh prefix, as `cmake --install` does for a
# user, and checks what lands there: the shared library without debug
# information (under MAX_MB megabytes when given) with its SONAME link, the
# headers, the pkg-config file with its rpath, the CMake package, the
# emulator and its profiles, and no static library.
#   install_prefix.sh BUILD_DIR PREFIX [MAX_MB]
set -euo pipefail
build="$1"
prefix="$2"
max_mb="${3:-}"
fail() { echo "install: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib="$prefix/lib/libkivo_sdk_c.so"
[ -e "$lib" ] || fail "no $lib"
soname="$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ $soname =~ ^libkivo_sdk_c\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"
[ -L "$prefix/lib/$soname" ] || fail "$soname is not installed beside the library"
real="$(readlink -f "$lib")"
if readelf -S "$real" | grep -q '\.debug_'; then fail "$real carries debug information"; fi
size=$(stat -c %s "$real")
if [ -n "$max_mb" ] && ((size > max_mb * 1024 * 1024)); then fail "$real is $((size / 1024 / 1024)) MB"; fi
[ -f "$prefix/include/kivo_sdk_c.h" ] || fail "kivo_sdk_c.h not installed"
[ -f "$prefix/lib/cmake/kivo_sdk_c/kivo_sdk_cConfig.cmake" ] || fail "the CMake package is not installed"
grep -q '^Libs:.*-Wl,-rpath,${libdir}' "$prefix/lib/pkgconfig/kivo_sdk_c.pc" || fail "kivo_sdk_c.pc: Libs without rpath"
[ -z "$(find "$prefix" -name '*.a')" ] || fail "static libraries installed: $(find "$prefix" -name '*.a')"
[ -x "$prefix/bin/kivo-devsim" ] || fail "kivo-devsim not installed"
[ -f "$prefix/share/kivo-devsim/profiles/glove.json" ] || fail "the emulator's profiles are not installed"
echo "installed to $prefix: $soname ($((size / 1024 / 1024)) MB), headers, pkg-config, CMake package, kivo-devsim"
