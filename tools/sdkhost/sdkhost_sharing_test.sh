#!/usr/bin/env bash
# Several kivo-sdkhost processes sharing one device emulator: A connects by
# address and shares the device through its bridge; B and C connect by serial
# number, find the emulator's one native session taken and join through A's
# bridge over Zenoh. Reads pass, writes are refused without reaching the
# device, and one subscription makes one device stream. Then A is killed: B
# takes the device over, C reconnects through B's new bridge. B holds the
# device as a C host does, by the handle its connect gave it: after the
# takeover that handle reads, writes, subscribes and disconnects what the
# takeover made, and C takes the device over in turn. Variants: the owner
# frozen with SIGSTOP, and an attach-only host that keeps its connection when
# @alive comes back within the grace period.
# Zenoh scouts by multicast, so everything runs inside a private network
# namespace (`unshare -rnm`) whose only interface is its loopback; where no
# such namespace can be made, the test says so and exits 77 (skipped).
# Usage: sdkhost_sharing_test.sh BIN_DIR
set -uo pipefail
# shellcheck source=SCRIPTDIR/../clientctl/test_lib.sh
source "$(dirname "$0")/../clientctl/test_lib.sh"
bin="$1"

enter_private_namespace -rnm "Zenoh scouting and the emulator's discovery need a private network namespace" "$@"

ip link set lo up || { echo "cannot bring up the loopback interface"; exit 1; }
ip addr add 10.77.0.1/24 broadcast 10.77.0.255 dev lo || { echo "cannot add 10.77.0.1 to the loopback"; exit 1; }
mount -t tmpfs none /sys/class/tty || { echo "cannot hide the serial ports"; exit 1; }

work="$(mktemp -d)"
export HOME="$work/home"
mkdir -p "$HOME"
sn=EXDEV0000000001
port=45000

start_emulator '^READY ' "$bin/kivo-devsim" --profile example --udp "10.77.0.1:$port" --discovery=0.0.0.0 --no-pty

declare -A host_pid host_fd
hosts_to_kill=()
cleanup() {
  for pid in "${hosts_to_kill[@]}"; do kill -CONT "$pid" 2>/dev/null; kill -9 "$pid" 2>/dev/null; done
  kill "$sim" 2>/dev/null
  wait 2>/dev/null
  # KIVO_KEEP_OUTPUT=DIR keeps the hosts' output there.
  [[ -n ${KIVO_KEEP_OUTPUT:-} ]] && cp "$work"/*.out "$KIVO_KEEP_OUTPUT"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# host NAME: starts a host whose commands go to a FIFO and whose output
# (its answers and the SDK's log lines) goes to $work/NAME.out.
host() {
  local name="$1" fd
  mkfifo "$work/$name.in"
  "$bin/kivo-sdkhost" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  host_pid[$name]=$!
  hosts_to_kill+=("$!")
  exec {fd}>"$work/$name.in"
  host_fd[$name]=$fd
}

# ask NAME SECONDS COMMAND...: sends the command and prints its answer (the
# first new line that starts with the command's name in capitals).
ask() {
  local name="$1" secs="$2" out="$work/$1.out" before word deadline line
  shift 2
  before=$(wc -l <"$out")
  word="${1^^}"
  echo "$*" >&"${host_fd[$name]}"
  deadline=$((SECONDS + secs))
  while ((SECONDS < deadline)); do
    line="$(tail -n +"$((before + 1))" "$out" | grep -m1 "^$word ")"
    [[ -n $line ]] && { echo "$line"; return 0; }
    sleep 0.05
  done
  echo "$word no answer within ${secs}s"
}

# expect_answer NAME SECONDS PATTERN COMMAND...
expect_answer() {
  local name="$1" secs="$2" pattern="$3" got
  shift 3
  got="$(ask "$name" "$secs" "$@")"
  [[ $got =~ $pattern ]] || fail "$name: $* -> $got"
}

# expect_log NAME SECONDS PATTERN: a log line of NAME matches (grep -E) in time.
expect_log() {
  wait_for_line "$work/$1.out" "$3" "$2" || fail "$1 did not log /$3/ within $2 s"
}

# get_until_ok NAME SECONDS: GET test_param answers 2a within the time.
get_until_ok() {
  local deadline=$((SECONDS + $2)) got
  while ((SECONDS < deadline)); do
    got="$(ask "$1" 20 get dev test_param)"
    [[ $got == "GET ok 2a" ]] && return 0
    sleep 0.5
  done
  fail "$1: get test_param -> $got"
}

count_lines() { grep -Ec "$2" "$work/$1.out"; }

# now_ms: milliseconds of a monotonic clock (the time since boot).
now_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./} * 10))
}

# wait_for_count NAME PATTERN COUNT MS: waits until COUNT lines of NAME's
# output match PATTERN (grep -E), for at most MS milliseconds.
wait_for_count() {
  local deadline=$(($(now_ms) + $4))
  until (($(count_lines "$1" "$2") >= $3)); do
    (($(now_ms) < deadline)) || return 1
    sleep 0.02
  done
}

# ---- A owns the device, B and C share it ----------------------------------------------------
host A
expect_answer A 60 "^CONNECT ok $sn$" connect dev addr "10.77.0.1:$port"
expect_log A 30 'INFO  kivo_sdk\] Bridge started: '
expect_log A 30 "INFO  kivo_sdk\] \[$sn\] Declared @node token \(priority=1\)$"
expect_log A 30 "Auto-started DeviceBridge for 'dev'"

host B
expect_answer B 90 "^CCONNECT ok $sn$" cconnect dev sn "$sn"
expect_log B 10 "Direct connect failed for '$sn', trying Zenoh"
expect_log B 30 "\[$sn\] Declared @node token \(priority=2\)$"
expect_log B 30 "Started bridge watcher for 'dev' \(sn: $sn, priority=2\)"

host C
expect_answer C 90 "^CONNECT ok $sn$" connect dev sn "$sn"
expect_log C 30 "\[$sn\] Declared @node token \(priority=3\)$"
expect_log C 30 "Started bridge watcher for 'dev' \(sn: $sn, priority=3\)"

[[ "$(control get test_param)" == "VALUE 2a" ]] || fail "emulator test_param: $(control get test_param)"
expect_answer B 30 '^GET ok 2a$' get dev test_param
expect_answer B 30 '^CGET ok 2a$' cget dev test_param

control reset-record >/dev/null
expect_answer B 30 '^SET err .*direct_only' set dev test_param 07
# A read after the refused write shows that the emulator records what the bridge sends.
expect_answer B 30 '^GET ok 2a$' get dev test_param
frames="$(control frames 100000)"
[[ $frames == *' type=GET '* ]] || fail "the emulator recorded no GET: $frames"
grep -q ' type=SET ' <<<"$frames" && fail "a SET reached the emulator: $(grep ' type=SET ' <<<"$frames")"
[[ "$(control get test_param)" == "VALUE 2a" ]] || fail "test_param changed: $(control get test_param)"

expect_answer B 30 '^SUB ok$' sub dev test_sub
deadline=$((SECONDS + 20))
while :; do
  streams="$(control streams)"  # (not in a pipeline: its subshell would not have the emulator's descriptors)
  [[ $streams == *path=test_sub* ]] || ((SECONDS >= deadline)) && break
  sleep 0.1
done
[[ "$(grep -c '^STREAM ' <<<"$streams")" == 1 ]] || fail "emulator streams: $streams"
deadline=$((SECONDS + 20))
until [[ "$(ask B 10 received dev test_sub)" =~ ^RECEIVED\ [1-9] ]] || ((SECONDS >= deadline)); do sleep 0.2; done
[[ "$(ask B 10 received dev test_sub)" =~ ^RECEIVED\ [1-9] ]] || fail "B received nothing on test_sub"

# ---- A killed: B (rank 0) takes over, C reconnects through B's bridge -----------------------------
# B, rank 0, waits 4 to 4.5 s after it sees the bridge go, then connects: 11 s
# from the kill, on a monotonic clock, is the whole allowance.
killed_at=$(now_ms)
kill -9 "${host_pid[A]}"
wait_for_count B "\[dev\] Takeover succeeded \(priority=2\)" 1 11000 ||
  fail "B did not take over within 11 s of the kill"
echo "takeover $(($(now_ms) - killed_at)) ms after the kill"
expect_log C 20 "\[dev\] New bridge already exists, reconnecting via Zenoh"
[[ $(count_lines C 'Takeover succeeded') == 0 ]] || fail "C took over as well"
[[ $(count_lines B 'New bridge already exists') == 0 ]] || fail "B saw another bridge"
expect_log B 30 "Auto-started DeviceBridge for 'dev'"
expect_answer B 10 '^OWNER bridge$' owner dev
get_until_ok B 30
get_until_ok C 30
expect_answer C 10 '^OWNER zenoh$' owner dev

# ---- B's handle from before the takeover serves the device B now owns ---------------------------
expect_answer B 10 '^CCONNECTED 1$' cconnected dev
expect_answer B 30 '^CGET ok 2a$' cget dev test_param
expect_answer B 30 '^CSET ok$' cset dev test_param 07
[[ "$(control get test_param)" == "VALUE 07" ]] || fail "B's write did not reach the emulator: $(control get test_param)"
expect_answer B 30 '^CSET ok$' cset dev test_param 2a
expect_answer B 30 '^CSUB ok$' csub dev test_sub
deadline=$((SECONDS + 20))
until [[ "$(ask B 10 creceived dev test_sub)" =~ ^CRECEIVED\ [1-9] ]] || ((SECONDS >= deadline)); do sleep 0.2; done
[[ "$(ask B 10 creceived dev test_sub)" =~ ^CRECEIVED\ [1-9] ]] || fail "B's handle received nothing on test_sub"
# Disconnecting it ends the takeover's connection: B registers nothing any
# more, and C (rank 0 now) takes the released device over.
expect_answer B 30 '^CDISCONNECT ok$' cdisconnect dev
expect_answer B 10 '^CCONNECTED 0$' cconnected dev
expect_answer B 10 '^OWNER none$' owner dev
wait_for_count C "\[dev\] Takeover succeeded \(priority=" 1 20000 || fail "C did not take over after B's disconnect"
expect_log C 30 "Auto-started DeviceBridge for 'dev'"
expect_answer C 10 '^OWNER bridge$' owner dev
get_until_ok C 30

# ---- variant: the owner C frozen; one of B and D takes over ----------------------------------------
host D
expect_answer D 90 "^CONNECT ok $sn$" connect dev sn "$sn"
expect_log D 30 "Started bridge watcher for 'dev' \(sn: $sn, priority="
expect_answer B 90 "^CONNECT ok $sn$" connect dev sn "$sn"
wait_for_count B "Started bridge watcher for 'dev' \(sn: $sn, priority=" 2 30000 || fail "B watches no bridge"
b_before=$(count_lines B 'Takeover succeeded')
d_before=$(count_lines D 'Takeover succeeded')
won_by() { echo $(($(count_lines B 'Takeover succeeded') - b_before + $(count_lines D 'Takeover succeeded') - d_before)); }
kill -STOP "${host_pid[C]}"
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)); do
  (($(won_by) > 0)) && break
  sleep 0.1
done
won=$(won_by)
[[ $won == 1 ]] || fail "after SIGSTOP of the owner: $won takeovers"
owner=B other=D
(($(count_lines D 'Takeover succeeded') > d_before)) && owner=D other=B
expect_log "$other" 20 "\[dev\] New bridge already exists, reconnecting via Zenoh"
get_until_ok "$owner" 30
get_until_ok "$other" 30
kill -9 "${host_pid[C]}"
kill -CONT "${host_pid[C]}" 2>/dev/null
echo quit >&"${host_fd[$other]}"

# ---- variant: an attach-only host keeps its connection while @alive returns in time ------------
host E
expect_answer E 90 "^CONNECT ok $sn$" connect dev sn "$sn" attach
expect_log E 30 "Started disconnect-only bridge watcher for 'dev' \(sn: $sn\)"
# E looks at @alive again 2 s after it saw it go. Whether the owner's bridge
# is back by then is measured (from before the disconnect, so never less than
# it took), and E must do what that time calls for.
bridges_before=$(count_lines "$owner" 'Bridge started: ')
down_at=$(now_ms)
expect_answer "$owner" 30 '^DISCONNECT ok$' disconnect dev
expect_answer "$owner" 60 "^CONNECT ok $sn$" connect dev sn "$sn"
wait_for_count "$owner" 'Bridge started: ' $((bridges_before + 1)) 30000 || fail "$owner started no bridge again"
back_after=$(($(now_ms) - down_at))
expect_log E 10 "\[dev\] Bridge down \(sn=$sn\), re-checking after grace period"
kept="\[dev\] @alive returned within grace period; keeping connection"
gone="\[dev\] Bridge still down, disconnecting"
wait_for_count E "$kept|$gone" 1 30000 || fail "E did not re-check @alive"
echo "the owner's bridge came back $back_after ms after its disconnect began"
if ((back_after < 1800)); then
  [[ $(count_lines E "$gone") == 0 ]] || fail "E disconnected although the bridge was back after $back_after ms"
  [[ $(count_lines E "$kept") == 1 ]] || fail "E did not keep its connection"
  get_until_ok E 30
elif [[ $(count_lines E "$gone") == 1 ]]; then
  echo "past E's grace: E disconnected as it must"
else
  echo "within E's grace by a close margin: E kept its connection"
  get_until_ok E 30
fi

finish
