# shellcheck shell=bash
# Shared by the tests that run the Windows agent under Wine (sourced after ../shell_support.sh): the tools,
# a fresh Wine prefix per run in the test's work directory, the agent in the foreground, and the cleanup.
# A test calls require_wine, make_work NAME, sets `trap stop_wine EXIT`, then wine_prefix.

# require_wine: skips the test (77; fails with CI=true) unless Wine's 64-bit loader and the mingw-w64 tools
# are there; sets wine and wineserver to their paths.
require_wine() {
  wine=$(command -v wine64 || true)
  if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
  [ -n "$wine" ] || skip "wine64 is not installed (scripts/test installs it when run as root)"
  wineserver=$(command -v wineserver || true)
  if [ -z "$wineserver" ] && [ -x /usr/lib/wine/wineserver64 ]; then wineserver=/usr/lib/wine/wineserver64; fi
  [ -n "$wineserver" ] || skip "wineserver is not installed (scripts/test installs wine64 when run as root)"
  require_tools x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windmc x86_64-w64-mingw32-windres \
    x86_64-w64-mingw32-objdump
}

# wine_prefix: a new Wine prefix in $work/prefix, exported as WINEPREFIX with Wine's debug output off.
# The session that made the prefix is waited out: a service created while its service manager still runs
# is not found by the next command (tried with Wine 8).
wine_prefix() {
  export WINEPREFIX=$work/prefix WINEDEBUG=-all
  "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot: $(tail -n 20 "$work/wineboot.log")"
  "$wineserver" -w
}

# win_path PATH: the Unix PATH as Windows programs under Wine name it (drive Z: is the Unix root).
win_path() { printf 'Z:%s' "${1//\//\\}"; }

# stop_wine: the exit trap: ends every process of the prefix and its wineserver, then removes work.
stop_wine() {
  if [ -n "${WINEPREFIX:-}" ]; then "$wineserver" -k >/dev/null 2>&1 || true; fi
  stop_pids "${pids[@]}"
  remove_work "$work"
}

# start_wine_agent NAME DIR [OPTION...]: eventlog-agent.exe ($exe) in the foreground with the settings
# directory DIR on a free port (its port in $work/NAME.port, its output in $work/NAME.out), its process id
# added to pids. Fails unless it is listening within 60 s.
start_wine_agent() {
  local name=$1 dir=$2
  shift 2
  "$wine" "$exe" --foreground --config-dir "$(win_path "$dir")" --port 0 \
    --port-file "$(win_path "$work/$name.port")" "$@" >"$work/$name.out" 2>&1 </dev/null &
  local pid=$! state
  pids+=("$pid")
  wait_for 60 test -s "$work/$name.port" && return
  if kill -0 "$pid" 2>/dev/null; then state="still running"; else wait "$pid" && state=0 || state=$?; state="ended with status $state"; fi
  fail "agent $name did not start within 60 s ($state): $(cat "$work/$name.out")"
}

# run_wine_agent NAME DIR [OPTION...]: the same agent expected to end by itself (a refusal to start); its
# exit status in status, its output in $work/NAME.out.
run_wine_agent() {
  local name=$1 dir=$2
  shift 2
  status=0
  timeout 60 "$wine" "$exe" --foreground --config-dir "$(win_path "$dir")" --port 0 "$@" \
    >"$work/$name.out" 2>&1 </dev/null || status=$?
}

# agent_settings NAME [LINE...]: the agent's settings directory $work/NAME with agent.conf of the lines
# (CR LF, as Notepad writes them) and the password "right-pw", written by the agent ($exe) itself, readable
# by SYSTEM and Administrators only.
agent_settings() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  printf '%s\r\n' "$@" >"$dir/agent.conf"
  printf 'right-pw\n' | "$wine" "$exe" --write-password --config-dir "$(win_path "$dir")" >"$dir/write.out" 2>&1 ||
    fail "--write-password: $(cat "$dir/write.out")"
}

# write_check_settings FILE PORT LOGSIZE: the check's eventlog.conf watching computer "winpc" at
# 127.0.0.1:PORT, its Application and System logs (a new prefix has no Security log, which the agent
# reports as an error), errors and warnings from 1 and an error from 5.
write_check_settings() {
  cat >"$1" <<CONF
url=http://monitor.example/eventlog/eventlog.html
logsize=$3
[winpc]
ip=127.0.0.1
port=$2
period=60
applicationlog=1
systemlog=1
securitylog=0
auditFailure=1/5
auditSuccess=0
error=1/5
warning=1/5
information=0
CONF
}
