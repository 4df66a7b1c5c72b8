#!/usr/bin/env bash
# The Windows agent's long reply over TLS against clear text, under Wine, with the real check: the tests'
# build of the agent (eventlog-agent-fixtures.exe, its logs served from a fixture log) answers a reply of
# about 10 MB (45,000 warnings of distinct messages) three ways, side by side in one sitting, the runs
# alternating: in clear text (each block waiting for its acknowledgement, as always), over TLS as shipped
# (64 blocks ahead of the acknowledgements read), and over TLS with each block waiting (a window of 1, through
# the tests' build's seam). Each figure is the median wall time of a whole run of the check (the agent's
# read of the log, the transfer, the page), and the shipped TLS must take at most 1.1 times clear text.
#
#   bench/wine_tls.sh BUILD_DIR
#
# BUILD_DIR is a native build (the check, eventlog-tls, tests/make_log_fixture) whose test windows_build has
# made BUILD_DIR/windows. RUNS (default 7) sets the runs per way, EVENTS (default 45000) the warnings. Uses a
# fresh Wine prefix and certificates made by scripts/make-certificates in a temporary directory; everything
# listens on 127.0.0.1.
set -euo pipefail
[ $# = 1 ] || { echo "usage: bench/wine_tls.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-7}
events=${EVENTS:-45000}
test_name="Wine TLS benchmark"
# shellcheck source=../tests/shell_support.sh
. "$source/tests/shell_support.sh"
# shellcheck source=../tests/win/wine_support.sh
. "$source/tests/win/wine_support.sh"
require_wine
exe=$build/windows/agent/win/eventlog-agent-fixtures.exe
[ -f "$exe" ] || fail "no $exe: run the test windows_build in $build first"
for tool in eventlog eventlog-tls tests/make_log_fixture; do [ -x "$build/$tool" ] || fail "no $build/$tool"; done
pids=()
make_work wine-tls-bench
trap stop_wine EXIT

# The fixture logs: the warnings in the System log within the last hour, each message its own.
logs=$work/logs
mkdir -p "$logs"
awk -v n="$events" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "%d\tBench Source\t0x8000%04x\t2\tThe benchmark warning number %d of the long reply, with enough text behind it to look like a real message from a service: %s\n",
      60 + int(i * 3000 / n), i % 65536, i, substr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz", 1, 40 + i % 30)
}' | "$build/tests/make_log_fixture" "$logs/System.evt" || fail "the fixture log"
for log in Application Security; do printf '' | "$build/tests/make_log_fixture" "$logs/$log.evt" || fail "$log"; done
export EVENTLOG_AGENT_FIXTURES
EVENTLOG_AGENT_FIXTURES=$(win_path "$logs")

certs=$work/certs
"$source/scripts/make-certificates" --etc "$certs" ca >/dev/null && \
  "$source/scripts/make-certificates" --etc "$certs" computer winpc --ip 127.0.0.1 >/dev/null ||
  fail "make-certificates"

wine_prefix
# agent NAME [LINE...]: an agent in the foreground with its own settings directory and a free port.
agent() {
  local name=$1 dir=$work/$1
  shift
  mkdir -p "$dir"
  printf '%s\r\n' 'bind=127.0.0.1' 'allowed=127.0.0.1' 'cname=BENCH' "$@" >"$dir/agent.conf"
  install -m 0644 "$certs/tls/winpc/agent.pem" "$certs/tls/ca.pem" "$dir/"
  install -m 0600 "$certs/tls/winpc/agent.key" "$dir/"
  printf 'bench-pw\n' | "$wine" "$exe" --write-password --config-dir "$(win_path "$dir")" >"$dir/write.out" 2>&1 ||
    fail "--write-password: $(cat "$dir/write.out")"
  start_wine_agent "$name" "$dir"
}
tls=('tls=on' 'tls-certificate=agent.pem' 'tls-key=agent.key' 'tls-ca=ca.pem')
agent plain
agent tls "${tls[@]}"
EVENTLOG_AGENT_TLS_WINDOW=1 agent waiting "${tls[@]}"

# A check's installation per way, watching winpc at its agent's port; the TLS ways with the section that
# make-certificates prints.
for way in plain tls waiting; do
  dir=$work/check-$way
  mkdir -p "$dir/bin" "$dir/etc" "$dir/share"
  cp "$build/eventlog" "$build/eventlog-tls" "$dir/bin/"
  printf 'bench-pw\n' >"$dir/etc/ntpasswd"
  printf 'url=http://monitor.example/eventlog.html\nlogsize=1000\n[winpc]\nip=127.0.0.1\nport=%s\nperiod=60\n' \
    "$(cat "$work/$way.port")" >"$dir/etc/eventlog.conf"
  printf 'applicationlog=1\nsystemlog=1\nsecuritylog=0\nauditFailure=0\nauditSuccess=0\nerror=0\nwarning=1/100000000\ninformation=0\n' \
    >>"$dir/etc/eventlog.conf"
  if [ $way != plain ]; then
    "$source/scripts/make-certificates" --etc "$certs" settings winpc >"$dir/etc/eventlog-tls.conf"
  fi
done
# run WAY: one run of the check, its wall time in ms appended to WAY.times.
run() {
  local start status=0 out
  start=$(date +%s%N)
  out=$(cd "$work/check-$1/bin" && timeout 300 ./eventlog winpc) || status=$?
  [ "$status" = 1 ] || fail "$1: status $status: $out"
  echo $((($(date +%s%N) - start) / 1000000)) >>"$work/$1.times"
}
median() { sort -n "$work/$1.times" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# A first run of each, not counted: the agents' first read of the log and the check's first page.
for way in plain tls waiting; do run $way; done
rm -f "$work"/*.times
# The reply's size, from its header: a request as the check sends it to the agent in clear text, and the first
# block of the answer.
reply=$(/usr/bin/python3 - "$(cat "$work/plain.port")" <<'PY'
import socket, sys
text = ("id=11;key=bench-pw\n;per=60;app=1;sys=1;sec=0;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=0;eErr=0;"
        "wWarn=1;eWarn=100000000;wInf=0;eInf=0\n")
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120)
s.sendall(("nbytes=%d;%s" % (len(text) + 20, text)).encode())
head = s.recv(1000).decode("ascii", "replace")
print(int(head[len("nbytes="):head.index(";")]) - 20)
PY
) || fail "the reply's size"
for _ in $(seq "$runs"); do
  for way in plain tls waiting; do run $way; done
done
page=$(stat -c %s "$work/check-plain/share/eventlog.html")
p=$(median plain) t=$(median tls) w=$(median waiting)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "the long reply: $reply bytes ($events warnings), a page of $page bytes; $runs runs each, medians"
echo "clear text: $p ms ($(sort -n "$work/plain.times" | paste -sd ' '))"
echo "TLS, 64 blocks ahead (shipped): $t ms ($(sort -n "$work/tls.times" | paste -sd ' '))"
echo "TLS, each block waiting: $w ms ($(sort -n "$work/waiting.times" | paste -sd ' '))"
r=$(ratio "$t" "$p")
verdict=$(awk -v r="$r" 'BEGIN { print (r <= 1.1) ? "pass" : "miss" }')
echo "TLS / clear text: $r (limit 1.1, $verdict); TLS with each block waiting / clear text: $(ratio "$w" "$p")"
[ "$verdict" = pass ]
