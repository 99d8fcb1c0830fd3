# shellcheck shell=bash
# Shared by the kivo-clientctl test scripts, which source it: the emulator as a
# coprocess, and checks of a command's exit status and output that count the
# failures.

failures=0

# start_emulator FIRST-LINE-PATTERN command...: runs the emulator as the
# coprocess SIM (its input is ${SIM[1]}, its output ${SIM[0]}), killed when the
# script exits, and waits for its first line, which must match the pattern.
start_emulator() {
  local want="$1" first
  shift
  coproc SIM { exec "$@"; }
  sim=$SIM_PID
  trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null' EXIT
  read -r -t 60 first <&"${SIM[0]}"
  [[ ${first:-} =~ $want ]] || { echo "emulator did not start: ${first:-nothing}"; exit 1; }
}

# control COMMAND: one line to kivo-devsim's control channel; prints the
# reply's lines before its "OK" (an "ERR" reply or no reply is a failure).
control() {
  local line
  echo "$*" >&"${SIM[1]}"
  while read -r -t 30 line <&"${SIM[0]}"; do
    [[ $line == OK ]] && return 0
    [[ $line == ERR* ]] && { fail "emulator: $* -> $line"; return 1; }
    echo "$line"
  done
  fail "emulator: $* -> no answer"
  return 1
}

# wait_for_line FILE PATTERN SECONDS: waits until a line of FILE matches.
wait_for_line() {
  local file="$1" pattern="$2" deadline=$((SECONDS + $3))
  until grep -Eq "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# fail MESSAGE: reports a failed check.
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect STATUS OUTPUT-PATTERN command...
expect() {
  local want_rc="$1" pattern="$2"
  shift 2
  local out rc
  out="$(timeout 120 "$@" 2>&1)"
  rc=$?
  if [[ $rc -ne $want_rc || ! $out =~ $pattern ]]; then
    fail "$* -> status $rc, output: $out"
  fi
}

# sub_until_end END-ACTION WANT-LAST-LINE ctl-command...: runs an endless
# `sub` in the background, waits for its first value, runs END-ACTION (a
# function or command that ends the device's link) and expects the sub to
# exit with status 1 within 20 s, its last line being WANT-LAST-LINE. While
# it waits for the first value it runs $SUB_FEED, when set, every 0.1 s.
sub_until_end() {
  local action="$1" want="$2" out pid rc i
  shift 2
  out="$(mktemp)"
  "$@" >"$out" 2>&1 &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ -s $out ]] && break
    [[ -n ${SUB_FEED:-} ]] && $SUB_FEED
    sleep 0.1
  done
  $action
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  if [[ $rc -ne 1 || "$(tail -n 1 "$out")" != "$want" ]]; then
    fail "$* ended by $action -> status $rc, last line: $(tail -n 1 "$out")"
  fi
  rm -f "$out"
}

# finish: the script's end; its exit status is the number of failures.
finish() {
  [[ $failures -eq 0 ]] && echo "all passed"
  exit "$failures"
}

# enter_private_namespace UNSHARE-FLAGS WHY "$@": unless the script already
# runs inside (its last argument is "inside"), runs it again under
# `unshare UNSHARE-FLAGS` with "inside" appended; where no such namespace can
# be made it says why the test needs one and exits 77 (skipped).
enter_private_namespace() {
  local flags="$1" why="$2" probe
  shift 2
  [[ "${!#}" == inside ]] && return 0
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "SKIP: unshare or ip is not installed; $why"
    exit 77
  fi
  if ! probe="$(unshare "$flags" true 2>&1)"; then
    echo "SKIP: \`unshare $flags\` does not work here ($probe); $why"
    exit 77
  fi
  exec unshare "$flags" "$0" "$@" inside
}
