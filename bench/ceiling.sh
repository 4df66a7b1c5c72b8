#!/usr/bin/env bash
# The ceiling of one host: N warning runs of the check started at the same moment, one per computer of one
# installation, all rewriting the one page, against one stand-in agent. For each page size and N it reports
# the wall time, the time per run (wall time / N) and its ratio to one run alone over the same page, the
# median and 99th-percentile run time, how many runs kept their block and how many lost it to the 30 s
# bound on the page's lock, and checks the final page against the runs that kept theirs.
#
#   bench/ceiling.sh BUILD_DIR           N = 64 to 4096, doubling; previous pages of 256 KiB, 1 MiB, 10 MiB
#   bench/ceiling.sh --small BUILD_DIR   N = 64 to 256 on 256 KiB and 1 MiB pages (under a minute)
#
# COUNTS="64 128" and SIZES="256 1024" (KiB) pick other grids; KEEP=1 keeps every run's output; CHECK=PATH
# runs another build of the check (the one before a change, say) with this build's agent and launcher.
# One run alone is timed ALONE times (default 3) before each burst, over a page of the burst's size, so the
# yardstick shares the machine's state with the bursts; its median per size divides each burst's time per
# run. BURSTS=K runs each cell K times (default 1), one row each. The previous
# page is made at the chosen size and logsize is set to that size, so the whole history is carried and the
# page stays at its budget: each run reads, writes and syncs one page of that size. Each computer has its own
# section and period (its number), which the agent echoes in the computer's name, so every block on the page
# names the run that wrote it. The agent listens on 127.0.0.1 on an ephemeral port. Exits 1 when the page
# does not match the runs (a block twice, a block of a run that reported no block, a kept block missing
# while older blocks remain), 0 otherwise: the times are reported, never judged.
set -euo pipefail

small=0
if [ "${1:-}" = --small ]; then
  small=1
  shift
fi
[ $# = 1 ] || { echo "usage: bench/ceiling.sh [--small] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
check=${CHECK:-$build/eventlog}
agent=$build/eventlog-agent
launch=$build/bench/launch
make_data=$build/bench/make_bench_data
for tool in "$check" "$agent" "$launch" "$make_data"; do
  [ -x "$tool" ] || { echo "missing $tool: build with -DEVENTLOG_BENCH=ON" >&2; exit 2; }
done

if [ $small = 1 ]; then
  counts=${COUNTS:-64 128 256}
  sizes=${SIZES:-256 1024}
else
  counts=${COUNTS:-64 128 256 512 1024 2048 4096}
  sizes=${SIZES:-256 1024 10240}
fi
# A run waits at most 30 s for the lock; the launcher kills whatever still runs well after that.
bound=150

die() {
  echo "bench/ceiling.sh: $*" >&2
  exit 1
}
# shellcheck source=agent_support.sh
. "$(dirname "$0")/agent_support.sh"

# The agent holds one connection per run at once, and the checks and the launcher their own files.
most=0
for n in $counts; do [ "$n" -gt "$most" ] && most=$n; done
need=$((most + 256))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $need ]; then
  ulimit -n $need 2>/dev/null || die "cannot raise the open-file limit to $need (now $(ulimit -n))"
fi
# The agent listens with the largest backlog the system allows; connections beyond it wait for their
# SYN to be sent again, which shows in the run times.
somaxconn=$(cat /proc/sys/net/core/somaxconn 2>/dev/null || echo unknown)
if [ "$somaxconn" != unknown ] && [ "$somaxconn" -lt "$most" ]; then
  echo "note: net.core.somaxconn is $somaxconn, below $most runs at once: later connections wait for a retry"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-ceiling.XXXXXX")
agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

url=http://monitor.example/eventlog.html
link="more info <A HREF=\"$url\">here</A>"
lost_line="Error: cannot write ../share/eventlog.html: Resource temporarily unavailable"
# The sample's reply, its computer named by the run's period.
printf '%s' 'cname=PC-{per};stat=warning;src=Disk;id=11;type=2;cnt=3;msg=The disk C: is nearly full (92% used);src=Service Control Manager;id=7034;type=1;cnt=1;msg=The Print Spooler service terminated unexpectedly. It has done this 1 time(s).;;' >"$tmp/reply.txt"
echo benchpw >"$tmp/ntpasswd"

# make_root DIR N KIB PORT: an installation with N computers pc1..pcN, logsize KIB and a previous page of
# KIB KiB.
make_root() {
  local root=$1 n=$2 kib=$3 port=$4
  mkdir -p "$root/etc" "$root/share" "$root/run" "$root/out"
  {
    printf 'url=%s\nlogsize=%s\n' "$url" "$kib"
    awk -v n="$n" -v port="$port" 'BEGIN {
      for (i = 1; i <= n; i++)
        printf "[pc%d]\nip=127.0.0.1\nport=%d\nperiod=%d\napplicationlog=1\nsystemlog=1\nsecuritylog=1\n" \
               "auditFailure=0\nauditSuccess=0\nerror=1/5\nwarning=10/50\ninformation=0\n", i, port, i
    }'
  } >"$root/etc/eventlog.conf"
  cp "$tmp/ntpasswd" "$root/etc/ntpasswd"
  "$make_data" page $((kib * 1024)) "$root/share/eventlog.html"
}

# start_agent N: an agent for N connections at once; sets agent_pid and agent_port.
start_agent() {
  local port_file=$tmp/port
  rm -f "$port_file"
  "$agent" --port-file "$port_file" --reply "$tmp/reply.txt" --frame short --connections "$1" --timeout $bound \
    >/dev/null 2>>"$tmp/agent.log" &
  agent_pid=$!
  await_agent "$agent_pid" "$port_file"
}

# stop_agent: the agent ends by itself once every run has been served; it is ended after 10 s otherwise.
stop_agent() {
  for _ in $(seq 100); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}

mismatches=0
rows=()
notes=()
alone_runs=${ALONE:-3}
bursts=${BURSTS:-1}

# alone KIB: one warning run by itself over a KIB-KiB page; appends its time (ms, release to reaping, as a
# burst's wall time is) to $tmp/alone-KIB.
alone() {
  local kib=$1 root=$tmp/alone-root
  start_agent 1
  make_root "$root" 1 "$kib" "$agent_port"
  local launched=0
  (cd "$root/run" && "$launch" 1 $bound "$root/times" "$root/out" "$check" 'pc{}') || launched=$?
  stop_agent
  [ $launched = 0 ] || die "the run alone did not end within $bound s"
  local i start end status
  read -r i start end status <"$root/times"
  [ "$status" = 1 ] && [ "$(<"$root/out/1.out")" = "$link" ] && [ ! -s "$root/out/1.err" ] ||
    die "the run alone did not keep its block: exit status $status, $(head -c 300 "$root/out/1.out")"
  awk -v end="$end" 'BEGIN { printf "%.2f\n", end / 1000 }' >>"$tmp/alone-$kib"
  rm -rf "$root"
}

# median FILE: the median of the numbers in FILE, one a line.
median() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# cell N KIB: one burst of N runs over a KIB-KiB page, and its row.
cell() {
  local n=$1 kib=$2 root=$tmp/cell-$2-$1
  start_agent "$n"
  make_root "$root" "$n" "$kib" "$agent_port"
  local launched=0
  (cd "$root/run" && "$launch" "$n" $bound "$root/times" "$root/out" "$check" 'pc{}') || launched=$?
  stop_agent
  [ $launched -le 1 ] || die "the launcher failed"

  # Each run's outcome from its status lines and exit status: kept (the link line alone), lost (the link
  # line and the lock's error line), other (anything else, standard error or another status included).
  local i start end status out outcome
  while read -r i start end status; do
    out=$(<"$root/out/$i.out")
    if [ -s "$root/out/$i.err" ] || [ "$status" != 1 ]; then outcome=other
    elif [ "$out" = "$link" ]; then outcome=kept
    elif [ "$out" = "$link"$'\n'"$lost_line" ]; then outcome=lost
    else outcome=other
    fi
    echo "$i $outcome"
  done <"$root/times" >"$root/outcomes"
  # The page's blocks of this burst, newest first, by the number in their computer's name; and what is left
  # of the previous page's blocks.
  sed -n 's/^Computer:      PC-\([0-9]*\)$/\1/p' "$root/share/eventlog.html" >"$root/blocks"
  local old
  old=$(grep -c '^Computer:      BENCH-PC$' "$root/share/eventlog.html" || true)
  local page_kib=$(($(stat -c %s "$root/share/eventlog.html") / 1024))

  # Times, outcomes and blocks joined: one row, and the checks of the page against the runs.
  awk '{ print ($3 - $2) / 1000 }' "$root/times" | sort -n >"$root/durations"
  local row bad=0
  row=$(awk -v n="$n" -v kib="$kib" -v old="$old" -v page_kib="$page_kib" -v launched="$launched" '
    FILENAME ~ /durations$/ { sorted[++sorted_n] = $1; next }
    FILENAME ~ /times$/ { start[$1] = $2; end[$1] = $3; next }
    FILENAME ~ /outcomes$/ { outcome[$1] = $2; count[$2]++; next }
    { on_page++; seen[$1]++ }
    END {
      wall = 0; spread = 0
      for (i = 1; i <= n; i++) {
        if (end[i] > wall) wall = end[i]
        if (start[i] > spread) spread = start[i]
      }
      # The sorted run times give the median and the 99th percentile (nearest rank).
      for (i = 1; i <= n; i++) d[i] = sorted[i]
      median = n % 2 ? d[(n + 1) / 2] : (d[n / 2] + d[n / 2 + 1]) / 2
      r = int(0.99 * n); if (r < 0.99 * n) r++
      twice = 0; foreign = 0; missing = 0
      for (b in seen) { if (seen[b] > 1) twice++; if (outcome[b] != "kept") foreign++ }
      # Kept runs whose block is not on the page; the budget may have pushed out the oldest of them, but
      # only once no block of the previous page is left.
      earliest = -1
      for (b in seen) if (earliest < 0 || end[b] < earliest) earliest = end[b]
      later = 0
      for (i = 1; i <= n; i++) if (outcome[i] == "kept" && !(i in seen)) { missing++; if (end[i] > earliest) later++ }
      note = "all kept blocks on the page"
      bad = twice + foreign
      if (missing > 0 && old > 0) { bad++; note = missing " kept blocks missing" }
      else if (missing > 0) note = missing " kept blocks pushed out by the budget (" later " of their runs ended after a run whose block stayed)"
      if (twice) note = note "; " twice " blocks twice"
      if (foreign) note = note "; " foreign " blocks of runs that reported no block"
      if (launched) note = note "; runs killed at the launcher bound"
      printf "%s|%d|%.2f|%.2f|%.1f|%.1f|%.1f|%.1f|%d|%d|%d|%d|%d|%d|%s\n", kib, n, wall / 1e6, wall / 1e3 / n, median, d[r], d[n], spread / 1000,
             count["kept"] + 0, count["lost"] + 0, count["other"] + 0, on_page + 0, old, page_kib, note
      exit bad ? 1 : 0
    }' "$root/durations" "$root/times" "$root/outcomes" "$root/blocks") || bad=1
  [ $bad = 0 ] || mismatches=$((mismatches + 1))
  rows+=("$row")
  local other
  other=$(awk '$2 == "other" { print $1; exit }' "$root/outcomes")
  if [ -n "$other" ]; then
    notes+=("$kib KiB, N=$n: $(awk '$2 == "other"' "$root/outcomes" | wc -l) other outcome(s); run $other (exit status $(awk -v i="$other" '$1 == i { print $4 }' "$root/times")) printed: $(head -c 300 "$root/out/$other.out") $(head -c 300 "$root/out/$other.err")")
  fi
  IFS='|' read -r -a f <<<"$row"
  printf '%5s KiB  N=%-5s wall %6ss  per run %7s ms  median %8s ms  p99 %8s ms  kept %5s  lost %5s  other %3s  on page %5s\n' \
    "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "${f[4]}" "${f[5]}" "${f[8]}" "${f[9]}" "${f[10]}" "${f[11]}"
  # A burst with an unexpected outcome keeps its files for a look, and says where.
  if [ -n "$other" ] && [ -z "${KEEP:-}" ]; then
    local kept_dir
    kept_dir=$(cd "$tmp/.." && pwd)/eventlog-ceiling-odd-$kib-$n-$$-${#rows[@]}
    mv "$root" "$kept_dir"
    notes+=("  its files: $kept_dir")
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$root"
}

echo "ceiling: N warning runs at once against one page; $(nproc) cores; share/ on $(df -P "$tmp" | awk 'NR == 2 { print $1 }')"
for kib in $sizes; do
  for n in $counts; do
    for _ in $(seq "$bursts"); do
      for _ in $(seq "$alone_runs"); do alone "$kib"; done
      cell "$n" "$kib"
    done
  done
done

echo
for kib in $sizes; do
  [ -s "$tmp/alone-$kib" ] || continue
  echo "one run alone over $kib KiB: median $(median "$tmp/alone-$kib") ms of $(wc -l <"$tmp/alone-$kib") runs ($(sort -n "$tmp/alone-$kib" | head -n 1)-$(sort -n "$tmp/alone-$kib" | tail -n 1) ms)"
done
printf '| Page | N | Wall s | Per run ms | x alone | Median ms | p99 ms | Max ms | Start spread ms | Kept | Lost to the lock | Other | Blocks on page | Old blocks left | Page KiB | Page check |\n'
printf '|%s\n' '---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|'
for row in "${rows[@]}"; do
  IFS='|' read -r -a f <<<"$row"
  base=0
  [ -s "$tmp/alone-${f[0]}" ] && base=$(median "$tmp/alone-${f[0]}")
  times=$(awk -v per="${f[3]}" -v base="$base" 'BEGIN { if (base > 0) printf "%.2f", per / base; else print "-" }')
  printf '| %s KiB | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
    "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "$times" "${f[@]:4}"
done
for note in "${notes[@]+"${notes[@]}"}"; do echo "$note"; done
[ $mismatches = 0 ] || { echo "$mismatches burst(s) left a page that does not match their runs"; exit 1; }
