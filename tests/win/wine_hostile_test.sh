#!/usr/bin/env bash
# eventlog-agent.exe under Wine against a hostile network, with the real check beside it over 127.0.0.1:
# connections reset right after their handshake from a refused host (under Wine accept then fails with
# WSAENOTCONN) leave the agent answering; 1,000 refused connections leave a few own events, and the summary
# of their minute is written by itself when the minute ends; while 8 connections from another allowed host
# and 8 from a refused one are held and made anew as soon as they end, the check gets "Status: OK" within
# 10 s in each of 20 tries; at the cap a check from a host holding none takes the oldest slot of the host
# holding the most; a silent or dripping connection is ended within the request's deadline; wrong
# passwords from one host slow down while the check's host is answered at once; 256 held connections cost
# a few threads, not one each; the listening socket closed under the agent (the tests' build,
# eventlog-agent-fixtures.exe, has the seam) is made anew, and when that keeps failing the agent stops
# with its reason; the agent's stop writes the summaries it holds.
# The hostile clients are tests/win/hostile_client.py, bound to 127.0.0.2 (refused), 127.0.0.3 and
# 127.0.0.4 (allowed). Needs the exes that the test windows_build made in BUILD_DIR/windows. Skipped (77)
# without Wine or the mingw-w64 tools, except with CI=true, where that fails.
#   tests/win/wine_hostile_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$2
test_name="Wine hostile test"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
# shellcheck source=wine_support.sh
. "$source/tests/win/wine_support.sh"
require_wine
shipped=$build/windows/agent/win/eventlog-agent.exe
fixtures=$build/windows/agent/win/eventlog-agent-fixtures.exe
[ -f "$shipped" ] && [ -f "$fixtures" ] || fail "no $shipped or $fixtures: the test windows_build makes them"
[ -x "$build/tests/make_log_fixture" ] || fail "build $build first"
exe=$shipped
pids=()
make_work wine-hostile
trap stop_wine EXIT
wine_prefix
hostile=(/usr/bin/python3 "$source/tests/win/hostile_client.py")

# The check installed as in PREFIX/{bin,etc,share}; run_check PORT [PASSWORD] runs it once from 127.0.0.1,
# bounded by 10 s: its output in out, its status in status, its time in ms in took.
mkdir -p "$work/check/bin" "$work/check/etc" "$work/check/share"
cp "$build/eventlog" "$work/check/bin/"
run_check() {
  write_check_settings "$work/check/etc/eventlog.conf" "$1" 64
  printf '%s\n' "${2:-right-pw}" >"$work/check/etc/ntpasswd"
  status=0
  local start
  start=$(date +%s%N)
  out=$(cd "$work/check/bin" && timeout 10 ./eventlog winpc) || status=$?
  took=$((($(date +%s%N) - start) / 1000000))
}
expect_ok() {  # WHEN
  run_check "$port"
  [ "$status" = 0 ] && [ "$out" = "Status: OK" ] || fail "$1: the check gave status $status after $took ms: $out"
}
# said NAME: the agent's output (its Application-log events) without the carriage returns.
said() { tr -d '\r' <"$work/$1.out"; }
said_line() { said "$1" | grep -qE "^eventlog-agent: $2\$"; }  # NAME EXTENDED-REGEX
expect_said() {  # NAME SECONDS EXTENDED-REGEX
  wait_for "$2" said_line "$1" "$3" ||
    fail "agent $1 did not say /$3/ within $2 s: $(said "$1" | tail -n 20)"
}
# count_said NAME EXTENDED-REGEX: how many of the agent's events match.
count_said() { said "$1" | grep -cE "^eventlog-agent: $2" || true; }

agent_settings main 'bind=127.0.0.1' 'allowed=127.0.0.1, 127.0.0.3, 127.0.0.4'
start_wine_agent main "$work/main"
port=$(cat "$work/main.port")
agent=${pids[-1]}
expect_ok "at the start"

echo "== connections reset right after their handshake from a refused host"
"${hostile[@]}" "$port" resets 200 127.0.0.2 | tee "$work/resets.out"
sleep 1
kill -0 "$agent" 2>/dev/null || fail "the agent ended after the reset flood: $(said main | tail -n 5)"
grep -qx 'reset 200 connections' "$work/resets.out" || fail "the flood did not make its 200 connections"
expect_ok "after the reset flood"
# Whatever accept made of them (under Wine WSAENOTCONN, on Windows WSAECONNRESET or nothing), the log got
# at most one event of each kind for them until their minute ends.
errors=$(count_said main 'A connection could not be taken: ')
refusals=$(count_said main 'Refused a connection from 127\.0\.0\.2: ')
echo "own events after the flood: $errors failed accepts, $refusals refusals"
[ "$errors" -le 1 ] && [ "$refusals" -le 1 ] || fail "the reset flood wrote $errors + $refusals events: $(said main | tail -n 20)"

echo "== 1,000 refused connections"
"${hostile[@]}" "$port" refused 1000 127.0.0.2 | tee "$work/refused.out"
grep -qx 'the agent ended 1000 of 1000 connections' "$work/refused.out" || fail "refused connections stayed open"
refusals=$(count_said main 'Refused a connection from 127\.0\.0\.2: it is not among the allowed hosts\.')
[ "$refusals" = 1 ] || fail "1,000 refused connections wrote $refusals refusals: $(said main | tail -n 20)"
flood_end=$SECONDS

echo "== the check beside 8 held connections from an allowed host and 8 from a refused one"
"${hostile[@]}" "$port" hold 8 127.0.0.3 150 >"$work/hold-allowed.out" 2>&1 &
holders=($!)
pids+=($!)
"${hostile[@]}" "$port" hold 8 127.0.0.2 150 >"$work/hold-refused.out" 2>&1 &
holders+=($!)
pids+=($!)
sleep 2
longest=0
for try in $(seq 20); do
  expect_ok "try $try beside the hostile connections"
  [ "$took" -le "$longest" ] || longest=$took
  sleep 0.5
done
echo "20 of 20 tries: Status: OK, the longest in $longest ms"

echo "== a silent and a dripping connection end at the request's deadline (5 s)"
"${hostile[@]}" "$port" drip 127.0.0.4 30 | tee "$work/drip.out"
kept=$(sed -n 's/^the agent kept the dripping connection \([0-9.]*\) s$/\1/p' "$work/drip.out")
awk -v s="$kept" 'BEGIN { exit !(s >= 4 && s < 8) }' || fail "a dripping request was kept ${kept:-?} s, not 5 s"
expect_said main 10 'The exchange with 127\.0\.0\.4 ended without a whole reply: no whole request within 5 s\.'
expect_said main 10 'The exchange with 127\.0\.0\.3 ended without a whole reply: no request within 5 s\.'

echo "== the minute's summary comes by itself"
# The first refusal of 127.0.0.2 came during the reset flood; its minute's summary is due a minute on, even
# with nothing more from that host, and the held connections go on being summed up once a minute.
wait_left=$((75 - (SECONDS - flood_end)))
expect_said main $((wait_left > 5 ? wait_left : 5)) '[0-9]+ more connections from 127\.0\.0\.2 were refused in the last minute, the last because it is not among the allowed hosts\.'
stop_pids "${holders[@]}"
about=$(count_said main '.*127\.0\.0\.2')
echo "own events about 127.0.0.2, refused since $((SECONDS - flood_end + 2)) s and more: $about"
[ "$about" -le 3 ] || fail "$about own events about 127.0.0.2: $(said main | grep 127.0.0.2)"

echo "== wrong passwords slow down per host; the check's host is answered at once"
"${hostile[@]}" "$port" guess 7 127.0.0.3 20 >"$work/guess.out" 2>&1 &
guesser=$!
pids+=($!)
sleep 3
expect_ok "while another host guesses"
[ "$took" -lt 2000 ] || fail "the check waited $took ms while another host guessed"
wait "$guesser" || fail "the guesser: $(cat "$work/guess.out")"
cat "$work/guess.out"
answered=$(sed -n 's/^\([0-9]*\) wrong passwords answered in 20 s$/\1/p' "$work/guess.out")
# Delays of 1, 2, 4 and 8 s after the first: at most 5 compared keys in 20 s, whatever the connections.
[ -n "$answered" ] && [ "$answered" -ge 2 ] && [ "$answered" -le 6 ] || fail "wrong passwords answered: ${answered:-?}"
expect_said main 5 'Refused a request from 127\.0\.0\.3: wrong password\.'

echo "== the stop writes the summaries it holds"
"${hostile[@]}" "$port" refused 5 127.0.0.5 >/dev/null
kill -INT "$agent"
wait_for 20 stopped "$agent" || fail "the agent kept running after Ctrl+C"
expect_said main 5 '4 more connections from 127\.0\.0\.5 were refused in the last minute, the last because it is not among the allowed hosts\.'
expect_said main 5 'The event-log agent stopped\.'

echo "== at the cap, a host holding none takes the oldest slot of the host holding the most"
# connections=2: one slot each for two allowed hosts that hold it and make it anew; the check's host holds
# none, so each of its connections resets the older of theirs.
agent_settings full 'bind=127.0.0.1' 'allowed=127.0.0.1, 127.0.0.3, 127.0.0.4' 'connections=2'
start_wine_agent full "$work/full"
port=$(cat "$work/full.port")
"${hostile[@]}" "$port" hold 1 127.0.0.3 30 >"$work/full3.out" 2>&1 &
holders=($!)
"${hostile[@]}" "$port" hold 1 127.0.0.4 30 >"$work/full4.out" 2>&1 &
holders+=($!)
pids+=("${holders[@]}")
sleep 2
for try in $(seq 5); do
  expect_ok "try $try at the cap"
  sleep 1.2
done
expect_said full 5 'Reset the oldest connection from 127\.0\.0\.[34] to serve 127\.0\.0\.1: every slot of connections= was taken, and 127\.0\.0\.[34] held the most\.'
stop_pids "${holders[@]}"

echo "== 256 held connections: threads and memory"
agent_settings wide 'bind=127.0.0.1' 'allowed=127.0.0.3, 127.0.0.4' 'connections=256'
start_wine_agent wide "$work/wide"
wide=$(cat "$work/wide.port")
wide_agent=${pids[-1]}
"${hostile[@]}" "$wide" hold 128 127.0.0.3 4 >"$work/wide3.out" 2>&1 &
holders=($!)
"${hostile[@]}" "$wide" hold 128 127.0.0.4 4 >"$work/wide4.out" 2>&1 &
holders+=($!)
pids+=("${holders[@]}")
held() { [ "$(ss -Htn state established "( sport = :$wide )" | wc -l)" -ge 256 ]; }
wait_for 10 held || fail "256 connections were not held: $(ss -Htn state established "( sport = :$wide )" | wc -l)"
threads=$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$wide_agent/status")
rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$wide_agent/status")
echo "256 held connections: $threads threads, $((rss / 1024)) MB resident"
[ "$threads" -le 8 ] || fail "$threads threads for 256 connections"
wait "${holders[@]}" || true

echo "== the listening socket closed under the agent"
exe=$fixtures
mkdir -p "$work/logs"
for log in Application System; do "$build/tests/make_log_fixture" "$work/logs/$log.evt" </dev/null; done
agent_settings seam 'bind=127.0.0.1' 'allowed=127.0.0.1'
export EVENTLOG_AGENT_FIXTURES EVENTLOG_AGENT_CLOSE_LISTENER
EVENTLOG_AGENT_FIXTURES=$(win_path "$work/logs") EVENTLOG_AGENT_CLOSE_LISTENER=$(win_path "$work/close-listener")
start_wine_agent seam "$work/seam"
port=$(cat "$work/seam.port")
seam_agent=${pids[-1]}
expect_ok "the tests' build"
touch "$work/close-listener"
expect_said seam 10 "The event-log agent cannot listen on 127\.0\.0\.1:$port: .*\. It tries again in 1 s \(try 1 of 5\); the connections it holds are still served\."
expect_said seam 10 "The event-log agent listens on 127\.0\.0\.1:$port again\."
expect_ok "after the listening socket was made anew"
# Closed again, and the port taken meanwhile by another program: every try fails, then the agent stops.
touch "$work/close-listener"
/usr/bin/python3 - "$port" >"$work/squatter.out" 2>&1 <<'PY' &
import socket, sys, time
end = time.monotonic() + 10
while True:
    try:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(sys.argv[1])))
        s.listen(1)
        break
    except OSError:
        s.close()
        if time.monotonic() > end:
            sys.exit("the port never came free")
        time.sleep(0.01)
print("holding the port", flush=True)
time.sleep(60)
PY
squatter=$!
pids+=($!)
wait_for 15 grep -q 'holding the port' "$work/squatter.out" || fail "the port never came free: $(cat "$work/squatter.out")"
wait_for 50 stopped "$seam_agent" || fail "the agent did not stop after its tries: $(said seam | tail -n 10)"
seam_status=0
wait "$seam_agent" || seam_status=$?
[ "$seam_status" = 1 ] || fail "the agent ended with status $seam_status, not 1"
for try in 2 3 4 5; do
  expect_said seam 1 "The event-log agent cannot listen on 127\.0\.0\.1:$port: .*\. It tries again in [0-9]+ s \(try $try of 5\); the connections it holds are still served\."
done
expect_said seam 1 "The event-log agent stopped after a failure: cannot listen on 127\.0\.0\.1:$port: .* \(tried 5 times\)"
stop_pids "$squatter"
echo "PASS in $SECONDS s"
