#!/usr/bin/env bash
# Runs every fuzz harness for SECONDS on a copy of its seed corpus and fails on any crash, leak or
# sanitizer report. Configures BUILD_DIR with clang when it is not configured yet, and builds the
# harnesses. Prints one line per harness with its executions; FIGURES_FILE (optional) gets the same
# figures as "NAME RUNS SECONDS" lines.
#   fuzz/run.sh BUILD_DIR SECONDS [FIGURES_FILE]
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [FIGURES_FILE]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
figures=${3:-}

mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DEVENTLOG_FUZZ=ON -DEVENTLOG_WERROR=ON \
    >"$build/fuzz-configure.log" 2>&1 || { cat "$build/fuzz-configure.log" >&2; exit 1; }
fi
if ! cmake --build "$build" --target eventlog_fuzzers >"$build/fuzz-build.log" 2>&1; then
  tail -n 40 "$build/fuzz-build.log" >&2
  echo "building the harnesses failed" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
[ -n "$figures" ] && : >"$figures"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
# Harness, the largest input worth trying on it, and the seconds one input may take. The reply harness
# runs twice: on small inputs, for many executions, and as reply_huge on inputs of up to 1 MiB at once
# (no slow growth of the lengths tried), so that a renderer that slows down more than linearly on a long
# reply runs out of its time, or one that holds too much of it in memory fails its memory check.
for entry in config:4096:25 password:64:25 reply:4096:25 reply_huge:1048576:2 history:8192:25 receive:8192:25 record:65536:25 message:8192:25 request:8192:25 answer:4096:25 rules:70000:25; do
  name=${entry%%:*}
  harness=${name%_huge}
  rest=${entry#*:}
  max_len=${rest%%:*}
  timeout=${rest#*:}
  corpus="$work/corpus-$name"
  log="$work/$name.log"
  cp -r "$root/fuzz/corpus/$harness" "$corpus"
  extra=()
  if [ "$name" = reply_huge ]; then
    extra=(-len_control=0)
    # Replies of the largest size tried, in the shapes that cost most: one message of words, and fields
    # that are all characters to escape. Made here rather than kept in the corpus.
    head=$'cname=PC;stat=warning;src=S;id=1;type=1;cnt=1;msg='
    { printf '%s' "$head"; yes 'lorem ipsum dolor sit amet consectetur' | tr '\n' ' ' | head -c $((max_len - 100)); printf ';;'; } \
      >"$corpus/huge-words"
    { printf 'cname='; head -c $((max_len / 2 - 100)) /dev/zero | tr '\0' '&'; printf ';stat=error;msg=';
      head -c $((max_len / 2 - 100)) /dev/zero | tr '\0' '<'; printf ';;'; } >"$corpus/huge-escapes"
    # One value of long runs to escape between plain runs, the shape that once made the renderer's text
    # grow twice beyond its piece (found by this fuzzer).
    repeat() { head -c "$1" /dev/zero | tr '\0' "$2"; }
    { printf 'cname='; repeat 30335 '&'; printf 'msg='; repeat 77766 '&'; printf 'nbytes='
      repeat 15439 '&'; printf 'src='; repeat 37208 '&'; printf 'error'; repeat 130325 '<'
      yes 'lorem ipsum dolor sit amet consectetur' | tr '\n' ' ' | head -c 41327
      repeat 121839 '<'; printf 'xxxxxxxx'; repeat 76000 '<'; printf ';;'; } >"$corpus/huge-mixed"
  fi
  dict=()
  [ -f "$root/fuzz/$harness.dict" ] && dict=("-dict=$root/fuzz/$harness.dict")
  "$build/fuzz/${harness}_fuzz" "$corpus" "${dict[@]}" "${extra[@]}" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout="$timeout" -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$log" | tail -n 1)
  if [ $status -ne 0 ] || [ -z "$runs" ] ||
     grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|check failed:' "$log"; then
    echo "$name: FAILED (exit $status), inputs kept in $artifacts" >&2
    tail -n 40 "$log" >&2
    failed=1
    continue
  fi
  set -- $runs
  echo "$name: $1 runs in $2 s, corpus $(ls "$corpus" | wc -l) inputs"
  [ -n "$figures" ] && echo "$name $1 $2" >>"$figures"
done
exit $failed
