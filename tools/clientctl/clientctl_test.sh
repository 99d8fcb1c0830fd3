#!/usr/bin/env bash
# kivo-clientctl against the emulator on loopback: the commands' output and
# exit statuses, and the error texts of a wrong path, a value of the wrong
# type and an unreachable address. Usage: clientctl_test.sh BIN_DIR
set -uo pipefail
bin="$1"
port=$((41000 + RANDOM % 2000))
coproc SIM { exec "$bin/kivo-devsim" --profile glove --udp "127.0.0.1:$port" --no-discovery --no-pty; }
sim=$SIM_PID
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null' EXIT
read -r -t 10 ready <&"${SIM[0]}" || { echo "emulator did not start"; exit 1; }
ctl=("$bin/kivo-clientctl" connect "127.0.0.1:$port")
failures=0

# expect STATUS OUTPUT-PATTERN command...
expect() {
  local want_rc="$1" pattern="$2"
  shift 2
  local out rc
  out="$("$@" 2>&1)"
  rc=$?
  if [[ $rc -ne $want_rc || ! $out =~ $pattern ]]; then
    echo "FAIL: $* -> status $rc, output: $out"
    failures=$((failures + 1))
  fi
}

expect 0 '"serial_number":"GLV0000000000001"' "${ctl[@]}" info
expect 0 '^\{"major":1,"minor":2,"patch":0\}$' "${ctl[@]}" get hw_version
expect 0 '^$' "${ctl[@]}" set device_mode 3
expect 0 '^3$' "${ctl[@]}" get device_mode
expect 0 '^$' "${ctl[@]}" exec reboot
expect 0 '^(\{"header":\{"seq":[0-9]+[^'$'\n'']*\}'$'\n''?){3}$' "${ctl[@]}" sub tactile_zones --count 3
expect 1 '^Resource path not found: nope$' "${ctl[@]}" get nope
expect 1 '^Serialize error'$'\n''invalid type: string "x", expected u8' "${ctl[@]}" set device_mode '"x"'
expect 1 '^Transport error: IO error: Connection refused$' "$bin/kivo-clientctl" connect 127.0.0.1:9 info
[[ $failures -eq 0 ]] && echo "all passed"
exit $failures
