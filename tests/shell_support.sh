# shellcheck shell=bash disable=SC2034,SC2154
# Shared by the shell tests that run daemons and servers (sourced). A test sets test_name (for skip's
# message) and may set wait_interval (wait_for's pause, 0.1 s by default) before using these.

# fail MESSAGE: the test fails with "FAIL: MESSAGE".
fail() { echo "FAIL: $*"; exit 1; }
# skip MESSAGE: the test is skipped (exit 77), except with CI=true, where it fails.
skip() {
  [ "${CI:-}" = true ] && fail "$* (CI=true: the ${test_name:-test} must run)"
  echo "SKIP: $*"
  exit 77
}

# wait_for SECONDS COMMAND...: runs COMMAND every wait_interval until it succeeds or the time is up.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep "${wait_interval:-0.1}"
  done
}
stopped() { ! kill -0 "$1" 2>/dev/null; }

# stop_pids PID...: asks each process to end, then gives each 10 s before killing it.
stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# remove_work DIR: removes the test's directory, or with KEEP=1 names it and leaves it.
remove_work() {
  if [ "${KEEP:-}" = 1 ]; then echo "kept: $1"; else rm -rf "$1"; fi
}

# unprivileged_user: the user the daemons run as, nagios when run as root, else the caller, in user and
# group, and the command prefix that runs a program as it in the array as_user (empty for the caller).
unprivileged_user() {
  if [ "$(id -u)" = 0 ]; then
    user=nagios
    getent passwd "$user" >/dev/null || skip "no user $user"
    as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
  else
    user=$(id -un)
    as_user=()
  fi
  group=$(id -gn "$user")
}

# start_agent NAME OPTIONS...: the stand-in agent ($build/eventlog-agent) on an ephemeral port of 127.0.0.1,
# its process id added to pids; its port is in $work/NAME.port. OPTIONS override the defaults.
start_agent() {
  local name=$1
  shift
  "$build/eventlog-agent" --port 0 --port-file "$work/$name.port" --connections 1000 --timeout 300 "$@" \
    >/dev/null 2>"$work/$name.err" &
  pids+=($!)
  wait_for 10 test -s "$work/$name.port" || fail "agent $name did not start: $(cat "$work/$name.err")"
}
# free_port NAME: a port that was just free, in $work/NAME.port: an agent takes one and is stopped.
free_port() {
  start_agent "$1" --connections 1 --timeout 1
  wait_for 10 stopped "${pids[-1]}" || fail "the agent on port $1 kept running"
}
# loopback_port: prints a port of 127.0.0.1 that was free a moment ago.
loopback_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
