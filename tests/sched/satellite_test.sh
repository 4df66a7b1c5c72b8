#!/usr/bin/env bash
# The installed check on an Icinga 2 satellite: a master and a satellite run as two daemons on 127.0.0.1,
# each from its own configuration, state and API port, as an unprivileged user (nagios when run as root,
# else the caller), with certificates from a CA of the master's own (`icinga2 pki`). Each node has the check
# installed into a prefix of its own with `cmake --install`, its settings, password and page, and includes
# its own installed definitions; the hosts and their services come from the master's zones.d/sat/ through
# the config sync, so the satellite runs every check. Shown for ok, warning and error: the satellite's page
# gets the blocks, the master's gets none, and the master's REST API shows the state, the output with the
# satellite's link, the satellite as the check's source and its page as notes_url. Then the master is
# stopped during a run of warnings and started again: the satellite keeps checking, and every result it
# made reaches the master once (those of the downtime from the satellite's replay log). Only 127.0.0.1 is
# contacted; every wait is bounded.
#   tests/sched/satellite_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) when icinga2 is missing or not run as root, except with CI=true, where that fails.
set -euo pipefail
build=$1
source=$2
started=$SECONDS

test_name="satellite test"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
require_tools icinga2 curl jq
# icinga2's certificate commands change to its own account, which only root may do.
[ "$(id -u)" = 0 ] || skip "icinga2 pki runs only as root or as icinga2's own account"
unprivileged_user

make_work satellite
# Every daemon and agent this test starts is stopped by process id, each within a bounded wait.
pids=()
trap stop_all EXIT

printf 'satellite-secret\n' >"$work/agent.passwd"
start_agent demo --events "$source/agent/standin/sample-events.tsv" --passwd "$work/agent.passwd" --cname DEMO-PC \
  --connections 10000
demo_port=$(cat "$work/demo.port")

# The computers, each a host of its own whose name is its section; with the sample events, error=0 gives
# ok, 1/5 a warning and 1/3 an error.
computers=(ok-pc warning-pc error-pc)
declare -A thresholds=([ok-pc]=0 [warning-pc]=1/5 [error-pc]=1/3)
# install_node DIR URL: the check installed into DIR/prefix as an admin installs it on every node: its
# settings with the node's own url= and the same computers, the password, share/ owned by the user.
install_node() {
  local prefix=$1/prefix c
  cmake --install "$build" --prefix "$prefix" >/dev/null
  [ -f "$prefix/schedulers/icinga2/eventlog.conf" ] || fail "the Icinga 2 definitions are not installed in $prefix"
  {
    printf 'url=%s\nlogsize=1024\n' "$2"
    for c in "${computers[@]}"; do
      printf '[%s]\nip=127.0.0.1\nport=%s\nperiod=60\napplicationlog=1\nsystemlog=1\nsecuritylog=0\n' "$c" "$demo_port"
      printf 'auditFailure=0\nauditSuccess=0\nerror=%s\nwarning=10/50\ninformation=0\n' "${thresholds[$c]}"
    done
  } >"$prefix/etc/eventlog.conf"
  install -m 600 -o "$user" -g "$group" "$work/agent.passwd" "$prefix/etc/ntpasswd"
  chown "$user:$group" "$prefix/share"
}
m=$work/master
s=$work/satellite
master_url=http://master.example/eventlog/eventlog.html
satellite_url=http://satellite.example/eventlog/eventlog.html
# The satellite's view of each computer's blocks, as the scaling chapter gives it for a satellite's services.
satellite_view='http://satellite.example/eventlog/computer.html?host=$host.name$&name=$_host_eventlog_name$'
for dir in "$m" "$s"; do mkdir -p "$dir"/{data/certs,log,cache,spool,run,zones.d}; done
install_node "$m" "$master_url"
install_node "$s" "$satellite_url"
chown -R "$user:$group" "$m" "$s"

# Certificates: the CA in the master's own data directory, a certificate for each node signed by it.
pki() {  # NODE-DIR COMMAND ARGS...
  local dir=$1
  shift
  "${as_user[@]}" icinga2 pki "$@" -DDataDir="$dir/data" >>"$work/pki.log" 2>&1 || fail "icinga2 pki $1: $(tail -n 5 "$work/pki.log")"
}
pki "$m" new-ca
for node in master satellite; do
  dir=$work/$node
  pki "$dir" new-cert --cn "$node" --key "$dir/data/certs/$node.key" --csr "$dir/data/certs/$node.csr"
  pki "$m" sign-csr --csr "$dir/data/certs/$node.csr" --cert "$dir/data/certs/$node.crt"
  cp "$m/data/ca/ca.crt" "$dir/data/certs/ca.crt"
done

free_port master-api
free_port satellite-api
master_port=$(cat "$work/master-api.port")
satellite_port=$(cat "$work/satellite-api.port")
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

# zones: the zone and endpoint lines, the same on both nodes. Each endpoint names its address, so either node
# connects as soon as it starts (a node retries a lost connection only every 10 s).
zones() {
  printf 'object Endpoint "master" { host = "127.0.0.1"; port = %s }\n' "$master_port"
  printf 'object Endpoint "satellite" { host = "127.0.0.1"; port = %s }\n' "$satellite_port"
  printf 'object Zone "master" { endpoints = [ "master" ] }\n'
  printf 'object Zone "sat" { endpoints = [ "satellite" ]; parent = "master" }\n'
}
# node_conf NODE PORT ACCEPT: the node's icinga2.conf with its own installed definitions.
node_conf() {
  local dir=$work/$1
  cat <<EOF
include "$dir/prefix/schedulers/icinga2/eventlog.conf"
object IcingaApplication "app" { }
object CheckerComponent "checker" { }
$(zones)
object ApiListener "api" {
  bind_host = "127.0.0.1"
  bind_port = $2
  accept_config = $3
  accept_commands = $3
}
object ApiUser "satellite-test" { password = "$password"; permissions = [ "*" ] }
object PerfdataWriter "results" {
  service_perfdata_path = "$dir/spool/service-perfdata"
  service_temp_path = "$dir/spool/service-perfdata.tmp"
  host_perfdata_path = "$dir/spool/host-perfdata"
  host_temp_path = "$dir/spool/host-perfdata.tmp"
  service_format_template = "\$host.name\$\t\$service.state\$\t\$service.check_source\$\t\$service.last_check_result.execution_end\$"
  rotation_interval = 1h
}
EOF
}
node_conf master "$master_port" false >"$m/icinga2.conf"
node_conf satellite "$satellite_port" true >"$s/icinga2.conf"

# What the master syncs to the satellite's zone: the hosts and their services, never the CheckCommand or
# the Service template (each node has its own from its installed definitions). The template's notes_url is
# the view on the host of the web interface; the satellite's page and view are on the satellite's web server.
check_interval=2
mkdir -p "$m/zones.d/sat"
{
  printf 'object CheckCommand "host-none" { command = [ "/bin/true" ] }\n'
  for c in "${computers[@]}"; do
    printf 'object Host "%s" { check_command = "host-none"; enable_active_checks = false; vars.eventlog = true }\n' "$c"
  done
  cat <<EOF
apply Service "eventlog" {
  import "eventlog-service"
  notes_url = "$satellite_view"
  check_interval = ${check_interval}s
  retry_interval = ${check_interval}s
  max_check_attempts = 1
  assign where host.vars.eventlog
}
EOF
} >"$m/zones.d/sat/eventlog.conf"
chown -R "$user:$group" "$m" "$s"

defines() {  # NODE
  local dir=$work/$1
  printf '%s\n' -DNodeName="$1" -DRunAsUser="$user" -DRunAsGroup="$group" -DDataDir="$dir/data" \
    -DLogDir="$dir/log" -DCacheDir="$dir/cache" -DSpoolDir="$dir/spool" -DInitRunDir="$dir/run" \
    -DZonesDir="$dir/zones.d" -DConfigDir="$dir"
}
declare -A daemon
start_node() {  # NODE
  local dir=$work/$1 args
  mapfile -t args < <(defines "$1")
  "${as_user[@]}" icinga2 daemon -c "$dir/icinga2.conf" "${args[@]}" >>"$dir/stdout.log" 2>&1 &
  pids+=($!)
  daemon[$1]=$!
}
stop_node() {  # NODE
  kill -TERM "${daemon[$1]}"
  wait_for 30 stopped "${daemon[$1]}" || fail "$1 did not stop"
}
for node in master satellite; do
  mapfile -t args < <(defines "$node")
  "${as_user[@]}" icinga2 daemon -C -c "$work/$node/icinga2.conf" "${args[@]}" >"$work/$node/verify.log" 2>&1 ||
    fail "icinga2 daemon -C ($node): $(grep -E 'critical|warning' "$work/$node/verify.log" | tail -n 20)"
done

api() {  # PORT METHOD PATH [BODY]
  curl -sS -k --max-time 5 -u "satellite-test:$password" -H 'Accept: application/json' -X "$2" \
    "https://127.0.0.1:$1/v1/$3" ${4:+-d "$4"}
}
api_up() { api "$1" GET status >/dev/null 2>&1; }
start_node satellite
wait_for 60 api_up "$satellite_port" || fail "the satellite's API did not answer: $(tail -n 20 "$s/stdout.log")"
start_node master
wait_for 60 api_up "$master_port" || fail "the master's API did not answer: $(tail -n 20 "$m/stdout.log")"

# Phase 1: ok, warning and error, each checked by the satellite on its own schedule. A check forced from the
# master would do nothing here: the satellite restarted when it received the config, and for 60 s after a
# start it ignores the check times the master sends. A short check_interval needs no forcing.
attr() {  # PORT COMPUTER ATTRIBUTE: an attribute of the computer's service as JSON
  api "$1" GET "objects/services/$2%21eventlog?attrs=$3" | jq -c ".results[0].attrs.$3"
}
result() { attr "$1" "$2" last_check_result; }  # PORT COMPUTER: "null" before the first
from_satellite() { [ "$(result "$master_port" "$1" | jq -r '.check_source // empty')" = satellite ]; }
link="more info <A HREF=\"$satellite_url\">here</A>"
declare -A want_state=([ok-pc]=0 [warning-pc]=1 [error-pc]=2)
declare -A want_output=([ok-pc]="Status: OK" [warning-pc]="$link" [error-pc]="$link")
page=$s/prefix/share/eventlog.html
blocks() { grep -c "^Status:        $1\$" "$page" 2>/dev/null || true; }
for c in "${computers[@]}"; do
  wait_for 60 from_satellite "$c" || fail "no result of $c from the satellite on the master: $(result "$master_port" "$c")"
  r=$(result "$master_port" "$c")
  echo "$c on the master: $(jq -c '{state, output, check_source}' <<<"$r")"
  [ "$(jq -r '.state | floor' <<<"$r")" = "${want_state[$c]}" ] || fail "$c: state $(jq .state <<<"$r")"
  [ "$(jq -r .output <<<"$r")" = "${want_output[$c]}" ] || fail "$c: output $(jq .output <<<"$r")"
  # Both of the service's links in the master's web interface lead to the satellite's web server.
  [ "$(attr "$master_port" "$c" notes_url)" = "\"$satellite_view\"" ] || fail "$c: notes_url $(attr "$master_port" "$c" notes_url)"
done
# The satellite ran them: its page has the blocks, the master's none.
for status in warning error; do
  [ "$(blocks "$status")" -ge 1 ] || fail "no $status block on the satellite's page"
done
[ -z "$(ls -A "$m/prefix/share")" ] || fail "the master's share/ holds: $(ls -A "$m/prefix/share")"
echo "ok, warning and error from the satellite after $((SECONDS - started)) s"

# Phase 2: the master stops during a run of warnings and starts again. The satellite keeps checking; its
# results wait in its replay log for the master.
# The master's shutdown, in whole seconds as the results' times are written: a result the satellite sends
# while the master is going down can be lost (Icinga 2 counts it as delivered and does not replay it).
shutdown_from=$(( $(date +%s) - 1 ))
stop_node master
shutdown_to=$(( $(date +%s) + 1 ))
before=$(blocks warning)
more_warnings() { [ "$(blocks warning)" -ge $((before + 3)) ]; }
wait_for 30 more_warnings || fail "the satellite made no 3 warnings without its master (blocks: $before, then $(blocks warning))"
down_warnings=$(($(blocks warning) - before))
start_node master
wait_for 60 api_up "$master_port" || fail "the restarted master's API did not answer: $(tail -n 20 "$m/stdout.log")"
# Then the satellite stops checking, and once its last check has ended and the master holds its last result,
# the master stops, which writes out the results it received.
api "$satellite_port" POST objects/services '{"filter": "true", "attrs": {"enable_active_checks": false}}' >"$work/disable.json"
jq -e '[.results[].code] == [200, 200, 200]' "$work/disable.json" >/dev/null || fail "could not stop the satellite's checks: $(cat "$work/disable.json")"
idle() { [ "$(api "$satellite_port" GET status/CheckerComponent | jq '.results[0].status.checkercomponent.checker.pending')" = 0 ]; }
wait_for 30 idle || fail "the satellite's checks did not end"
same_last() { [ "$(result "$master_port" "$1" | jq .execution_end)" = "$(result "$satellite_port" "$1" | jq .execution_end)" ]; }
for c in "${computers[@]}"; do
  wait_for 60 same_last "$c" ||
    fail "the master lacks the satellite's last result of $c: $(result "$master_port" "$c"), the satellite's: $(result "$satellite_port" "$c")"
done
stop_node master
stop_node satellite

# Every result the satellite made (its own PerfdataWriter's lines: host, state, source, end of the run)
# reached the master, once each; every warning the satellite made put a block on its page, those made while
# the master was down included, so those reached the master too. The master's page stayed empty.
# Only a result that ended during the master's shutdown may be missing; none may be received twice or
# received without being made.
cat "$s"/spool/service-perfdata.* | sort >"$work/made"
cat "$m"/spool/service-perfdata.* | sort >"$work/received"
comm -13 "$work/made" "$work/received" >"$work/unmade"
[ ! -s "$work/unmade" ] && [ -z "$(uniq -d "$work/received")" ] ||
  fail "the master received results the satellite did not make, or twice: $(cat "$work/unmade"; uniq -d "$work/received")"
comm -23 "$work/made" "$work/received" >"$work/missing"
awk -F'\t' -v from="$shutdown_from" -v to="$shutdown_to" '$4 < from || $4 > to' "$work/missing" >"$work/lost"
[ ! -s "$work/lost" ] ||
  fail "results the satellite made never reached the master (the master went down at $shutdown_from to $shutdown_to): $(cat "$work/lost")"
in_flight=$(grep -c . "$work/missing" || true)
[ "$in_flight" = 0 ] || echo "lost in flight while the master shut down: $(tr '\t\n' ' ;' <"$work/missing")"
is_warning='$1 == "warning-pc" && $2 == "WARNING" && $3 == "satellite"'
warnings=$(awk -F'\t' "$is_warning" "$work/received" | grep -c . || true)
warnings_in_flight=$(awk -F'\t' "$is_warning" "$work/missing" | grep -c . || true)
[ $((warnings + warnings_in_flight)) = "$(blocks warning)" ] ||
  fail "$warnings warnings on the master ($warnings_in_flight lost in flight), $(blocks warning) warning blocks on the satellite's page"
[ -z "$(ls -A "$m/prefix/share")" ] || fail "the master's share/ holds: $(ls -A "$m/prefix/share")"
printf 'results made by the satellite and received by the master: %s, %s of them warnings, %s while the master was down\n' \
  "$(grep -c . "$work/made")" "$warnings" "$down_warnings"
echo "master and satellite: ok in $((SECONDS - started)) s"
