#!/usr/bin/env bash
# Runs kivo-demo against the device emulator (glove profile) on a free port of
# 127.0.0.1 and checks what it prints.
#   demo_test.sh KIVO_DEVSIM KIVO_DEMO
set -euo pipefail
devsim="$1"
demo="$2"
coproc SIM { exec "$devsim" --profile glove --udp 127.0.0.1:0 --no-pty 2>&1; }
sim=$SIM_PID
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
ready=""
IFS= read -r -t 60 ready <&"${SIM[0]}" || true
[[ $ready =~ ^READY\ udp=([0-9.]+:[0-9]+) ]] || { echo "emulator did not start: ${ready:-no answer}" >&2; exit 1; }
address="${BASH_REMATCH[1]}"
out="$("$demo" "$address" emf_raw_data)"
echo "$out"
check() { grep -qF -- "$1" <<<"$out" || { echo "missing from the demo's output: $1" >&2; exit 1; }; }
check "name:          demo"
check "serial number: GLV0000000000001"
check "model:         0x0001"
check "  device_mode"
check "  imu_data/index"
check "== hw_version: 3 byte(s): 01 02 00"
check "== done"
check "  frame    1:"
# The joint angles computed from the moving hand: five fingers.
check "== hand_joint_angles for one second"
check "  angles   1: thumb "
grep -qE "^== [1-9][0-9]* message\(s\) of hand_joint_angles in one second" <<<"$out" || { echo "no joint angles" >&2; exit 1; }
# The glove's computed topics over the replayed IMU streams: orientation,
# the wrist under "waist" (global topic) and the fixed frames.
for topic in imu_data/palm tf tf_static; do
  got="$("$demo" "$address" "$topic")"
  grep -qF "  frame    1:" <<<"$got" || { echo "no $topic frame: $got" >&2; exit 1; }
  grep -qE "^== [1-9][0-9]* frame\(s\) of $topic in one second" <<<"$got" || { echo "$topic: $got" >&2; exit 1; }
done
tf="$("$demo" "$address" tf)"
grep -qF "77 61 69 73 74" <<<"$tf" || { echo "tf frames without the parent \"waist\": $tf" >&2; exit 1; }
# --help prints the usage and connects nowhere.
help="$("$demo" --help)"
grep -qF "usage: kivo-demo ADDRESS [TOPIC]" <<<"$help" || { echo "kivo-demo --help: $help" >&2; exit 1; }
if "$demo" --bogus >/dev/null 2>&1; then echo "kivo-demo accepted an unknown option" >&2; exit 1; fi
