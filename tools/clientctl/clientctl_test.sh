#!/usr/bin/env bash
# kivo-clientctl against the emulator on loopback: the commands' output and
# exit statuses, dotted parameter paths, the error texts of a wrong path and
# of a topic the SDK computes, a value of the wrong type,
# an action run on a resource that is none, an address without its port and
# an unreachable address; the command line's errors and --help of every tool;
# sub's time-out, and Ctrl-C during sub, after which the next client connects
# at once. Usage: clientctl_test.sh BIN_DIR
set -uo pipefail
# shellcheck source=SCRIPTDIR/test_lib.sh
source "$(dirname "$0")/test_lib.sh"
bin="$1"
port=$((41000 + RANDOM % 2000))
start_emulator '^READY ' "$bin/kivo-devsim" --profile glove --udp "127.0.0.1:$port" --no-pty
ctl=("$bin/kivo-clientctl" connect "127.0.0.1:$port")
nl=$'\n'

expect 0 '"serial_number":"GLV0000000000001"' "${ctl[@]}" info
expect 0 '^\{"major":1,"minor":2,"patch":0\}$' "${ctl[@]}" get hw_version
expect 0 '^$' "${ctl[@]}" set device_mode 3
expect 0 '^3$' "${ctl[@]}" get device_mode
expect 0 '^(\{"header":\{"seq":[0-9]+[^'"$nl"']*\}'"$nl"'?){3}$' "${ctl[@]}" sub tactile_zones --count 3
expect 1 '^Resource path not found: nope$' "${ctl[@]}" get nope
expect 1 '^Serialize error'"$nl"'invalid type: string "x", expected u8' "${ctl[@]}" set device_mode '"x"'
expect 1 '^Transport error: IO error: Connection refused$' "$bin/kivo-clientctl" connect 127.0.0.1:9 info

# A parameter's path as the SDK writes it, dotted, or as the device does.
expect 0 '^100$' "${ctl[@]}" get rate.imu_native
expect 0 '^$' "${ctl[@]}" set rate.imu_native 200
expect 0 '^200$' "${ctl[@]}" get rate/imu_native
expect 1 '^Resource path not found: rate.nope$' "${ctl[@]}" get rate.nope
# A topic the SDK computes is not asked of the device in vain: the error says
# whose it is and what it is computed from.
computed="^Resource path not found: hand_joint_angles$nl'hand_joint_angles' is a computed topic: computed topics"
computed+=" are served by the SDK, not the device \\(the SDK computes it from emf_poses, hand_side\\)$"
expect 1 "$computed" "${ctl[@]}" sub hand_joint_angles --count 1
expect 1 "^Resource path not found: hand_joint_angles$nl'hand_joint_angles' is a computed topic" \
  "${ctl[@]}" get hand_joint_angles
expect 1 "^Resource path not found: calibration.hand_model_path$nl'calibration.hand_model_path' is a parameter the SDK keeps: the SDK serves it, not the device$" \
  "${ctl[@]}" get calibration.hand_model_path

# list: each resource's path, access and schema name.
expect 0 "(^|$nl)device_mode +get,set +u8($nl|$)" "${ctl[@]}" list
expect 0 "(^|$nl)reboot +exec +bool($nl|$)" "${ctl[@]}" list
expect 0 "(^|$nl)tactile_zones +sub +TactileZones($nl|$)" "${ctl[@]}" list

# exec runs an action with the boolean true, and nothing else.
control reset-record >/dev/null
expect 0 '^$' "${ctl[@]}" exec reboot
[[ "$(control executions)" == "EXEC path=reboot node=0 value=01" ]] || fail "exec reboot ran: $(control executions)"
expect 1 "^Access denied for 'device_mode': resource does not support ACTION operation$" "${ctl[@]}" exec device_mode
expect 1 '^Resource path not found: nope$' "${ctl[@]}" exec nope
expect 0 '^3$' "${ctl[@]}" get device_mode

# An address whose port is forgotten is refused before anything is sent.
control reset-record >/dev/null
for target in 127.0.0.1 localhost ::1; do
  expect 1 "^Target '$target': the port is missing \\(give it as $target:PORT\\)$" "$bin/kivo-clientctl" connect "$target" info
done
[[ "$(control stats)" == "STATS rx=0 "* ]] || fail "frames reached the device: $(control stats)"

# The command line: --help on standard output, and errors that name what is wrong.
expect 0 '^usage: kivo-clientctl scan' "$bin/kivo-clientctl" --help
expect 0 '^usage: kivo-clientctl scan' "$bin/kivo-clientctl" connect 127.0.0.1 sub x --help
expect 0 '^usage: kivo-devsim' "$bin/kivo-devsim" --help
expect 0 '^usage: kivo-zdevsim' "$bin/kivo-zdevsim" --help
expect 0 '^usage: zn-peer' "$bin/zn-peer" --help
expect 0 "(^|$nl)  connect ALIAS sn\|addr TARGET \[noshare\] \[attach\]" "$bin/kivo-sdkhost" --help
expect 0 '^usage: kivo-demo ADDRESS' "$bin/kivo-demo" --help
expect 0 '^usage: kivo-catalogue list' "$bin/kivo-catalogue" --help
expect 2 "^kivo-catalogue: unknown command 'frob'" "$bin/kivo-catalogue" frob
expect 0 '^usage: kivo-hand-models' "$bin/kivo-hand-models" --help
# The other tools' command-line mistakes: on standard error (standard output
# stays empty), with status 2. Cases: TOOL|STDERR PATTERN|ARGUMENTS.
while IFS='|' read -r tool want args; do
  read -ra argv <<<"$args"
  err="$(timeout 60 "$bin/$tool" "${argv[@]}" </dev/null 2>&1 >/dev/null)"
  rc=$?
  outs="$(timeout 60 "$bin/$tool" "${argv[@]}" </dev/null 2>/dev/null)"
  [[ $rc -eq 2 && $err =~ $want && -z $outs ]] || fail "$tool $args -> status $rc, stderr: $err, stdout: $outs"
done <<'CASES'
kivo-zdevsim|^kivo-zdevsim: unknown option '--frob' \(--help lists the options\)$|--sn X --frob
kivo-zdevsim|^kivo-zdevsim: --sn is required \(--help lists the options\)$|--profile none
kivo-zdevsim|^kivo-zdevsim: --listen needs a value \(--help lists the options\)$|--sn X --listen
kivo-sdkhost|^kivo-sdkhost: unknown option '--frob' \(--help shows the usage\)$|--frob
kivo-sdkhost|^kivo-sdkhost: unexpected argument 'x' \(--help shows the usage\)$|x
kivo-hand-models|^usage: kivo-hand-models|
kivo-hand-models|^kivo-hand-models: unknown option '--frob'|--frob
kivo-hand-models|^kivo-hand-models: unknown option '--frob'|--check --frob
kivo-hand-models|^usage: kivo-hand-models|--check a b
CASES
# --help names no directory: nothing is written where it runs.
help_dir="$(mktemp -d)"
(cd "$help_dir" && "$bin/kivo-hand-models" --help >/dev/null && "$bin/kivo-hand-models" --check --help >/dev/null) ||
  fail "kivo-hand-models --help failed"
[[ -z "$(ls -A "$help_dir")" ]] || fail "kivo-hand-models --help wrote: $(ls -A "$help_dir")"
rm -rf "$help_dir"
# kivo-demo offers only what it accepts: a UDP address, no serial-port path.
expect 0 'a UDP address IP:PORT' "$bin/kivo-demo" --help
[[ -z "$("$bin/kivo-clientctl" --help 2>&1 >/dev/null)" ]] || fail "kivo-clientctl --help writes to standard error"
while IFS='|' read -r want args; do
  read -ra argv <<<"$args"
  expect 2 "^kivo-clientctl: $want \\(--help shows the usage\\)$" "$bin/kivo-clientctl" "${argv[@]}"
done <<'CASES'
a command is missing \(scan or connect\)|
unknown command 'frob'|frob
connect needs a TARGET|connect
connect: a command is missing \(info, list, get, set, sub or exec\)|connect 127.0.0.1:1
unknown command 'frob'|connect 127.0.0.1:1 frob
get needs PATH|connect 127.0.0.1:1 get
set needs PATH JSON|connect 127.0.0.1:1 set device_mode
info: unexpected argument 'x'|connect 127.0.0.1:1 info x
sub: --count 0: expected a positive integer|connect 127.0.0.1:1 sub p --count 0
sub: --count -1: expected a positive integer|connect 127.0.0.1:1 sub p --count -1
sub: --count 2x: expected a positive integer|connect 127.0.0.1:1 sub p --count 2x
sub: --count 1.5: expected a positive integer|connect 127.0.0.1:1 sub p --count 1.5
sub: --count 99999999999999999999: expected a positive integer|connect 127.0.0.1:1 sub p --count 99999999999999999999
sub: --count needs a value|connect 127.0.0.1:1 sub p --count
sub: --timeout 0: expected a number of seconds above 0|connect 127.0.0.1:1 sub p --timeout 0
sub: --timeout soon: expected a number of seconds above 0|connect 127.0.0.1:1 sub p --timeout soon
sub: unknown option '--rate'|connect 127.0.0.1:1 sub p --rate 5
scan: unexpected argument 'now'|scan now
CASES
expect 2 "^kivo-devsim: unknown option '--frob' \\(--help lists the options\\)$" "$bin/kivo-devsim" --frob
expect 2 '^kivo-devsim: --udp 127.0.0.1: expected IPv4:PORT' "$bin/kivo-devsim" --udp 127.0.0.1
expect 2 '^kivo-devsim: --discovery=here: expected an IPv4 address' "$bin/kivo-devsim" --discovery=here
expect 2 '^kivo-devsim: --profile needs a value' "$bin/kivo-devsim" --profile

# A serial-port path outside /dev/ (the emulator's pty link) is a path, and a
# missing one fails at once: neither is a serial number to scan for.
link_dir="$(mktemp -d)"
"$bin/kivo-devsim" --profile example --no-udp --pty-link "$link_dir/dev" </dev/null >"$link_dir/out" 2>&1 &
pty_sim=$!
if wait_for_line "$link_dir/out" '^READY ' 60; then
  expect 0 '"serial_number":"' "$bin/kivo-clientctl" connect "$link_dir/dev" info
  # list shows a resource without a declared schema as "undeclared".
  expect 0 "(^|$nl)test_sub +sub +undeclared($nl|$)" "$bin/kivo-clientctl" connect "$link_dir/dev" list
  # The port's own error, not a scan's "not found".
  expect 1 'No such file or directory' "$bin/kivo-clientctl" connect "$link_dir/nope" info
else
  fail "kivo-devsim --pty-link did not start: $(cat "$link_dir/out")"
fi
kill "$pty_sim" 2>/dev/null
wait "$pty_sim" 2>/dev/null

# A stream over a serial port ends, when the emulator closes its side of the
# port, with the port's own failure, not a missed heartbeat. The emulator has
# an output file of its own: the first one's READY is not taken for its own.
"$bin/kivo-devsim" --profile glove --no-udp --pty-link "$link_dir/glove" </dev/null >"$link_dir/glove_out" 2>&1 &
pty_sim=$!
if wait_for_line "$link_dir/glove_out" '^READY ' 60; then
  close_port() {
    kill "$pty_sim"
    wait "$pty_sim" 2>/dev/null
  }
  sub_until_end close_port "transport error" "$bin/kivo-clientctl" connect "$link_dir/glove" sub tactile_zones --count 1000000
else
  fail "kivo-devsim --pty-link (glove) did not start: $(cat "$link_dir/glove_out")"
  kill "$pty_sim" 2>/dev/null
  wait "$pty_sim" 2>/dev/null
fi
rm -rf "$link_dir"

# kivo-zdevsim with /dev/null on its input (as in the background of a shell)
# waits for a signal, not for commands: it outlives the end of its input, and
# SIGTERM ends it.
zout="$(mktemp)"
"$bin/kivo-zdevsim" --sn ZS_BG --profile none --listen tcp/127.0.0.1:0 </dev/null >"$zout" 2>&1 &
zsim=$!
if wait_for_line "$zout" '^ready$' 60; then
  kill -0 "$zsim" 2>/dev/null || fail "kivo-zdevsim </dev/null ended by itself: $(cat "$zout")"
  kill -TERM "$zsim"
  wait "$zsim" || fail "kivo-zdevsim </dev/null -> status $? after SIGTERM"
else
  kill "$zsim" 2>/dev/null
  fail "kivo-zdevsim </dev/null did not start: $(cat "$zout")"
fi
rm -f "$zout"

# kivo-sdkhost: a device connected by address and shared with nobody is
# reached over its own link ("direct").
owner="$(printf 'connect dev addr 127.0.0.1:%s noshare\nowner dev\ndisconnect dev\nquit\n' "$port" |
  timeout 120 "$bin/kivo-sdkhost" 2>&1 | grep -E '^(CONNECT|OWNER) ')"
[[ $owner == *"CONNECT ok GLV0000000000001"*"OWNER direct"* ]] || fail "kivo-sdkhost owner: $owner"

# Ctrl-C while connecting to an address that takes the requests and never
# answers ends the program at once (killed by SIGINT: 130), not after the
# request's retries (status 1). The peer (not a second coprocess: bash keeps
# one) writes its port, then a line for each request that arrives.
mute_out="$(mktemp)"
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    s.recv(65536)
    print("request", flush=True)' >"$mute_out" &
mute=$!
if wait_for_line "$mute_out" '^[0-9]+$' 30; then
  mute_port="$(head -n 1 "$mute_out")"
  "$bin/kivo-clientctl" connect "127.0.0.1:$mute_port" info >/dev/null 2>&1 &
  connecting=$!
  if wait_for_line "$mute_out" '^request$' 30; then
    kill -INT "$connecting"
    # Until it exits, for 10 s at most (no watchdog subshell: one killed
    # here may run this script's exit trap, which ends the emulator).
    deadline=$((SECONDS + 10))
    while kill -0 "$connecting" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
    if kill -0 "$connecting" 2>/dev/null; then
      fail "kivo-clientctl still connecting 10 s after SIGINT"
      kill -KILL "$connecting"
    fi
    wait "$connecting"
    rc=$?
    [[ $rc -eq 130 ]] || fail "connect after SIGINT -> status $rc"
  else
    fail "kivo-clientctl sent no request to 127.0.0.1:$mute_port"
    kill "$connecting" 2>/dev/null
    wait "$connecting" 2>/dev/null
  fi
else
  fail "the silent peer did not start: $(cat "$mute_out")"
fi
kill "$mute" 2>/dev/null
wait "$mute" 2>/dev/null
rm -f "$mute_out"

# sub --timeout: a stream that sends nothing ends the wait with an error.
expect 1 '^timed out after 1000 ms: 0 of 1 messages$' "${ctl[@]}" sub log --timeout 1
expect 0 '^(\{[^'"$nl"']*\}'"$nl"'?){2}$' "${ctl[@]}" sub tactile_zones --count 2 --timeout 60

# The emulator outlives the end of its standard input, and SIGTERM ends it.
out="$(mktemp)"
"$bin/kivo-devsim" --no-pty </dev/null >"$out" 2>&1 &
detached=$!
if wait_for_line "$out" '^READY ' 60; then
  endpoint="$(sed -n 's/^READY udp=\([^ ]*\) .*/\1/p' "$out")"
  expect 0 '"serial_number":"EXDEV0000000001"' "$bin/kivo-clientctl" connect "$endpoint" info
else
  fail "kivo-devsim </dev/null did not start: $(cat "$out")"
fi
kill -TERM "$detached"
wait "$detached" || fail "kivo-devsim </dev/null -> status $? after SIGTERM"
rm -f "$out"

# Ctrl-C during sub: the stream is cancelled and the session closed, so the
# next client is not refused with "Session already exists".
out="$(mktemp)"
"${ctl[@]}" sub tactile_zones --count 1000000 >"$out" 2>&1 &
sub=$!
if wait_for_line "$out" '^\{' 60; then
  kill -INT "$sub"
  wait "$sub"
  rc=$?
  [[ $rc -eq 130 ]] || fail "sub after SIGINT -> status $rc, output: $(tail -n 3 "$out")"
  expect 0 '"serial_number":"GLV0000000000001"' "${ctl[@]}" info
  [[ "$(control session)" == "SESSION none" ]] || fail "session left open: $(control session)"
else
  fail "sub printed nothing: $(cat "$out")"
  kill "$sub" 2>/dev/null
  wait "$sub" 2>/dev/null
fi
rm -f "$out"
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
