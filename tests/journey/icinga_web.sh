#!/usr/bin/env bash
# The admin's journey through Icinga 2 and Icinga Web 2: with the package installed, the password and a
# computer's section written and the stand-in agent running (its verdict: warning), Debian's Icinga 2
# checks the computer through the package's definitions and the admin's two objects, writing to a private
# MariaDB over the IDO; Debian's Icinga Web 2 shows it, served by a private Apache that also carries the
# package's page configuration. A second computer's newer warnings are put above the computer's block.
# Headless Chromium opens the service's detail view and follows, as a person clicks, the link in the status
# line to the event page and the service's notes link to the computer's view, and the second computer's
# host's notes link to its view; headless Firefox ESR loads the notes link's landing once.
#
# Sourced by the journey driver, which calls icinga_web_journey with
#   ICINGA_WEB_WORK   an empty directory for the servers' files
#   EVENTLOG_COMPUTER the computer's section name, used as the host's name
#   SCREENSHOT_DIR    where the screenshots are kept
#   EVENTLOG_CNAME    (optional) the computer's name the agent reports, shown on the page; default
#                     EVENTLOG_COMPUTER, compared without regard to case
#   ICINGA_WEB_OBJECTS (optional) the admin's objects for the computer, its Host (on the template
#                     generic-host) and its Service "eventlog"; default: the same two objects made here
#   EVENTLOG_OTHER_SECTION, EVENTLOG_OTHER_CNAME, EVENTLOG_OTHER_HOST, EVENTLOG_OTHER_RUNS
#                     a second computer: its section, the name its agent reports, the host that monitors
#                     it (naming the computer in its custom variable), and how many of its runs (warnings)
#                     are put on the page above the computer's block before the browser looks
#   ICINGA_WEB_CHECK_DIR    the installed check's directory, for those runs (/usr/lib/eventlog/bin)
# Where the installed package's files are can be overridden (the standalone run below does):
#   ICINGA_WEB_DEFINITIONS  Icinga 2 definitions to include instead of <plugins-contrib>
#   ICINGA_WEB_PAGE_CONF    Apache configuration of the page (/etc/apache2/conf-enabled/eventlog.conf)
#   ICINGA_WEB_SETTINGS     the check's settings, read for url= (/etc/eventlog/eventlog.conf)
# It returns non-zero after a "FAIL: ..." line; every server it started is stopped on every way out.
# icinga_web_missing names the packages it needs that are not installed, for the driver's skip.
#
# Standalone, for work on this file without installing the package:
#   bash tests/journey/icinga_web.sh --standalone [BUILD_DIR]
# installs the build into a temporary prefix and lays out there what the driver lays out system-wide.

icinga_web_file=$(realpath "${BASH_SOURCE[0]}")
# Prints what of Debian's the journey needs and this machine lacks, one per line; nothing when all is there.
icinga_web_missing() {
  local c
  for c in mariadbd mariadb-install-db mariadb icinga2 apache2 chromium chromedriver curl setsid; do
    command -v "$c" >/dev/null || echo "$c"
  done
  [ -f /usr/lib/apache2/modules/libphp8.2.so ] || echo libapache2-mod-php
  [ -f /usr/share/icinga2-ido-mysql/schema/mysql.sql ] || echo icinga2-ido-mysql
  [ -f /etc/apache2/conf-available/icingaweb2.conf ] || echo icingaweb2
  [ -d /usr/share/icingaweb2/modules/monitoring ] || echo icingaweb2-module-monitoring
  /usr/bin/python3 -c 'import selenium' 2>/dev/null || echo python3-selenium
}
# The journey runs in a shell of its own: its traps and options leave the driver's alone, and a failing
# step ends it even where the driver calls it as a condition (where errexit would be ignored).
icinga_web_journey() {
  env ICINGA_WEB_WORK="${ICINGA_WEB_WORK:-}" EVENTLOG_COMPUTER="${EVENTLOG_COMPUTER:-}" \
    SCREENSHOT_DIR="${SCREENSHOT_DIR:-}" EVENTLOG_CNAME="${EVENTLOG_CNAME:-}" \
    ICINGA_WEB_DEFINITIONS="${ICINGA_WEB_DEFINITIONS:-}" ICINGA_WEB_PAGE_CONF="${ICINGA_WEB_PAGE_CONF:-}" \
    ICINGA_WEB_OBJECTS="${ICINGA_WEB_OBJECTS:-}" \
    ICINGA_WEB_SETTINGS="${ICINGA_WEB_SETTINGS:-}" EVENTLOG_OTHER_SECTION="${EVENTLOG_OTHER_SECTION:-}" \
    EVENTLOG_OTHER_CNAME="${EVENTLOG_OTHER_CNAME:-}" EVENTLOG_OTHER_HOST="${EVENTLOG_OTHER_HOST:-}" \
    EVENTLOG_OTHER_RUNS="${EVENTLOG_OTHER_RUNS:-}" ICINGA_WEB_CHECK_DIR="${ICINGA_WEB_CHECK_DIR:-}" \
    bash "$icinga_web_file" --run
}

icinga_web_run() {
  set -euo pipefail
  # shellcheck source=../shell_support.sh
  . "$(dirname "$icinga_web_file")/../shell_support.sh"
  # shellcheck source=../package_support.sh
  . "$(dirname "$icinga_web_file")/../package_support.sh"
  [ -n "$ICINGA_WEB_WORK" ] && [ -n "$EVENTLOG_COMPUTER" ] && [ -n "$SCREENSHOT_DIR" ] &&
    [ -n "$EVENTLOG_OTHER_SECTION" ] && [ -n "$EVENTLOG_OTHER_CNAME" ] && [ -n "$EVENTLOG_OTHER_HOST" ] &&
    [ -n "$EVENTLOG_OTHER_RUNS" ] ||
    fail "ICINGA_WEB_WORK, EVENTLOG_COMPUTER, SCREENSHOT_DIR and EVENTLOG_OTHER_* must be set"
  local check_dir=${ICINGA_WEB_CHECK_DIR:-/usr/lib/eventlog/bin}
  # work and pids are global: the exit trap needs them after this function has returned.
  work=$ICINGA_WEB_WORK
  local computer=$EVENTLOG_COMPUTER shots=$SCREENSHOT_DIR
  local cname=${EVENTLOG_CNAME:-$EVENTLOG_COMPUTER}
  local page_conf=${ICINGA_WEB_PAGE_CONF:-/etc/apache2/conf-enabled/eventlog.conf}
  local settings=${ICINGA_WEB_SETTINGS:-/etc/eventlog/eventlog.conf}
  local begun=$SECONDS
  [ "$(id -u)" = 0 ] || fail "the Icinga Web journey runs as root (servers as mysql, nagios, www-data)"
  unprivileged_user
  for f in "$page_conf" "$settings" /etc/apache2/conf-available/icingaweb2.conf \
    /usr/share/icinga2-ido-mysql/schema/mysql.sql /usr/share/icingaweb2/schema/mysql.schema.sql \
    /usr/lib/apache2/modules/libphp8.2.so; do
    [ -f "$f" ] || fail "$f is missing"
  done
  mkdir -p "$shots"
  chmod 755 "$work"

  pids=()
  # Stops every server this run started, by process id, the last started first (Icinga 2 before the
  # database it writes to), each within a bounded wait.
  stop_servers() {
    local k pid
    for ((k = ${#pids[@]} - 1; k >= 0; k--)); do stop_pids "${pids[k]}"; done
    pids=()
    # What those leave behind as they end (Icinga 2's main process, the browser's helpers) is found by
    # this run's directory on its command line, given a bounded time, then stopped.
    local left
    for _ in $(seq 100); do
      left=$(pgrep -f -- "$work/" || true)
      [ -n "$left" ] || break
      sleep 0.1
    done
    for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
  }
  trap 'rc=$?; stop_servers; exit $rc' EXIT
  trap 'exit 1' TERM INT HUP

  # Each server runs in a session of its own, as private_apache runs Apache, and leaves the package lock
  # (descriptor 9) to the driver.
  start() { setsid "$@" 9>&- & pids+=($!); }
  secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

  # The address the check's status line links to, as installed: its host stands for the monitoring host.
  local url
  url=$(sed -n 's/^url=//p' "$settings" | head -n 1)
  [[ "$url" =~ ^http://([^/:]+)(/.*)$ ]] || fail "url= in $settings is not an http:// address: '$url'"
  local link_host=${BASH_REMATCH[1]} link_path=${BASH_REMATCH[2]}
  [ "$link_host" = "$(page_host)" ] || fail "url= names $link_host, not this monitoring host ($(page_host))"

  # ---- MariaDB: the IDO's and Icinga Web 2's databases, on 127.0.0.1 only ----
  local db=$work/mariadb db_port
  mkdir -p "$db/data"
  chown -R mysql:mysql "$db"
  db_port=$(loopback_port)
  mariadb-install-db --no-defaults --user=mysql --datadir="$db/data" --skip-test-db >"$db/install.log" 2>&1 ||
    fail "mariadb-install-db: $(tail -n 5 "$db/install.log")"
  start mariadbd --no-defaults --user=mysql --datadir="$db/data" --socket="$db/sock" --pid-file="$db/pid" \
    --bind-address=127.0.0.1 --port="$db_port" --skip-name-resolve --skip-log-bin \
    --log-error="$db/error.log" --innodb-buffer-pool-size=16M >"$db/stdout.log" 2>&1
  sql() { mariadb --no-defaults --socket="$db/sock" -u root "$@"; }
  wait_for 60 sql -e 'SELECT 1' >/dev/null 2>&1 || fail "MariaDB did not start: $(tail -n 5 "$db/error.log")"
  local ido_password web_password
  ido_password=$(secret)
  web_password=$(secret)
  sql <<EOF || fail "could not make the databases"
CREATE DATABASE icinga;
CREATE USER 'icinga'@'127.0.0.1' IDENTIFIED BY '$ido_password';
GRANT ALL ON icinga.* TO 'icinga'@'127.0.0.1';
CREATE DATABASE icingaweb;
CREATE USER 'icingaweb'@'127.0.0.1' IDENTIFIED BY '$web_password';
GRANT ALL ON icingaweb.* TO 'icingaweb'@'127.0.0.1';
EOF
  sql icinga </usr/share/icinga2-ido-mysql/schema/mysql.sql || fail "could not load the IDO schema"
  sql icingaweb </usr/share/icingaweb2/schema/mysql.schema.sql || fail "could not load Icinga Web 2's schema"

  # ---- Icinga 2: the package's definitions and the admin's two objects ----
  # Debian's icinga2.conf less its conf.d: the template library it includes, the package's file in
  # <plugins-contrib> among it, and none of the sample objects.
  local i=$work/icinga2
  mkdir -p "$i"/{data,log,cache,spool,run}
  local definitions='include <plugins-contrib>'
  [ -z "${ICINGA_WEB_DEFINITIONS:-}" ] || definitions="include \"$ICINGA_WEB_DEFINITIONS\""
  # The second service is no admin's: it shows what Icinga Web 2 does with a host-relative link in the
  # status line, beside the check's own absolute one.
  local relative_output="more info <A HREF=\\\"$link_path\\\">here</A>"
  # The computer's host and its service: the admin's objects where the driver gives them, else the same
  # made here. Their generic-host, a template of Debian's conf.d, is a stand-in that probes nothing.
  local objects
  if [ -n "${ICINGA_WEB_OBJECTS:-}" ]; then
    objects=$(cat "$ICINGA_WEB_OBJECTS") || fail "cannot read $ICINGA_WEB_OBJECTS"
  else
    objects="object Host \"$computer\" {
  import \"generic-host\"
}
object Service \"eventlog\" {
  import \"eventlog-service\"
  host_name = \"$computer\"
}"
  fi
  cat >"$i/icinga2.conf" <<EOF
const PluginDir = "/usr/lib/nagios/plugins"
const ManubulonPluginDir = "/usr/lib/nagios/plugins"
const PluginContribDir = "/usr/lib/nagios/plugins"
include <itl>
include <plugins>
$definitions
include <manubulon>
include <windows-plugins>
include <nscp>
object IcingaApplication "app" { }
object CheckerComponent "checker" { }
object ExternalCommandListener "command" { command_path = "$i/run/icinga2.cmd" }
object IdoMysqlConnection "ido-mysql" {
  host = "127.0.0.1"
  port = $db_port
  user = "icinga"
  password = "$ido_password"
  database = "icinga"
}

// The computer's host is not probed over the network here.
template Host "generic-host" {
  check_command = "dummy"
  enable_active_checks = false
}
$objects

// The second computer's host: a fully qualified name, the computer's own name in its custom variable.
object Host "$EVENTLOG_OTHER_HOST" {
  check_command = "dummy"
  enable_active_checks = false
  vars.eventlog_name = "$EVENTLOG_OTHER_CNAME"
}
object Service "eventlog" {
  import "eventlog-service"
  host_name = "$EVENTLOG_OTHER_HOST"
  vars.eventlog_computer = "$EVENTLOG_OTHER_SECTION"
  enable_active_checks = false
}

object Service "relative-link" {
  host_name = "$computer"
  check_command = "dummy"
  vars.dummy_state = 1
  vars.dummy_text = "$relative_output"
  enable_active_checks = false
}
EOF
  chown -R "$user:$group" "$i"
  local icinga_defines=(-DRunAsUser="$user" -DRunAsGroup="$group" -DDataDir="$i/data" -DLogDir="$i/log"
    -DCacheDir="$i/cache" -DSpoolDir="$i/spool" -DInitRunDir="$i/run" -DZonesDir="$i/zones.d")
  "${as_user[@]}" icinga2 daemon -C -c "$i/icinga2.conf" "${icinga_defines[@]}" >"$i/verify.log" 2>&1 ||
    fail "icinga2 daemon -C: $(grep -E 'critical' -A3 "$i/verify.log" | tail -n 20)"
  start "${as_user[@]}" icinga2 daemon -c "$i/icinga2.conf" "${icinga_defines[@]}" >"$i/stdout.log" 2>&1
  wait_for 60 test -p "$i/run/icinga2.cmd" || fail "Icinga 2 did not open its command pipe: $(tail -n 20 "$i/stdout.log")"

  # service_state SERVICE: "STATE<TAB>OUTPUT" of a checked service as the IDO holds it, nothing before.
  service_state() {
    sql -N -B icinga -e "SELECT s.current_state, s.output FROM icinga_objects o
      JOIN icinga_servicestatus s ON s.service_object_id = o.object_id
      WHERE o.objecttype_id = 2 AND o.is_active = 1 AND o.name1 = '$computer' AND o.name2 = '$1'
      AND s.has_been_checked = 1" 2>/dev/null
  }
  is_warning() { [[ "$(service_state "$1")" == 1$'\t'* ]]; }
  local forced
  forced=$(date +%s)
  for s in eventlog relative-link; do
    timeout 10 sh -c 'printf "[%s] SCHEDULE_FORCED_SVC_CHECK;%s;%s;%s\n" "$(date +%s)" "$1" "$2" "$(date +%s)" >"$3"' \
      sh "$computer" "$s" "$i/run/icinga2.cmd" || fail "could not write to Icinga 2's command pipe"
  done
  for s in eventlog relative-link; do
    wait_for 60 is_warning "$s" ||
      fail "the IDO shows no warning for $s: '$(service_state "$s")'; $(grep -iE 'critical|warning' "$i/log/icinga2.log" 2>/dev/null | tail -n 5)"
  done
  local output
  output=$(service_state eventlog | cut -f 2-)
  [ "$output" = "more info <A HREF=\"$url\">here</A>" ] || fail "the IDO holds the output '$output'"
  echo "icinga2: eventlog on $computer: WARNING, $output"

  # ---- The second computer's newer warnings, above this one's block on the page ----
  local k status
  for ((k = 0; k < EVENTLOG_OTHER_RUNS; k++)); do
    status=0
    (cd "$check_dir" && "${as_user[@]}" ./eventlog "$EVENTLOG_OTHER_SECTION" >/dev/null 9>&-) || status=$?
    [ $status = 1 ] || fail "the check for $EVENTLOG_OTHER_SECTION: status $status, expected 1 (warning)"
  done
  echo "$EVENTLOG_OTHER_RUNS warnings of $EVENTLOG_OTHER_CNAME above $cname's block"

  # ---- Icinga Web 2 on a private Apache ----
  local web=$work/icingaweb2 a=$work/apache-icingaweb
  mkdir -p "$web/enabledModules" "$web/modules/monitoring" "$a/sessions"
  ln -s /usr/share/icingaweb2/modules/monitoring "$web/enabledModules/monitoring"
  cat >"$web/config.ini" <<EOF
[global]
config_resource = "icingaweb_db"
module_path = "/usr/share/icingaweb2/modules"

[logging]
log = "file"
file = "$web/icingaweb2.log"
level = "ERROR"
EOF
  cat >"$web/resources.ini" <<EOF
[icingaweb_db]
type = "db"
db = "mysql"
host = "127.0.0.1"
port = "$db_port"
dbname = "icingaweb"
username = "icingaweb"
password = "$web_password"
charset = "utf8"

[icinga_ido]
type = "db"
db = "mysql"
host = "127.0.0.1"
port = "$db_port"
dbname = "icinga"
username = "icinga"
password = "$ido_password"
charset = "latin1"
EOF
  # The web server names the user (REMOTE_USER below); Icinga Web 2 takes it as logged in.
  printf '[autologin]\nbackend = "external"\n' >"$web/authentication.ini"
  printf '[admins]\nusers = "journey"\npermissions = "*"\n' >"$web/roles.ini"
  printf '[icinga]\ntype = "ido"\nresource = "icinga_ido"\n' >"$web/modules/monitoring/backends.ini"
  : >"$web/modules/monitoring/config.ini"
  touch "$web/icingaweb2.log"
  chown -R www-data:www-data "$web" "$a/sessions"
  chmod -R go-rwx "$web"

  # Debian's defaults as its apache2.conf sets them: every directory denied but /usr/share and /var/www,
  # so the page's configuration must grant its own directory.
  cat >"$a/site.conf" <<EOF
<Directory /usr/share>
  AllowOverride None
  Require all granted
</Directory>
<Directory /var/www/>
  Options Indexes FollowSymLinks
  AllowOverride None
  Require all granted
</Directory>

Include $page_conf
Include /etc/apache2/conf-available/icingaweb2.conf
# This run's Icinga Web 2 configuration, its PHP sessions, and the user it takes as logged in.
<Directory "/usr/share/icingaweb2/public">
  SetEnv ICINGAWEB_CONFIGDIR "$web"
  SetEnv REMOTE_USER journey
  php_admin_value session.save_path "$a/sessions"
</Directory>
EOF
  private_apache icingaweb "$a/site.conf" rewrite php8.2
  local base=http://127.0.0.1:$apache_port web_port=$apache_port

  # ---- Headless Chromium: the service's detail view and its two links ----
  local b=$work/browser
  mkdir -p "$b"
  # The minutes this run's check may have stamped its block with, from the forced check until now.
  local stamps="" t
  for ((t = forced - forced % 60; t <= $(date +%s); t += 60)); do stamps+=$(date -d "@$t" +'%d.%m.%Y %H:%M,'); done
  timeout 180 /usr/bin/python3 "$(dirname "$icinga_web_file")/icinga_web.py" "$base" "$computer" eventlog "$url" \
    "$cname" "$shots" "$b" "${stamps%,}" "$link_host" "$EVENTLOG_OTHER_HOST" "$EVENTLOG_OTHER_CNAME" \
    "$EVENTLOG_OTHER_RUNS" 2>"$b/stderr.log" || {
    tail -n 5 "$b/stderr.log"
    fail "the browser's walk through Icinga Web 2 failed (Icinga Web 2's log: $(tail -n 3 "$web/icingaweb2.log"))"
  }
  # The same addresses fetched directly, the status line's through its host name mapped the same way.
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --connect-to "$link_host:80:127.0.0.1:$web_port" "$url")
  [ "$code" = 200 ] || fail "$url fetched directly: HTTP $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base/eventlog/")
  [ "$code" != 200 ] || fail "$base/eventlog/ lists the page's directory (HTTP 200)"
  # The notes link's landing once in Firefox ESR, which has no WebDriver in Debian: its screenshot.
  if command -v firefox-esr >/dev/null; then
    # shellcheck source=firefox.sh
    . "$(dirname "$icinga_web_file")/firefox.sh"
    firefox_screenshot "$(cat "$b/notes-url")" "$shots/firefox-icingaweb-view.png" "$b" "$a/access.log" ||
      fail "Firefox ESR"
    echo "screenshot: $shots/firefox-icingaweb-view.png"
  elif [ "${CI:-}" = true ]; then
    fail "firefox-esr is not installed (CI=true)"
  fi
  echo "icinga web journey: ok in $((SECONDS - begun)) s"
}

# Lays out in a temporary directory what the journey driver lays out system-wide, then runs the journey.
icinga_web_standalone() (
  set -euo pipefail
  # shellcheck source=../shell_support.sh
  . "$(dirname "$icinga_web_file")/../shell_support.sh"
  # shellcheck source=../package_support.sh
  . "$(dirname "$icinga_web_file")/../package_support.sh"
  local source build
  source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=${1:-$source/build-x}
  [ -x "$build/eventlog-agent" ] || fail "no build in $build (scripts/build $build)"
  local work
  make_work icingaweb
  local agent='' other=''
  cleanup() {
    [ -z "$agent" ] || { kill "$agent" 2>/dev/null; wait "$agent" 2>/dev/null || true; }
    [ -z "$other" ] || { kill "$other" 2>/dev/null; wait "$other" 2>/dev/null || true; }
    remove_work "$work"
  }
  trap 'rc=$?; cleanup; exit $rc' EXIT
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  chown nagios:nagios "$prefix/share"
  printf 'journey-secret\n' >"$work/agent.passwd"
  install -m 0640 -o root -g nagios "$work/agent.passwd" "$prefix/etc/ntpasswd"
  "$build/eventlog-agent" --port 0 --port-file "$work/agent.port" --events "$source/agent/standin/sample-events.tsv" \
    --passwd "$work/agent.passwd" --cname JOURNEY-PC --connections 100 --timeout 300 >/dev/null 2>"$work/agent.err" &
  agent=$!
  wait_for 10 test -s "$work/agent.port" || fail "the agent did not start: $(cat "$work/agent.err")"
  "$build/eventlog-agent" --port 0 --port-file "$work/other.port" --events "$source/agent/standin/sample-events.tsv" \
    --passwd "$work/agent.passwd" --cname OTHER-PC --connections 100 --timeout 300 >/dev/null 2>"$work/other.err" &
  other=$!
  wait_for 10 test -s "$work/other.port" || fail "the second agent did not start: $(cat "$work/other.err")"
  # The installed sample with the address filled in as at install and one computer, whose thresholds give
  # the sample events a warning.
  sed -e "s|^url=.*|url=http://$(page_host)/eventlog/eventlog.html|" -e 's/^\[winserver1\]/[journey-pc]/' \
    -e "s/^port=.*/port=$(cat "$work/agent.port")/" "$source/etc/eventlog.conf.sample" >"$prefix/etc/eventlog.conf"
  sed -n '/^\[winserver1\]/,$p' "$source/etc/eventlog.conf.sample" |
    sed -e 's/^\[winserver1\]/[other-pc]/' -e "s/^port=.*/port=$(cat "$work/other.port")/" >>"$prefix/etc/eventlog.conf"
  # The page served by the package's Apache configuration, from this prefix.
  sed -e "s#/var/lib/eventlog#$prefix/share#g" -e "s#/usr/share/eventlog/www#$prefix/www#g" \
    "$source/etc/apache2/eventlog.conf" >"$work/page.conf"
  local definitions=$prefix/schedulers/icinga2/eventlog.conf
  mkdir -p "$work/journey"
  ICINGA_WEB_WORK=$work/journey EVENTLOG_COMPUTER=journey-pc EVENTLOG_CNAME=JOURNEY-PC \
    EVENTLOG_OTHER_SECTION=other-pc EVENTLOG_OTHER_CNAME=OTHER-PC EVENTLOG_OTHER_HOST=other-pc.example.org \
    EVENTLOG_OTHER_RUNS=60 ICINGA_WEB_CHECK_DIR=$prefix/bin \
    SCREENSHOT_DIR=${SCREENSHOT_DIR:-$work/screenshots} ICINGA_WEB_DEFINITIONS=$definitions \
    ICINGA_WEB_PAGE_CONF=$work/page.conf ICINGA_WEB_SETTINGS=$prefix/etc/eventlog.conf icinga_web_journey
)

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --run) icinga_web_run ;;
    --standalone) shift; icinga_web_standalone "$@" ;;
    *) echo "usage: $0 --standalone [BUILD_DIR]" >&2; exit 2 ;;
  esac
fi
