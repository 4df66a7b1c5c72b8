#!/usr/bin/env bash
# eventlog-agent.exe under Wine against the real check on Linux over 127.0.0.1, in a fresh Wine prefix:
# a wrong password gets status 2 and its page, the right one "Status: OK" (Wine's logs are empty); a host
# not allowed and a connection over the cap are refused, an idle one is ended; a password file others can
# read or change, a settings file others can change and a wrong setting stop the agent with their reason;
# as a service it starts, answers and stops.
# Needs the exe that the test windows_build made in BUILD_DIR/windows. Skipped (77) without Wine or the
# mingw-w64 tools, except with CI=true, where that fails.
#   tests/win/wine_agent_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$2
test_name="Wine agent test"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
# shellcheck source=wine_support.sh
. "$source/tests/win/wine_support.sh"
require_wine
exe=$build/windows/agent/win/eventlog-agent.exe
[ -f "$exe" ] || fail "no $exe: the test windows_build makes it"
pids=()
make_work wine-agent
trap stop_wine EXIT
wine_prefix

# The check installed as in PREFIX/{bin,etc,share}, watching computer "winpc" at 127.0.0.1:PORT.
mkdir -p "$work/check/bin" "$work/check/etc" "$work/check/share"
cp "$build/eventlog" "$work/check/bin/"
# run_check PORT PASSWORD: runs the check once; its output in out, its status in status.
run_check() {
  write_check_settings "$work/check/etc/eventlog.conf" "$1" 64
  printf '%s\n' "$2" >"$work/check/etc/ntpasswd"
  status=0
  out=$(cd "$work/check/bin" && timeout 60 ./eventlog winpc) || status=$?
}
# agent_said NAME TEXT: the agent's output (its Application-log events) holds the line TEXT.
agent_said() { tr -d '\r' <"$work/$1.out" | grep -qxF "eventlog-agent: $2"; }
expect_said() { wait_for 10 agent_said "$1" "$2" || fail "agent $1 did not say \"$2\": $(cat "$work/$1.out")"; }

echo "== the agent answers the check"
agent_settings main 'bind=127.0.0.1' 'allowed=192.0.2.10, 127.0.0.0/30' 'connections=4' 'idle=30' 'cname=WINPC'
start_wine_agent main "$work/main"
port=$(cat "$work/main.port")
expect_said main "The event-log agent started. It listens on 127.0.0.1:$port and serves 192.0.2.10, 127.0.0.0/30."
run_check "$port" wrong-pw
[ "$status" = 2 ] || fail "wrong password: status $status, output: $out"
[ "$out" = 'more info <A HREF="http://monitor.example/eventlog/eventlog.html">here</A>' ] ||
  fail "wrong password: output $out"
grep -q 'password refused' "$work/check/share/eventlog.html" || fail "the page holds no refused password"
grep -q 'WINPC' "$work/check/share/eventlog.html" || fail "the page does not name the computer"
expect_said main "Refused a request from 127.0.0.1: wrong password."
run_check "$port" right-pw
[ "$status" = 0 ] && [ "$out" = "Status: OK" ] || fail "right password: status $status, output: $out"

# refused: the check's run was turned away: the agent resets such a connection, so the check reports the
# reset (on its request or on the reply), whether or not its request had arrived.
refused() { [ "$status" = 2 ] && { [ "$out" = "Connection reset by peer" ] || [ "$out" = "Broken pipe" ]; }; }

echo "== a host not allowed is refused"
agent_settings other 'bind=127.0.0.1' 'allowed=127.0.0.2'
start_wine_agent other "$work/other"
run_check "$(cat "$work/other.port")" right-pw
refused || fail "a host not allowed: status $status, output: $out"
expect_said other "Refused a connection from 127.0.0.1: it is not among the allowed hosts."
agent_settings nobody 'bind=127.0.0.1'
start_wine_agent nobody "$work/nobody"
expect_said nobody "No allowed hosts are set in $(win_path "$work/nobody")\\agent.conf, so the event-log agent refuses every connection. Set allowed= to the monitoring host's address and restart the service."
run_check "$(cat "$work/nobody.port")" right-pw
refused || fail "no allowed hosts: status $status, output: $out"
expect_said nobody "Refused a connection from 127.0.0.1: no allowed hosts are set."

echo "== the connection cap and the idle time-out"
agent_settings capped 'bind=127.0.0.1' 'allowed=127.0.0.1' 'connections=1' 'idle=2'
start_wine_agent capped "$work/capped"
capped=$(cat "$work/capped.port")
# One block of a request that never ends takes the only slot; the agent's acknowledgement shows it is
# being served. The holder then reports how long the agent kept the silent connection.
/usr/bin/python3 - "$capped" >"$work/holder.out" 2>&1 <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
block = b"nbytes=2000;id=11;key=x\n;" + b"x" * 975
s.sendall(block)
assert s.recv(1) == b"1", "no acknowledgement"
print("held", flush=True)
start = time.monotonic()
try:
    while s.recv(1000):
        pass
except ConnectionResetError:
    pass
print("closed after %.1f s" % (time.monotonic() - start), flush=True)
PY
holder=$!
pids+=("$holder")
wait_for 20 grep -q held "$work/holder.out" || fail "the holding connection was not served: $(cat "$work/holder.out")"
run_check "$capped" right-pw
refused || fail "over the cap: status $status, output: $out"
expect_said capped "Refused a connection from 127.0.0.1: 1 connections are being served, as many as connections= allows."
wait "$holder" || fail "the holding connection: $(cat "$work/holder.out")"
tr -d '\r' <"$work/capped.out" | grep -qF "eventlog-agent: The exchange with 127.0.0.1 ended without a whole reply: no whole request within 2 s." ||
  fail "the idle connection's end is not in the Application log: $(cat "$work/capped.out")"
seconds=$(sed -n 's/^closed after \([0-9.]*\) s$/\1/p' "$work/holder.out")
awk -v s="$seconds" 'BEGIN { exit !(s >= 1.5 && s < 10) }' ||
  fail "an idle connection was ended after ${seconds:-?} s, not after its 2 s: $(cat "$work/holder.out")"
run_check "$capped" right-pw
[ "$status" = 0 ] || fail "after the idle connection ended: status $status, output: $out"

echo "== the agent refuses to start"
# refuses NAME FILE MODE TEXT: with FILE of the settings opened to others by chmod MODE, the agent does not
# start and says TEXT. Wine derives a file's access list from its Unix mode: what others may do, Everyone may.
refuses() {
  agent_settings "$1" 'bind=127.0.0.1' 'allowed=127.0.0.1'
  chmod "$3" "$work/$1/$2"
  run_wine_agent "$1" "$work/$1"
  [ "$status" = 1 ] && grep -qF "$4" "$work/$1.out" || fail "$2 with $3: status $status: $(cat "$work/$1.out")"
}
refuses open password o+r "password: S-1-1-0 can read it (S-1-1-0 is"
refuses open-password password o+w "password: S-1-1-0 can change it (S-1-1-0 is"
refuses open-settings agent.conf o+w "agent.conf: S-1-1-0 can change it (S-1-1-0 is"
agent_settings wrong 'bind=127.0.0.1' 'allowed=127.0.0.1' 'idle=0'
run_wine_agent wrong "$work/wrong"
[ "$status" = 1 ] || fail "a wrong setting: status $status: $(cat "$work/wrong.out")"
agent_said wrong "The event-log agent cannot start: $(win_path "$work/wrong")\\agent.conf: line 3: idle must be a number of seconds from 1 to 3600" ||
  fail "a wrong setting: $(cat "$work/wrong.out")"

echo "== as a service"
service_port=$(loopback_port)
agent_settings service "port=$service_port" 'bind=127.0.0.1' 'allowed=127.0.0.1'
sc() { "$wine" sc "$@" >"$work/sc.out" 2>&1; }
service_state() { sc query eventlog-agent; tr -d '\r' <"$work/sc.out" | grep -q "STATE.*$1"; }
sc create eventlog-agent binPath= "$(win_path "$exe") --config-dir $(win_path "$work/service")" ||
  fail "sc create: $(cat "$work/sc.out")"
sc start eventlog-agent || fail "sc start: status $?: $(cat "$work/sc.out")"
wait_for 30 service_state RUNNING || fail "the service is not running: $(cat "$work/sc.out")"
run_check "$service_port" right-pw
[ "$status" = 0 ] && [ "$out" = "Status: OK" ] || fail "the service: status $status, output: $out"
sc stop eventlog-agent || fail "sc stop: $(cat "$work/sc.out")"
wait_for 30 service_state STOPPED || fail "the service did not stop: $(cat "$work/sc.out")"

echo "== Ctrl+C stops the agent in the foreground"
kill -INT "${pids[0]}"
wait_for 20 stopped "${pids[0]}" || fail "the agent kept running after Ctrl+C"
expect_said main "The event-log agent stopped."
echo "PASS in $SECONDS s"
