#!/usr/bin/env bash
# kivo-clientctl's scan inside a private network namespace (`unshare -rn`)
# whose loopback also carries 10.77.0.1/24, so broadcasts stay inside: with no
# device, and with one whose DISCOVER listener is on loopback only (the
# default of --discovery), scan says "no devices found"; an address without its port is
# refused without a single frame reaching the emulator's DISCOVER listener,
# which a scan then does reach. Where no such namespace can be made, the test
# says so and exits 77 (skipped). Usage: clientctl_scan_test.sh BIN_DIR
set -uo pipefail
# shellcheck source=SCRIPTDIR/test_lib.sh
source "$(dirname "$0")/test_lib.sh"
bin="$1"

enter_private_namespace -rn "a scan broadcasts and needs a private network namespace" "$@"

ip link set lo up || { echo "cannot bring up the loopback interface"; exit 1; }
ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev lo || { echo "cannot add 10.77.0.1 to the loopback"; exit 1; }

expect 0 '^no devices found$' "$bin/kivo-clientctl" scan

# --discovery alone listens on loopback only: a broadcast does not reach it.
# (Its standard input is at end of file: it runs on until SIGTERM.)
out="$(mktemp)"
"$bin/kivo-devsim" --discovery --udp 10.77.0.1:0 --no-pty </dev/null >"$out" 2>&1 &
quiet=$!
if wait_for_line "$out" '^READY ' 60; then
  expect 0 '^no devices found$' "$bin/kivo-clientctl" scan
else
  fail "kivo-devsim --discovery did not start: $(cat "$out")"
fi
kill -TERM "$quiet"
wait "$quiet" || fail "kivo-devsim --discovery -> status $? after SIGTERM"
rm -f "$out"

start_emulator '^READY ' "$bin/kivo-devsim" --udp 10.77.0.1:0 --discovery=0.0.0.0 --no-pty

for target in 127.0.0.1 10.77.0.1 localhost; do
  expect 1 "^Target '$target': the port is missing" "$bin/kivo-clientctl" connect "$target" info
done
[[ "$(control stats)" == "STATS rx=0 "* ]] || fail "frames reached the device: $(control stats)"

# The listener does hear a scan.
expect 0 '"serial_number":"EXDEV0000000001"' "$bin/kivo-clientctl" scan
[[ "$(control stats)" != "STATS rx=0 "* ]] || fail "the scan reached no device: $(control stats)"
finish
