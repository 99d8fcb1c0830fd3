#!/usr/bin/env bash
# Runs one example against the installed device emulator, as a user would:
#   run_example.sh --prefix P --profile NAME [--cflags FLAGS] [--emulator-arg ARG]...
#                  [--expect TEXT]... (--c SOURCE | --python SCRIPT | --program FILE) [ARGS...]
# --c compiles SOURCE against the prefix alone (pkg-config, as the README
# says, and -lm) with FLAGS added; --python runs SCRIPT with Debian's python3 (or
# $KIVO_PYTHON, with $KIVO_PYTHON_PRELOAD as its LD_PRELOAD when set) and
# KIVO_SDK_LIB=P/lib/libkivo_sdk_c.so; --program runs FILE.
# The example gets the emulator's address (127.0.0.1:PORT) as its first
# argument, ARGS after it, and runs in the current directory; with --profile
# none no emulator runs and the example gets ARGS alone. It passes when
# it exits 0 and its standard output holds every --expect TEXT.
# Everything runs in a private network namespace (unshare -rn), so that an
# example that scans or shares a device reaches nothing outside; exits 77
# (skipped) where no such namespace can be made.
set -euo pipefail
fail() { echo "run_example: $*" >&2; exit 1; }
# The installed library is found as a user's program finds it (its rpath).
unset LD_LIBRARY_PATH

prefix="" profile="" cflags="" kind="" file=""
emulator_args=() expects=()
while (($#)); do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --profile) profile="$2"; shift 2 ;;
    --cflags) cflags="$2"; shift 2 ;;
    --emulator-arg) emulator_args+=("$2"); shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --c | --python | --program) kind="${1#--}"; file="$2"; shift 2; break ;;
    *) fail "unknown option $1" ;;
  esac
done
if [ -z "$prefix" ] || [ -z "$profile" ] || [ -z "$kind" ]; then fail "usage: see the top of $0"; fi
prefix="$(cd "$prefix" && pwd)"
devsim="$prefix/bin/kivo-devsim"
[ -x "$devsim" ] || fail "$devsim is not installed"

if [ -z "${KIVO_RUN_EXAMPLE_INSIDE:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP: unshare -rn is not available here; the examples run only in a private network namespace"
    exit 77
  fi
  if [ "$kind" = c ]; then
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    out="$PWD/$(basename "$file" .c)"
    # shellcheck disable=SC2046,SC2086
    cc -std=c11 -pedantic-errors -Wall -Wextra -Werror $cflags "$file" -o "$out" \
      $(pkg-config --cflags --libs kivo_sdk_c) -lm || fail "$file does not compile against $prefix"
    kind=program file="$out"
  fi
  export KIVO_SDK_LIB="$prefix/lib/libkivo_sdk_c.so"
  opts=()
  for a in "${emulator_args[@]}"; do opts+=(--emulator-arg "$a"); done
  for e in "${expects[@]}"; do opts+=(--expect "$e"); done
  KIVO_RUN_EXAMPLE_INSIDE=1 exec unshare -rn "$0" --prefix "$prefix" --profile "$profile" "${opts[@]}" \
    "--$kind" "$file" "$@"
fi

# Inside the namespace: loopback up, the emulator started from a directory
# of its own (it finds its profiles beside itself), then the example.
ip link set lo up 2>/dev/null || fail "cannot bring up loopback in the network namespace"
# Each run starts from an empty home of its own: a run killed halfway
# leaves nothing (a user, a bundle) that the next run would trip over.
HOME="$(mktemp -d "$PWD/home.XXXXXX")"
export HOME
address=()
trap 'rm -rf "$HOME"' EXIT
if [ "$profile" != none ]; then
  sim_dir="$(mktemp -d)"
  coproc SIM { cd "$sim_dir" && exec "$devsim" --profile "$profile" --udp 127.0.0.1:0 --no-pty "${emulator_args[@]}" 2>&1; }
  sim=$SIM_PID
  trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$sim_dir" "$HOME"' EXIT
  ready=""
  IFS= read -r -t 60 ready <&"${SIM[0]}" || true
  [[ $ready =~ ^READY\ udp=([0-9.]+:[0-9]+) ]] || fail "the emulator did not start: ${ready:-no answer}"
  address=("${BASH_REMATCH[1]}")
  # What the emulator prints later is kept (a full pipe would stop it).
  exec {sim_out}<&"${SIM[0]}"
  cat <&"$sim_out" >"$sim_dir/emulator.log" &
fi

command=("$file")
if [ "$kind" = python ]; then
  # A sanitized library needs its runtime loaded first into the interpreter.
  command=(env ${KIVO_PYTHON_PRELOAD:+LD_PRELOAD="$KIVO_PYTHON_PRELOAD"} "${KIVO_PYTHON:-/usr/bin/python3}" "$file")
fi
rc=0
output="$("${command[@]}" "${address[@]}" "$@")" || rc=$?
printf '%s\n' "$output"
if ((rc != 0)); then
  [ -z "${sim_dir:-}" ] || { echo "the emulator's last lines:"; tail -n 20 "$sim_dir/emulator.log"; } >&2
  fail "$(basename "$file") exited $rc"
fi
for e in "${expects[@]}"; do
  grep -qF -- "$e" <<<"$output" || fail "missing from the output of $(basename "$file"): $e"
done
