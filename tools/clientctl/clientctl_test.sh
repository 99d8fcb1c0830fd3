#!/usr/bin/env bash
# kivo-clientctl against the emulator on loopback: the commands' output and
# exit statuses, and the error texts of a wrong path, a value of the wrong
# type and an unreachable address. Usage: clientctl_test.sh BIN_DIR
set -uo pipefail
# shellcheck source=SCRIPTDIR/test_lib.sh
source "$(dirname "$0")/test_lib.sh"
bin="$1"
port=$((41000 + RANDOM % 2000))
start_emulator '^READY ' "$bin/kivo-devsim" --profile glove --udp "127.0.0.1:$port" --no-discovery --no-pty
ctl=("$bin/kivo-clientctl" connect "127.0.0.1:$port")

expect 0 '"serial_number":"GLV0000000000001"' "${ctl[@]}" info
expect 0 '^\{"major":1,"minor":2,"patch":0\}$' "${ctl[@]}" get hw_version
expect 0 '^$' "${ctl[@]}" set device_mode 3
expect 0 '^3$' "${ctl[@]}" get device_mode
expect 0 '^$' "${ctl[@]}" exec reboot
expect 0 '^(\{"header":\{"seq":[0-9]+[^'$'\n'']*\}'$'\n''?){3}$' "${ctl[@]}" sub tactile_zones --count 3
expect 1 '^Resource path not found: nope$' "${ctl[@]}" get nope
expect 1 '^Serialize error'$'\n''invalid type: string "x", expected u8' "${ctl[@]}" set device_mode '"x"'
expect 1 '^Transport error: IO error: Connection refused$' "$bin/kivo-clientctl" connect 127.0.0.1:9 info

# A subscription ends with its device: the emulator stops answering (its
# heartbeats go unanswered), or the emulator process is gone.
go_silent() {
  local reply
  echo silent >&"${SIM[1]}"
  read -r -t 10 reply <&"${SIM[0]}"
}
sub_until_end go_silent "heartbeat timeout" "${ctl[@]}" sub tactile_zones --count 1000000
kill_emulator() {
  kill "$sim"
  wait "$sim" 2>/dev/null
}
kill_emulator
start_emulator '^READY ' "$bin/kivo-devsim" --profile glove --udp "127.0.0.1:$port" --no-discovery --no-pty
sub_until_end kill_emulator "transport error" "${ctl[@]}" sub tactile_zones --count 1000000
finish
