#!/usr/bin/env bash
# kivo-clientctl against the Zenoh device emulator (kivo-zdevsim): connect by
# "zenoh://SN", info, get, set, exec, sub --count, a value of the wrong type,
# and scan (and connect by the serial number that scan finds). The sessions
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

if [[ "${2:-}" != inside ]]; then
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "SKIP: unshare or ip is not installed; Zenoh scouting needs a private network namespace"
    exit 77
  fi
  if ! probe="$(unshare -rnm true 2>&1)"; then
    echo "SKIP: \`unshare -rnm\` does not work here ($probe); Zenoh scouting needs a private network namespace"
    exit 77
  fi
  exec unshare -rnm "$0" "$bin" inside
fi

ip link set lo up || { echo "cannot bring up the loopback interface"; exit 1; }
mount -t tmpfs none /sys/class/tty || { echo "cannot hide the serial ports"; exit 1; }

# The device: serial number ZS.01, keyed ZS_01, a router that announces itself
# by scouting on loopback.
start_emulator '^ready$' "$bin/kivo-zdevsim" --sn ZS_01 --mode router --scout --listen tcp/127.0.0.1:7447

# One command to the emulator; its reply must be "ok".
device() {
  local reply
  echo "$*" >&"${SIM[1]}"
  read -r -t 10 reply <&"${SIM[0]}"
  [[ "${reply:-}" == ok ]] || { echo "emulator: $* -> ${reply:-no answer}"; exit 1; }
}

hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

# One resource of the summary, its value in JSON: path schema_id can_get can_set can_sub
entry() {
  printf '{"path":"%s","schema_id":%d,"can_get":%s,"can_set":%s,"can_sub":%s,"serde_format":"json"}' "$@"
}
summary='{"device_id":10,"firmware_version":"2.6.1","serial_number":"ZS.01","uptime_s":7,"resources":['
summary+="$(entry device_mode 1 true true false),$(entry counter 3 true false true),$(entry reboot 0 false true false)"
summary+=']}'
device capability kind=summary "$(hex "$summary")"
device value device_mode 3
device value counter 0

ctl=("$bin/kivo-clientctl" connect zenoh://ZS.01)

expect 0 '^\{"firmware_version":"2.6.1","model":0,"name":"cli","protocol":"kivo-proto","resources":3,"serial_number":"ZS.01"\}$' \
  "${ctl[@]}" info
expect 0 '^3$' "${ctl[@]}" get device_mode
expect 0 '^$' "${ctl[@]}" set device_mode 5
expect 0 '^5$' "${ctl[@]}" get device_mode
expect 0 '^$' "${ctl[@]}" exec reboot
expect 1 '^Serialize error'$'\n''invalid type: string "x", expected u8' "${ctl[@]}" set device_mode '"x"'
expect 1 '^Resource path not found: nope$' "${ctl[@]}" get nope

# sub: the emulator publishes until the subscriber has had its three samples.
out="$(mktemp)"
"${ctl[@]}" sub counter --count 3 >"$out" 2>&1 &
sub=$!
for ((i = 1; i <= 100; i++)); do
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

finish
