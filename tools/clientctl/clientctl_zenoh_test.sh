#!/usr/bin/env bash
# kivo-clientctl against the Zenoh device emulator (kivo-zdevsim): connect by
# "zenoh://SN", the profile it offers unfed (info, list, get, exec), then info,
# get, set, exec, sub --count, a value of the wrong type, and scan (and connect by the serial number that scan finds). The sessions
# scout by multicast, so everything runs inside a private network namespace
# (`unshare -rn`) whose only interface is its loopback; where no such
# namespace can be made, the test says so and exits 77 (skipped). A private
# mount namespace hides the machine's serial ports from scan, so that no
# attached device is ever opened.
# Usage: clientctl_zenoh_test.sh BIN_DIR
set -uo pipefail
# shellcheck source=SCRIPTDIR/test_lib.sh
source "$(dirname "$0")/test_lib.sh"
bin="$1"

enter_private_namespace -rnm "Zenoh scouting needs a private network namespace" "$@"

ip link set lo up || { echo "cannot bring up the loopback interface"; exit 1; }
mount -t tmpfs none /sys/class/tty || { echo "cannot hide the serial ports"; exit 1; }

# The device: serial number ZS.01, keyed ZS_01, a router that announces itself
# by scouting on loopback.
start_emulator '^ready$' "$bin/kivo-zdevsim" --sn ZS_01 --mode router --scout --listen tcp/127.0.0.1:7447

# One command to the emulator; its reply must be "ok" (for "get": any, in $reply).
device() {
  reply=
  echo "$*" >&"${SIM[1]}"
  read -r -t 30 reply <&"${SIM[0]}"
  [[ $1 == get || "${reply:-}" == ok ]] || { echo "emulator: $* -> ${reply:-no answer}"; exit 1; }
}

hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

ctl=("$bin/kivo-clientctl" connect zenoh://ZS.01)

# Unfed, the emulator offers its profile (the example device).
expect 0 '^\{"firmware_version":"1.0.0","model":254,"name":"cli","protocol":"kivo-proto","resources":8,"serial_number":"ZS_01"\}$' \
  "${ctl[@]}" info
expect 0 $'(^|\n)test_exec +exec +bool(\n|$)' "${ctl[@]}" list
expect 0 '^42$' "${ctl[@]}" get test_param
expect 0 '^$' "${ctl[@]}" exec test_exec
device get test_exec
[[ $reply == "value "$'\x01' ]] || fail "exec test_exec stored: ${reply:-nothing}"

# One resource of the summary, its value in JSON: path schema_id can_get can_set can_sub can_exec
entry() {
  printf '{"path":"%s","schema_id":%d,"can_get":%s,"can_set":%s,"can_sub":%s,"can_exec":%s,"serde_format":"json"}' "$@"
}
summary='{"device_id":10,"firmware_version":"2.6.1","serial_number":"ZS.01","uptime_s":7,"resources":['
summary+="$(entry device_mode 1 true true false false),$(entry counter 3 true false true false)"
summary+=",$(entry reboot 11 false false false true)"
summary+=']}'
device capability kind=summary "$(hex "$summary")"
device value device_mode 3
device value counter 0

expect 0 '^\{"firmware_version":"2.6.1","model":10,"name":"cli","protocol":"kivo-proto","resources":3,"serial_number":"ZS.01"\}$' \
  "${ctl[@]}" info
expect 0 '^3$' "${ctl[@]}" get device_mode
expect 0 '^$' "${ctl[@]}" set device_mode 5
expect 0 '^5$' "${ctl[@]}" get device_mode
expect 0 '^$' "${ctl[@]}" exec reboot
expect 1 "^Access denied for 'device_mode': resource does not support ACTION operation$" "${ctl[@]}" exec device_mode
expect 1 '^Serialize error'$'\n''invalid type: string "x", expected u8' "${ctl[@]}" set device_mode '"x"'
expect 1 '^Resource path not found: nope$' "${ctl[@]}" get nope

# sub: the emulator publishes until the subscriber has had its three samples.
out="$(mktemp)"
"${ctl[@]}" sub counter --count 3 >"$out" 2>&1 &
sub=$!
for ((i = 1; i <= 600; i++)); do
  kill -0 "$sub" 2>/dev/null || break
  device publish counter "$i"
  sleep 0.1
done
kill "$sub" 2>/dev/null
wait "$sub"
rc=$?
if [[ $rc -ne 0 || ! "$(cat "$out")" =~ ^[0-9]+$'\n'[0-9]+$'\n'[0-9]+$ ]]; then
  fail "sub counter --count 3 -> status $rc, output: $(cat "$out")"
fi
rm -f "$out"

# scan lists the device; its serial number then connects without a locator.
expect 0 '"address":"zenoh://ZS_01"' "$bin/kivo-clientctl" scan
expect 0 '"serial_number":"ZS.01"' "$bin/kivo-clientctl" connect ZS.01 info

# A subscription ends when the device process goes (its "@alive" token with
# it), and says so.
kill_device() {
  kill -9 "$sim"
  wait "$sim" 2>/dev/null
}
feed() { device publish counter 1; }
SUB_FEED=feed sub_until_end kill_device "device went away" "${ctl[@]}" sub counter --count 1000000

# A serial number nobody announces is not found within the scouting window,
# not after a query's time-out.
expect 1 "Device 'zenoh://NOPE' not found" "$bin/kivo-clientctl" connect zenoh://NOPE info

finish
