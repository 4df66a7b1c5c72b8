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

# require_tools TOOL...: the test is skipped unless every TOOL is on the PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/test installs it when run as root)"
  done
}

# make_work NAME: a fresh directory for the test's files in work (eventlog-NAME.XXXXXX in TMPDIR), open to
# the users the daemons run as.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-$1.XXXXXX")
  chmod 755 "$work"
}
# stop_all: the exit trap of a test whose processes are all in pids: stops them, then removes work.
stop_all() {
  stop_pids "${pids[@]}"
  remove_work "$work"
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
# its process id added to pids; its port is in $work/NAME.port. OPTIONS override the defaults. It leaves
# the package lock (descriptor 9) to the test.
start_agent() {
  local name=$1
  shift
  "$build/eventlog-agent" --port 0 --port-file "$work/$name.port" --connections 1000 --timeout 300 "$@" \
    >/dev/null 2>"$work/$name.err" 9>&- &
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

# private_apache NAME CONF [MODULE...]: a private Apache on an ephemeral port of 127.0.0.1, run as www-data
# like Debian's, with Debian's usual modules (and MODULE... from /etc/apache2/mods-available), every
# directory denied unless granted, then CONF (a file: the site's own directives). Its files are in
# $work/apache-NAME, its document root is htdocs/ there; its process id is added to pids and its port left
# in apache_port.
private_apache() {
  local name=$1 conf=$2 dir=$work/apache-$1 m port attempt
  shift 2
  mkdir -p "$dir/htdocs"
  for attempt in 1 2 3 4 5; do
    port=$(loopback_port)
    {
      printf 'ServerRoot /etc/apache2\nServerName 127.0.0.1\nListen 127.0.0.1:%s\n' "$port"
      printf 'DefaultRuntimeDir %s\nPidFile %s/httpd.pid\nErrorLog %s/error.log\nLogLevel warn\n' "$dir" "$dir" "$dir"
      printf 'Define APACHE_LOG_DIR %s\nUser www-data\nGroup www-data\n' "$dir"
      for m in mpm_prefork access_compat alias auth_basic auth_digest authn_core authn_file authz_core \
        authz_groupfile authz_host authz_user autoindex cgi deflate dir env filter mime negotiation setenvif "$@"; do
        printf 'Include /etc/apache2/mods-available/%s.load\n' "$m"
        [ ! -f "/etc/apache2/mods-available/$m.conf" ] || printf 'Include /etc/apache2/mods-available/%s.conf\n' "$m"
      done
      printf 'LogFormat "%%v:%%p %%h %%l %%u %%t \\"%%r\\" %%>s %%O" vhost_combined\n'
      printf 'CustomLog %s/access.log vhost_combined\n' "$dir"
      printf '<Directory />\n  Options FollowSymLinks\n  AllowOverride None\n  Require all denied\n</Directory>\n'
      printf 'DocumentRoot %s/htdocs\n<Directory %s/htdocs>\n  Require all granted\n</Directory>\n' "$dir" "$dir"
      printf 'Include %s\n' "$conf"
    } >"$dir/httpd.conf"
    apache2 -t -f "$dir/httpd.conf" >"$dir/syntax.log" 2>&1 || fail "apache2 -t: $(cat "$dir/syntax.log")"
    rm -f "$dir/httpd.pid"
    # A session of its own: on shutdown Apache signals its whole process group, which would be this script's.
    setsid apache2 -f "$dir/httpd.conf" -DFOREGROUND >"$dir/stdout.log" 2>&1 9>&- &
    pids+=($!)
    if wait_for 20 curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
      apache_port=$port
      return 0
    fi
    # Another program took the port in the meantime: try another one.
    kill -TERM "${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
  done
  fail "Apache $name did not start: $(tail -n 20 "$dir/error.log" "$dir/stdout.log" 2>/dev/null)"
}

# nagios_main_cfg DIR: the lines of a Nagios 4 main configuration that keeps its files in DIR, runs as user
# and group, runs only the checks forced through its command file DIR/nagios.cmd, sends nothing and never
# looks for updates. The test adds its cfg_file lines and any settings of its own.
nagios_main_cfg() {
  cat <<EOF
log_file=$1/nagios.log
object_cache_file=$1/objects.cache
precached_object_file=$1/objects.precache
status_file=$1/status.dat
status_update_interval=1
temp_file=$1/nagios.tmp
temp_path=$1
lock_file=$1/nagios.lock
check_result_path=$1/checkresults
query_socket=$1/nagios.qh
command_file=$1/nagios.cmd
check_external_commands=1
nagios_user=$user
nagios_group=$group
retain_state_information=0
check_for_updates=0
bare_update_check=1
use_syslog=0
enable_notifications=0
enable_event_handlers=0
process_performance_data=0
execute_host_checks=0
execute_service_checks=0
EOF
}
# nagios_stock_cfg DIR: Debian's /etc/nagios4/nagios.cfg as shipped, its object files and directories
# among it, with its conf.d replaced by DIR/conf.d (the admin's objects) and its state, logs and command
# file in DIR as nagios_main_cfg keeps them.
nagios_stock_cfg() {
  local stock=/etc/nagios4/nagios.cfg keys
  grep -qx 'cfg_dir=/etc/nagios4/conf.d' "$stock" || fail "$stock does not read /etc/nagios4/conf.d"
  keys=$(nagios_main_cfg "$1" | sed 's/=.*//' | paste -sd '|')
  grep -vE "^($keys|log_archive_path|state_retention_file|debug_file)=" "$stock" |
    sed "s#^cfg_dir=/etc/nagios4/conf.d\$#cfg_dir=$1/conf.d#"
  printf 'log_archive_path=%s\nstate_retention_file=%s/retention.dat\ndebug_file=%s/nagios.debug\n' "$1" "$1" "$1"
  nagios_main_cfg "$1"
}
# start_nagios DIR: Nagios 4 from DIR/nagios.cfg verified, then started in the foreground as the unprivileged
# user with its process id added to pids; returns once its command file and status file are there.
start_nagios() {
  mkdir -p "$1/checkresults"
  chown -R "$user:$group" "$1"
  "${as_user[@]}" nagios4 -v "$1/nagios.cfg" >"$1/verify.log" 2>&1 ||
    fail "nagios4 -v: $(grep -E 'Error|Warning' "$1/verify.log" | tail -n 20 || tail -n 20 "$1/verify.log")"
  "${as_user[@]}" nagios4 "$1/nagios.cfg" >"$1/stdout.log" 2>&1 9>&- &
  pids+=($!)
  wait_for 30 test -p "$1/nagios.cmd" || fail "Nagios did not open its command file: $(tail -n 20 "$1/stdout.log")"
  wait_for 30 test -s "$1/status.dat" || fail "Nagios wrote no status file"
}
