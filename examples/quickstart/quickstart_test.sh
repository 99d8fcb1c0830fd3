#!/usr/bin/env bash
# Builds the quick start from the installed prefix alone, once with
# pkg-config and once as the CMake project beside it, and runs each build
# against the installed emulator's glove.
#   quickstart_test.sh PREFIX [C_FLAGS]
# C_FLAGS go to both compiles and links (the sanitizer options of a
# sanitized tree, whose library needs its runtime in the program too).
set -euo pipefail
prefix="$1"
cflags="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "quickstart: $*" >&2; exit 1; }

check() {
  local out="$1" how="$2"
  grep -qE "^connected to 127\.0\.0\.1:[0-9]+: serial number GLV0000000000001, model 0x0001, SDK [0-9.]+$" <<<"$out" ||
    fail "$how: no identity line"
  local n
  n=$(grep -cE "^imu_raw/palm seq [0-9]+: acceleration -?[0-9.]+ -?[0-9.]+ -?[0-9.]+ m/s\^2$" <<<"$out" || true)
  ((n == 5)) || fail "$how: $n IMU record line(s), not 5"
}

run() { "$here/../run_example.sh" --prefix "$prefix" --profile glove "$@"; }
# The program finds the installed library by its own rpath.
finds_prefix() {
  local libdir paths entry
  libdir="$(realpath "$prefix/lib")"
  paths="$(readelf -d "$1" | sed -n 's/.*(\(RUN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
  IFS=: read -ra entries <<<"$paths"
  for entry in "${entries[@]}"; do
    [ "$(realpath -m "$entry")" = "$libdir" ] && return 0
  done
  fail "$1: no rpath to $libdir (it has '$paths')"
}

# pkg-config, from a directory of its own.
mkdir -p pkg-config && cd pkg-config
rc=0
out="$(run --cflags "$cflags" --c "$here/quickstart.c")" || rc=$?
((rc != 77)) || exit 77
((rc == 0)) || fail "the pkg-config build failed (exit $rc)"
check "$out" pkg-config
finds_prefix quickstart
cd ..

# The CMake project: the imported target gives the program its rpath.
rm -rf cmake-build
cmake -S "$here" -B cmake-build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" >/dev/null
cmake --build cmake-build >/dev/null
out="$(run --program "$PWD/cmake-build/quickstart")" || fail "the CMake build failed"
check "$out" CMake
finds_prefix cmake-build/quickstart
echo "the quick start builds from $prefix with pkg-config and with find_package, and runs"
