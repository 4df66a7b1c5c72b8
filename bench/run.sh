#!/usr/bin/env bash
# Whole-run benchmark of the check: each run of `eventlog` is timed side by side with a yardstick
# command, the two alternating, and the medians are compared with the performance targets.
#
#   bench/run.sh BUILD_DIR           full sizes (100 MB page, 10 MB replies); exits 1 on a miss
#   bench/run.sh --small BUILD_DIR   small sizes, to keep the script working in CI; only reports
#
# BUILD_DIR is a build with -DEVENTLOG_BENCH=ON. RUNS (at least 5; default 9, 5 with --small) sets the
# timed runs per command;
# TARGETS (default "1 2 3 4 5 6 7") picks the targets to run (6 is one host's ceiling, bench/ceiling.sh, which
# reports its figures and judges only the final page; 7 is TLS against clear text); KEEP=1 keeps the data and every run's figures
# (NAME.t in microseconds, NAME.m in KiB); CHECK=PATH times another build of the check against the same
# yardsticks (e.g. the one before a change).
# Everything is generated in a temporary directory (TMPDIR) and removed afterwards; the stand-in agent
# listens on 127.0.0.1 on an ephemeral port.
set -euo pipefail

small=0
if [ "${1:-}" = --small ]; then
  small=1
  shift
fi
[ $# = 1 ] || { echo "usage: bench/run.sh [--small] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${RUNS:-$((small ? 5 : 9))}
targets=${TARGETS:-1 2 3 4 5 6 7}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=agent_support.sh
. "$here/agent_support.sh"
[ "$runs" -ge 5 ] || runs=5
small_runs=$((runs * 4))  # a small run lasts about a millisecond: more samples for a steady median
render_runs=$((runs * 3)) # the rendering figure is a small difference of two long, noisy times

check=${CHECK:-$build/eventlog}
agent=$build/eventlog-agent
client=$build/bench/minimal_client
measure=$build/bench/measure
make_data=$build/bench/make_bench_data
for tool in "$check" "$agent" "$client" "$measure" "$make_data"; do
  [ -x "$tool" ] || { echo "missing $tool: build with -DEVENTLOG_BENCH=ON" >&2; exit 2; }
done

if [ $small = 1 ]; then
  page_bytes=2000000
  reply_bytes=200000
else
  page_bytes=100000000
  reply_bytes=10000000
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-bench.XXXXXX")
agents=()
cleanup() {
  stop_agents
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

die() {
  echo "bench/run.sh: $*" >&2
  exit 1
}

# The request the check sends for the settings below; the minimal client sends the same bytes.
password=benchpw
request=$'id=11;key='$password$'\n;per=60;app=1;sys=1;sec=1;wAudF=0;eAudF=0;wAudS=0;eAudS=0;wErr=1;eErr=5;wWarn=10;eWarn=50;wInf=0;eInf=0\n'

# make_root NAME PORT LOGSIZE: a root with etc/, share/ and the working directory run/.
make_root() {
  local root=$tmp/$1
  mkdir -p "$root/etc" "$root/share" "$root/run"
  cat >"$root/etc/eventlog.conf" <<EOF
url=http://monitor.example/eventlog.html
logsize=$3
[bench]
ip=127.0.0.1
port=$2
period=60
applicationlog=1
systemlog=1
securitylog=1
auditFailure=0
auditSuccess=0
error=1/5
warning=10/50
information=0
EOF
  printf '%s\n' "$password" >"$root/etc/ntpasswd"
}

# start_agent REPLY FRAMING [OPTION...]: starts a stand-in agent; sets agent_pid and agent_port.
started=0
start_agent() {
  started=$((started + 1))
  local port_file=$tmp/port.$started
  "$agent" --port-file "$port_file" --reply "$1" --frame "$2" --connections 100000 --timeout 600 "${@:3}" \
    >/dev/null 2>>"$tmp/agent.log" &
  agent_pid=$!
  agents+=("$agent_pid")
  await_agent "$agent_pid" "$port_file"
}

# stop_agents: ends the agents started so far.
stop_agents() {
  for pid in "${agents[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${agents[@]}"; do wait "$pid" 2>/dev/null || true; done
  agents=()
}

# sample NAME DIR STATUS CMD...: runs the commands in DIR under `measure` and appends the time (µs) to
# NAME.t and the peak resident memory (KiB) to NAME.m; the exit status must be STATUS.
sample() {
  local name=$1 dir=$2 want=$3
  shift 3
  (cd "$dir" && "$measure" "$tmp/result" "$@" >"$tmp/out" 2>&1) || die "$name: measure failed"
  local us rss status
  read -r us rss status <"$tmp/result"
  [ "$status" = "$want" ] || die "$name: exit status $status, expected $want; output: $(head -c 500 "$tmp/out")"
  if grep -q '^Error' "$tmp/out"; then die "$name: $(cat "$tmp/out")"; fi
  echo "$us" >>"$tmp/$name.t"
  echo "$rss" >>"$tmp/$name.m"
}

# alternate N COMMAND_A COMMAND_B: one warm-up run of each, then N runs of each, alternating. A command
# is a function name, with its arguments after it in the same word.
alternate() {
  local n=$1 a=$2 b=$3
  $a warmup
  $b warmup
  for _ in $(seq "$n"); do
    $a
    $b
  done
}

# check_run NAME STATUS: one timed run of the check in the root NAME, which must exit with STATUS.
check_run() { sample "$1" "$tmp/$1/run" "$2" "$check" bench; }

# median NAME: the median time of NAME in milliseconds (warm-up runs left out).
median() {
  tail -n +2 "$tmp/$1.t" | sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m / 1000 }'
}

# median_difference A B: the median of A's times minus B's, run by run, in milliseconds.
median_difference() {
  paste "$tmp/$1.t" "$tmp/$2.t" | tail -n +2 | awk '{ print $1 - $2 }' | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m / 1000 }'
}

# peak_rss NAME DIR CMD...: the check's peak resident memory in KiB, by /usr/bin/time where present,
# else the largest figure `measure` saw in the timed runs of NAME.
peak_rss() {
  local name=$1 dir=$2
  shift 2
  if [ -x /usr/bin/time ]; then
    (cd "$dir" && timeout 300 /usr/bin/time -f %M -o "$tmp/rss" "$@" >/dev/null 2>&1) || true
    tail -n 1 "$tmp/rss"
  else
    sort -n "$tmp/$name.m" | tail -n 1
  fi
}

misses=0
rows=()
# report TARGET FIGURE LIMIT COMPARISON DETAIL: COMPARISON is "<" or "<="; adds a row and counts a miss.
report() {
  local result
  [ -n "$2" ] || die "$1: no figure"
  result=$(awk -v f="$2" -v l="$3" -v c="$4" 'BEGIN { print ((c == "<" ? f < l : f <= l) ? "pass" : "miss") }')
  [ "$result" = pass ] || misses=$((misses + 1))
  rows+=("$(printf '%-44s %10s %10s   %-4s  %s' "$1" "$2" "$4 $3" "$result" "$5")")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) exit 1; printf "%.2f", a / b }' || die "no time for a ratio"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "generating data in $tmp (page $page_bytes bytes, replies $reply_bytes bytes)"
"$make_data" reply 300 warning "$tmp/small-warning.txt"
"$make_data" reply 300 ok "$tmp/small-ok.txt"
"$make_data" reply "$reply_bytes" ok "$tmp/long-ok.txt"
"$make_data" reply $((reply_bytes / 2)) ok "$tmp/half-ok.txt"
"$make_data" reply "$reply_bytes" warning "$tmp/long-warning.txt"
"$make_data" reply $((reply_bytes / 2)) warning "$tmp/half-warning.txt"
echo "records in the long reply: $(grep -o ';src=' "$tmp/long-ok.txt" | wc -l)"

# The minimal client must send what the check sends: both requests are recorded once and compared.
start_agent "$tmp/small-ok.txt" short --record "$tmp/request"
make_root verify "$agent_port" 0
(cd "$tmp/verify/run" && timeout 60 "$check" bench >/dev/null) || die "the check failed against the agent"
timeout 60 "$client" "$agent_port" "$request" || die "the minimal client failed against the agent"
cmp -s "$tmp/request.1" "$tmp/request.2" || die "the minimal client's request differs from the check's"
stop_agents

# 4. Page history: a warning run with a small reply over a previous page of page_bytes, against cp of
#    the page in the same directory and an fsync of the copy.
target_4() {
  echo "4. page history"
  start_agent "$tmp/small-warning.txt" short
  make_root history "$agent_port" 102400
  "$make_data" page "$page_bytes" "$tmp/history/share/eventlog.html"
  history_check() { sample history_check "$tmp/history/run" 1 "$check" bench; }
  history_cp() { sample history_cp "$tmp/history/share" 0 cp eventlog.html copy --then sync copy; }
  alternate "$runs" history_check history_cp
  size=$(stat -c %s "$tmp/history/share/eventlog.html")
  [ "$size" -gt "$page_bytes" ] || die "the history was not carried over: the page holds $size bytes"
  rss=$(peak_rss history_check "$tmp/history/run" "$check" bench)
  rm -f "$tmp/history/share/copy"
  stop_agents
  c=$(median history_check) r=$(median history_cp)
  report "4 page history: time / (cp + fsync)" "$(ratio "$c" "$r")" 1.3 "<=" "check $c ms, cp + fsync $r ms"
  report "4 page history: peak RSS (MiB)" "$(mib "$rss")" 16 "<" "$rss KiB"
}

# 3. Long reply: ok verdict, 1000-byte blocks with acknowledgements, against the minimal client.
target_3() {
  echo "3. long reply"
  start_agent "$tmp/long-ok.txt" long --block 1000
  make_root long "$agent_port" 0
  long_check() { sample long_check "$tmp/long/run" 0 "$check" bench; }
  long_client() { sample long_client "$tmp/long/run" 0 "$client" "$agent_port" "$request"; }
  alternate "$runs" long_check long_client
  rss=$(peak_rss long_check "$tmp/long/run" "$check" bench)
  stop_agents
  c=$(median long_check) r=$(median long_client)
  report "3 long reply: time / minimal client" "$(ratio "$c" "$r")" 1.05 "<=" "check $c ms, client $r ms"
  limit=$(mib $((2 * reply_bytes / 1024 + 8192)))
  report "3 long reply: peak RSS (MiB)" "$(mib "$rss")" "$limit" "<=" "$rss KiB; limit twice the reply + 8 MiB"
}

# 2. Rendering: warning verdict, logsize=0; the time beyond the transfer against writing the reply's
#    bytes to a file with an fsync.
target_2() {
  echo "2. rendering"
  start_agent "$tmp/long-warning.txt" long --block 1000
  make_root render "$agent_port" 0
  render_check() { sample render_check "$tmp/render/run" 1 "$check" bench; }
  render_client() { sample render_client "$tmp/render/run" 0 "$client" "$agent_port" "$request"; }
  # The yardstick writes and syncs the bytes of the page the check writes, taken from its first run.
  render_write() {
    sample render_write "$tmp/render/share" 0 dd if="$tmp/render-page.html" of=written bs=1M conv=fsync status=none
  }
  render_check warmup
  cp "$tmp/render/share/eventlog.html" "$tmp/render-page.html"
  render_client warmup
  render_write warmup
  for _ in $(seq "$render_runs"); do
    render_check
    render_client
    render_write
  done
  stop_agents
  c=$(median render_check) r=$(median render_client) w=$(median render_write)
  # The time beyond the transfer is a small difference of two long times: it is taken run by run, each
  # check against the client run beside it, so that the machine's drift cancels, and its median used.
  beyond=$(median_difference render_check render_client)
  report "2 rendering: (time - client) / (write + fsync)" "$(ratio "$beyond" "$w")" 1.8 "<=" \
    "check $c ms, client $r ms, difference $beyond ms, write + fsync of the $(stat -c %s "$tmp/render-page.html")-byte page $w ms"
}

# 1. A small ok run, start to exit, against the minimal client.
target_1() {
  echo "1. small run"
  start_agent "$tmp/small-ok.txt" short
  make_root small "$agent_port" 0
  small_check() { sample small_check "$tmp/small/run" 0 "$check" bench; }
  small_client() { sample small_client "$tmp/small/run" 0 "$client" "$agent_port" "$request"; }
  alternate "$small_runs" small_check small_client
  stop_agents
  c=$(median small_check) r=$(median small_client)
  report "1 small ok run: time / minimal client" "$(ratio "$c" "$r")" 1.3 "<=" "check $c ms, client $r ms"
}

# One growth figure of the reply: the check against the half-size and the full-size reply, alternating;
# with "rss" also the peak memory of the full-size run, which must stay within twice the reply + 8 MiB.
#   reply_growth NAME HALF_REPLY FULL_REPLY EXIT_STATUS LABEL [rss]
reply_growth() {
  local name=$1 half=$2 full=$3 status=$4 label=$5 memory=${6:-}
  start_agent "$half" long --block 1000
  make_root "half_$name" "$agent_port" 0
  start_agent "$full" long --block 1000
  make_root "full_$name" "$agent_port" 0
  alternate "$runs" "check_run half_$name $status" "check_run full_$name $status"
  [ -n "$memory" ] && rss=$(peak_rss "full_$name" "$tmp/full_$name/run" "$check" bench)
  stop_agents
  h=$(median "half_$name") f=$(median "full_$name")
  report "5 growth: $label, twice the size" "$(ratio "$f" "$h")" 2.3 "<=" "$h ms -> $f ms"
  [ -z "$memory" ] || report "5 $label: peak RSS (MiB)" "$(mib "$rss")" "$(mib $((2 * reply_bytes / 1024 + 8192)))" "<=" \
    "$rss KiB; limit twice the reply + 8 MiB"
}

# 5. Growth: the same runs at half the size, alternating with the full size.
target_5() {
  echo "5. growth"
  reply_growth long "$tmp/half-ok.txt" "$tmp/long-ok.txt" 0 "long reply"
  reply_growth render "$tmp/half-warning.txt" "$tmp/long-warning.txt" 1 "rendered reply"

  # The shapes an attacker would send: each grows linearly and stays within twice the reply + 8 MiB.
  local shape
  for shape in $("$make_data" shapes); do
    "$make_data" shape "$shape" $((reply_bytes / 2)) "$tmp/half-$shape.txt"
    "$make_data" shape "$shape" "$reply_bytes" "$tmp/full-$shape.txt"
    reply_growth "$shape" "$tmp/half-$shape.txt" "$tmp/full-$shape.txt" 1 "reply shape $shape" rss
  done

  # A previous page without any "*": the pass over its head ends at the budget, whatever the page's size.
  start_agent "$tmp/small-warning.txt" short
  make_root half_starless "$agent_port" 100
  make_root full_starless "$agent_port" 100
  starless() {  # the page is replaced by each run: made anew before every one
    rm -f "$tmp/$1/share/eventlog.html"
    truncate -s "$2" "$tmp/$1/share/eventlog.html"
    sample "$1" "$tmp/$1/run" 1 "$check" bench
  }
  alternate "$runs" "starless half_starless $((page_bytes / 2))" "starless full_starless $page_bytes"
  stop_agents
  h=$(median half_starless) f=$(median full_starless)
  report "5 growth: page without \"*\", twice the size" "$(ratio "$f" "$h")" 2.3 "<=" "$h ms -> $f ms"

  start_agent "$tmp/small-warning.txt" short
  make_root half_page "$agent_port" 102400
  "$make_data" page $((page_bytes / 2)) "$tmp/half_page/share/eventlog.html"
  half_page() { sample half_page "$tmp/half_page/run" 1 "$check" bench; }
  make_root full_page "$agent_port" 102400
  "$make_data" page "$page_bytes" "$tmp/full_page/share/eventlog.html"
  full_page() { sample full_page "$tmp/full_page/run" 1 "$check" bench; }
  alternate "$runs" half_page full_page
  stop_agents
  h=$(median half_page) f=$(median full_page)
  report "5 growth: page history, twice the size" "$(ratio "$f" "$h")" 2.3 "<=" "$h ms -> $f ms"
}

# start_tls_agent NAME REPLY plain|tls [OPTION...]: starts the stand-in agent with long framing (in clear
# text, or over TLS with the certificates in $tmp/certs) with the options, and makes the root NAME for it,
# set for TLS with "tls"; sets agent_port.
start_tls_agent() {
  local name=$1 reply=$2 mode=$3 tls=()
  shift 3
  started=$((started + 1))
  local port_file=$tmp/port.$started
  [ "$mode" != tls ] || tls=(--cert "$tmp/certs/tls/bench/agent.pem" --key "$tmp/certs/tls/bench/agent.key"
    --ca "$tmp/certs/tls/ca.pem")
  "$agent" --port-file "$port_file" --reply "$reply" --frame long --connections 100000 --timeout 600 "${tls[@]}" "$@" \
    >/dev/null 2>>"$tmp/agent.log" &
  agent_pid=$!
  agents+=("$agent_pid")
  await_agent "$agent_pid" "$port_file"
  make_root "$name" "$agent_port" 0
  [ "$mode" != tls ] || "$here/../scripts/make-certificates" --etc "$tmp/certs" settings bench >"$tmp/$name/etc/eventlog-tls.conf"
}

# socket_calls ROOT: the reads and writes the check makes on its socket in one run in ROOT, as strace counts
# them (recvfrom and sendto in clear text, read and write over TLS): the socket is descriptor 3 in both.
socket_calls() {
  (cd "$tmp/$1/run" && strace -f -qq -o "$tmp/$1.strace" -e trace=read,write,recvfrom,sendto "$check" bench >/dev/null) ||
    die "$1: the traced run failed"
  awk '/^[0-9]+ +(read|write|recvfrom|sendto)\(3,/ { n++ } END { print n + 0 }' "$tmp/$1.strace"
}

# 7. TLS against clear text: the same runs alternating against one program that answers both ways (the
#    stand-in agent, long framing, in clear text or over TLS): a small ok run, one handshake; the long
#    reply, 10 MB in blocks of 1000 bytes, each waiting for the check's acknowledgement, so each block and
#    each acknowledgement is one TLS record; and the long reply from an agent that sends the blocks without
#    waiting for the acknowledgements, in records of TLS's largest size, against the clear text as it is.
#    Reported besides: the small run over TLS with an empty OpenSSL configuration instead of the system's.
target_7() {
  echo "7. TLS against clear text"
  "$here/../scripts/make-certificates" --etc "$tmp/certs" ca >/dev/null
  "$here/../scripts/make-certificates" --etc "$tmp/certs" --check-name bench-check computer bench --ip 127.0.0.1 >/dev/null
  start_tls_agent plain_small "$tmp/small-ok.txt" plain
  start_tls_agent tls_small "$tmp/small-ok.txt" tls
  start_tls_agent plain_long "$tmp/long-ok.txt" plain
  start_tls_agent tls_long "$tmp/long-ok.txt" tls
  start_tls_agent tls_stream "$tmp/long-ok.txt" tls --no-wait
  # The same root over TLS with OpenSSL's own defaults: an empty configuration in place of the system's.
  tls_small_defaults() { OPENSSL_CONF=/dev/null sample tls_small_defaults "$tmp/tls_small/run" 0 "$check" bench; }
  plain_long_beside() { sample plain_long_beside "$tmp/plain_long/run" 0 "$check" bench; }
  alternate "$small_runs" "check_run plain_small 0" "check_run tls_small 0"
  alternate "$small_runs" "check_run plain_small 0" tls_small_defaults
  alternate "$runs" "check_run plain_long 0" "check_run tls_long 0"
  alternate "$runs" plain_long_beside "check_run tls_stream 0"
  local calls_plain=n/a calls_tls=n/a
  if command -v strace >/dev/null; then
    calls_plain=$(socket_calls plain_long)
    calls_tls=$(socket_calls tls_long)
  fi
  rss=$(peak_rss tls_long "$tmp/tls_long/run" "$check" bench)
  stop_agents
  local blocks=$(((reply_bytes + 999) / 1000))
  p=$(median plain_small) t=$(median tls_small) d=$(median tls_small_defaults)
  report "7 TLS small ok run: time / clear text" "$(ratio "$t" "$p")" 1.5 "<=" \
    "TLS $t ms, clear text $p ms; over TLS with OpenSSL's defaults for the system's policy $d ms"
  p=$(median plain_long) t=$(median tls_long)
  report "7 TLS long reply: time / clear text" "$(ratio "$t" "$p")" 1.1 "<=" \
    "TLS $t ms, clear text $p ms; socket calls of one run: $calls_tls over TLS, $calls_plain in clear text, for about $blocks blocks"
  p=$(median plain_long_beside) t=$(median tls_stream)
  report "7 TLS long reply, the agent not waiting: / clear text" "$(ratio "$t" "$p")" 1.1 "<=" \
    "TLS, the blocks sent without waiting for their acknowledgements, $t ms; clear text as it is $p ms"
  report "7 TLS long reply: peak RSS (MiB)" "$(mib "$rss")" "$(mib $((2 * reply_bytes / 1024 + 8192)))" "<=" \
    "$rss KiB; limit twice the reply + 8 MiB"
}

# 6. The ceiling of one host: many warning runs at once against one page (its own table).
target_6() {
  echo "6. ceiling of one host"
  local mode=()
  [ $small = 0 ] || mode=(--small)
  CHECK=$check bash "$here/ceiling.sh" "${mode[@]}" "$build" || die "the ceiling's page does not match its runs"
}

for target in $targets; do
  case $target in
    [1-7]) "target_$target" ;;
    *) die "no target $target" ;;
  esac
done

echo
printf '%-44s %10s %10s   %-4s  %s\n' target figure limit "" "medians of $runs runs ($render_runs for target 2, $small_runs for target 1)"
printf '%s\n' "${rows[@]}"
if [ $small = 1 ]; then
  echo "small sizes: reported only; the targets are judged on the full sizes"
  exit 0
fi
[ $misses = 0 ] || { echo "$misses target(s) missed"; exit 1; }
