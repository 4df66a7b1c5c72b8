#!/usr/bin/env bash
# The installed check under the real schedulers: Debian's Nagios 4 and Icinga 2 each run in the foreground
# from a configuration of this test's own in a temporary directory, as an unprivileged user (nagios when run
# as root, else the caller), with the scheduler definitions that `cmake --install` put into PREFIX used as
# they are shipped, and stand-in agents on 127.0.0.1. Every case is a service whose check is forced once
# (Nagios: its external command file; Icinga 2: its REST API on 127.0.0.1); the state and output each
# scheduler records are read back (Nagios: status.dat; Icinga 2: the API) and compared.
#   tests/sched/sched_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) when a daemon is missing, or for Icinga 2 when not run as root, except with CI=true,
# where that fails.
set -euo pipefail
build=$1
source=$2

test_name="scheduler test"
wait_interval=0.05
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
require_tools nagios4 icinga2 curl jq
unprivileged_user

make_work sched
# Every daemon and agent this test starts is stopped by process id, each within a bounded wait.
pids=()
trap stop_all EXIT
now_ms() { date +%s%3N; }

# The installed check: share/ belongs to the scheduler's user, the password file is readable only by it.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
nagios_definitions=$prefix/schedulers/nagios4/eventlog.cfg
icinga_definitions=$prefix/schedulers/icinga2/eventlog.conf
[ -f "$nagios_definitions" ] && [ -f "$icinga_definitions" ] || fail "the scheduler definitions are not installed"
chown "$user:$group" "$prefix/share"
printf 'sched-secret\n' >"$work/agent.passwd"
install -m 600 -o "$user" -g "$group" "$work/agent.passwd" "$prefix/etc/ntpasswd"

start_agent demo --events "$source/agent/standin/sample-events.tsv" --passwd "$work/agent.passwd" --cname DEMO-PC
printf 'cname=NOSTAT;;' >"$work/nostat.reply"
start_agent nostat --reply "$work/nostat.reply"
start_agent stall --fault stall
# A port that was just free, so connecting to it is refused.
free_port closed

# section NAME PORT ERROR-THRESHOLDS: a computer's settings; with the sample events, error=0 gives ok,
# 1/5 a warning and 1/3 an error.
section() {
  printf '[%s]\nip=127.0.0.1\nport=%s\nperiod=60\napplicationlog=1\nsystemlog=1\nsecuritylog=0\n' "$1" "$2"
  printf 'auditFailure=0\nauditSuccess=0\nerror=%s\nwarning=10/50\ninformation=0\n' "$3"
}
demo_port=$(cat "$work/demo.port")
{
  printf 'url=http://monitor.example/eventlog.html\nlogsize=64\n'
  section sched-host "$demo_port" 0
  section ok "$demo_port" 0
  section warning "$demo_port" 1/5
  section error "$demo_port" 1/3
  section refused "$(cat "$work/closed.port")" 0
  section nostatus "$(cat "$work/nostat.port")" 0
  section hanging "$(cat "$work/stall.port")" 0
  section after-hang "$demo_port" 1/5
} >"$prefix/etc/eventlog.conf"

link='more info <A HREF="http://monitor.example/eventlog.html">here</A>'
# The cases in the order they are forced: service, then the state and output (an extended regular
# expression for the whole output) expected from Nagios and from Icinga 2.
cases=(
  "ok|OK|Status: OK|OK|Status: OK"
  "warning|WARNING|$link|WARNING|$link"
  "error|CRITICAL|$link|CRITICAL|$link"
  "refused|CRITICAL|Connection refused|CRITICAL|Connection refused"
  "nostatus|CRITICAL|\(Return code of 255 for service 'nostatus' on host 'sched-host' was out of bounds\)|UNKNOWN|Internal error"
  "hanging|CRITICAL|\(Service check timed out after [0-9.]+ seconds\)|UNKNOWN|<Timeout exceeded\.>.*"
  "after-hang|WARNING|$link|WARNING|$link"
)
timeout_seconds=3
# One line per case: scheduler, service, state, time from forcing the check to its result being readable,
# the check's run time as the scheduler measured it, and the output.
echo "scheduler service   state      forced    execution  output"

# Each case's result is checked the same way for both schedulers.
check_case() {  # scheduler, service, expected state, expected output pattern, state, output, ms, exec time, notes URL,
  # expected notes URL
  local who=$1 service=$2 want_state=$3 want_output=$4 state=$5 output=$6
  printf '%-8s %-11s %-9s %5s ms  %8s s  %s\n' "$who" "$service" "$state" "$7" "$8" "$output"
  [ "$state" = "$want_state" ] || fail "$who $service: state $state, expected $want_state (output: $output)"
  [[ "$output" =~ ^($want_output)$ ]] || fail "$who $service: output '$output', expected /$want_output/"
  # The template links the service to its computer's view as the package's web server configuration
  # serves it, with the macros as the scheduler keeps them for the web interface to fill in.
  [ "$9" = "${10}" ] || fail "$who $service: notes_url '$9', expected ${10}"
  # After every case share/ holds the page alone. The hanging check is killed while it waits for the agent,
  # before it reaches share/; a check ended while it writes the page is the end-to-end case
  # page_term_while_writing.
  local entries
  entries=$(ls -A "$prefix/share")
  [ -z "$entries" ] || [ "$entries" = eventlog.html ] || fail "$who $service: share/ holds: $entries"
}

# ---- Nagios 4 ----
n=$work/nagios
mkdir -p "$n"
{
  printf 'cfg_file=%s\n' "$n/objects.cfg" "$nagios_definitions"
  nagios_main_cfg "$n"
  printf 'enable_flap_detection=0\nservice_check_timeout=%s\nservice_check_timeout_state=c\n' "$timeout_seconds"
} >"$n/nagios.cfg"
{
  printf 'define timeperiod {\n  timeperiod_name always\n  alias always\n'
  printf '  sunday 00:00-24:00\n  monday 00:00-24:00\n  tuesday 00:00-24:00\n  wednesday 00:00-24:00\n'
  printf '  thursday 00:00-24:00\n  friday 00:00-24:00\n  saturday 00:00-24:00\n}\n'
  printf 'define contact {\n  contact_name nobody\n  host_notifications_enabled 0\n  service_notifications_enabled 0\n'
  printf '  host_notification_period always\n  service_notification_period always\n'
  printf '  host_notification_options n\n  service_notification_options n\n'
  printf '  host_notification_commands sched-none\n  service_notification_commands sched-none\n}\n'
  printf 'define command {\n  command_name sched-none\n  command_line /bin/true\n}\n'
  printf 'define host {\n  host_name sched-host\n  address 127.0.0.1\n  max_check_attempts 1\n'
  printf '  check_period always\n  contacts nobody\n  notification_period always\n}\n'
  # A site that keeps its own objects and none of Debian's samples (no generic-service): the shipped
  # template stands on its own, and the site's template gives the rest of a service.
  printf 'define service {\n  name site-service\n  max_check_attempts 1\n  check_interval 1440\n'
  printf '  retry_interval 1\n  check_period always\n  contacts nobody\n  notification_period always\n'
  printf '  notification_interval 0\n  register 0\n}\n'
  for c in "${cases[@]}"; do
    s=${c%%|*}
    printf 'define service {\n  use eventlog-service,site-service\n  host_name sched-host\n  service_description %s\n' "$s"
    # sched-host's own section tests the template's default computer name, the host's.
    [ "$s" = ok ] || printf '  check_command check_eventlog!%s\n' "$s"
    printf '}\n'
  done
} >"$n/objects.cfg"
start_nagios "$n"

# nagios_status SERVICE FIELD: a field of the service's block in status.dat.
nagios_status() {
  awk -v svc="$1" -v key="$2" '
    /^servicestatus \{/ { inside = 1; found = 0; value = ""; next }
    inside && /^\t}/ { if (found) { print value; exit } inside = 0; next }
    inside { line = $0; sub(/^\t/, "", line); k = line; sub(/=.*/, "", k); v = line; sub(/^[^=]*=/, "", v)
             if (k == "service_description" && v == svc) found = 1
             if (k == key) value = v }' "$n/status.dat"
}
nagios_checked() { [ "$(nagios_status "$1" has_been_checked)" = 1 ]; }
# nagios_object SERVICE FIELD: a field of the service's definition as Nagios resolved it (objects.cache).
nagios_object() {
  awk -v svc="$1" -v key="$2" '
    /^define service \{/ { inside = 1; found = 0; value = ""; next }
    inside && /^\t}/ { if (found) { print value; exit } inside = 0; next }
    inside { line = $0; sub(/^\t/, "", line); k = line; sub(/\t.*/, "", k); v = line; sub(/^[^\t]*\t+/, "", v)
             if (k == "service_description" && v == svc) found = 1
             if (k == key) value = v }' "$n/objects.cache"
}
nagios_states=(OK WARNING CRITICAL UNKNOWN)
for c in "${cases[@]}"; do
  IFS='|' read -r service want_state want_output _ _ <<<"$c"
  start=$(now_ms)
  timeout 10 sh -c 'printf "[%s] SCHEDULE_FORCED_SVC_CHECK;sched-host;%s;%s\n" "$(date +%s)" "$1" "$(date +%s)" >"$2"' \
    sh "$service" "$n/nagios.cmd" || fail "could not write to Nagios's command file"
  wait_for $((timeout_seconds + 20)) nagios_checked "$service" || fail "Nagios did not check $service"
  elapsed=$(($(now_ms) - start))
  state=${nagios_states[$(nagios_status "$service" current_state)]}
  check_case nagios "$service" "$want_state" "$want_output" "$state" "$(nagios_status "$service" plugin_output)" \
    "$elapsed" "$(nagios_status "$service" check_execution_time)" "$(nagios_object "$service" notes_url)" \
    '/eventlog/computer.html?host=$HOSTNAME$&name=$_HOSTEVENTLOG_NAME$'
done
kill -TERM "${pids[-1]}"
wait_for 20 stopped "${pids[-1]}" || fail "Nagios did not stop"

# ---- Icinga 2 ----
# icinga2's certificate commands change to its own account, which only root may do: without root the Nagios
# half above has run and passed, and the Icinga 2 half is skipped.
[ "$(id -u)" = 0 ] || skip "icinga2 pki runs only as root or as icinga2's own account (the Nagios 4 half passed)"
rm -f "$prefix/share/eventlog.html"
i=$work/icinga2
mkdir -p "$i"/{data/certs,log,cache,spool,run}
node=sched-node
free_port api-port
api_port=$(cat "$work/api-port.port")
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
chown -R "$user:$group" "$i"
"${as_user[@]}" icinga2 pki new-cert --cn "$node" --key "$i/data/certs/$node.key" --cert "$i/data/certs/$node.crt" >/dev/null 2>&1 ||
  fail "could not make the API certificate"
cp -p "$i/data/certs/$node.crt" "$i/data/certs/ca.crt"
cat >"$i/icinga2.conf" <<EOF
include "$icinga_definitions"
object IcingaApplication "app" { }
object CheckerComponent "checker" { }
object Endpoint NodeName { }
object Zone NodeName { endpoints = [ NodeName ] }
object ApiListener "api" {
  bind_host = "127.0.0.1"
  bind_port = $api_port
  accept_config = false
  accept_commands = false
}
object ApiUser "sched-test" { password = "$password"; permissions = [ "*" ] }
object CheckCommand "sched-none" { command = [ "/bin/true" ] }
object Host "sched-host" { address = "127.0.0.1"; check_command = "sched-none"; enable_active_checks = false }
EOF
for c in "${cases[@]}"; do
  s=${c%%|*}
  {
    printf 'object Service "%s" {\n  import "eventlog-service"\n  host_name = "sched-host"\n' "$s"
    printf '  enable_active_checks = false\n  check_timeout = %s\n' "$timeout_seconds"
    # sched-host's own section tests the default computer name, the host's.
    [ "$s" = ok ] || printf '  vars.eventlog_computer = "%s"\n' "$s"
    printf '}\n'
  } >>"$i/icinga2.conf"
done
chown "$user:$group" "$i/icinga2.conf"
icinga_defines=(-DNodeName="$node" -DRunAsUser="$user" -DRunAsGroup="$group" -DDataDir="$i/data" -DLogDir="$i/log"
  -DCacheDir="$i/cache" -DSpoolDir="$i/spool" -DInitRunDir="$i/run" -DZonesDir="$i/zones.d")
"${as_user[@]}" icinga2 daemon -C -c "$i/icinga2.conf" "${icinga_defines[@]}" >"$i/verify.log" 2>&1 ||
  fail "icinga2 daemon -C: $(grep -E 'critical|warning' "$i/verify.log" | tail -n 20)"
"${as_user[@]}" icinga2 daemon -c "$i/icinga2.conf" "${icinga_defines[@]}" >"$i/stdout.log" 2>&1 &
pids+=($!)
api() {  # METHOD PATH [BODY]
  curl -sS -k --max-time 5 -u "sched-test:$password" -H 'Accept: application/json' -X "$1" \
    "https://127.0.0.1:$api_port/v1/$2" ${3:+-d "$3"}
}
api_up() { api GET status >/dev/null 2>&1; }
wait_for 60 api_up ||
  fail "the Icinga 2 API did not answer: $(tail -n 20 "$i/stdout.log")"

icinga_result() {  # SERVICE: the last check result as JSON, "null" before the first
  api GET "objects/services/sched-host%21$1?attrs=last_check_result" | jq -c '.results[0].attrs.last_check_result'
}
icinga_notes_url() {  # SERVICE
  api GET "objects/services/sched-host%21$1?attrs=notes_url" | jq -r '.results[0].attrs.notes_url'
}
icinga_checked() { [ "$(icinga_result "$1")" != null ]; }
for c in "${cases[@]}"; do
  IFS='|' read -r service _ _ want_state want_output <<<"$c"
  start=$(now_ms)
  api POST actions/reschedule-check \
    "{\"type\": \"Service\", \"filter\": \"service.name == \\\"$service\\\"\", \"force\": true}" >"$i/reply.json" ||
    fail "the API refused the forced check of $service"
  jq -e '.results[0].code == 200' "$i/reply.json" >/dev/null || fail "forced check of $service: $(cat "$i/reply.json")"
  wait_for $((timeout_seconds + 20)) icinga_checked "$service" || fail "Icinga 2 did not check $service"
  elapsed=$(($(now_ms) - start))
  result=$(icinga_result "$service")
  state=${nagios_states[$(jq -r '.state | floor' <<<"$result")]}
  output=$(jq -r '.output' <<<"$result")
  exec_time=$(jq -r '(.execution_end - .execution_start) * 1000 | round / 1000' <<<"$result")
  check_case icinga2 "$service" "$want_state" "$want_output" "$state" "$output" "$elapsed" "$exec_time" \
    "$(icinga_notes_url "$service")" '/eventlog/computer.html?host=$host.name$&name=$_host_eventlog_name$'
done

echo "Nagios 4 and Icinga 2 under the installed definitions: ok"
