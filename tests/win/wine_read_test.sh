#!/usr/bin/env bash
# The Windows agent's reading of event logs under Wine, the whole way to the check's page.
#
# eventlog-agent-fixtures.exe (the test build, whose event-log calls are served from fixture logs as
# ReadEventLogW serves them) answers the real check over 127.0.0.1: the warning, error and audit failure
# records in the period arrive on the page with the ids the event viewer shows, grouped, and nothing from
# beyond the period. Their text comes through the real FormatMessageW from a message file built here with
# windmc and registered in the prefix's registry: insertion strings, a %%N parameter from the source's
# ParameterMessageFile, a template naming more strings than the record has, a source whose file is missing.
# The shipped eventlog-agent.exe reads Wine's real (empty) logs: Status: OK for Application and System, and
# the Security log, which a new prefix lacks, is an error record naming it, never another log's events.
#
# Channels: the test build again, with agent.conf naming two channels, one of which does not exist, served
# from fixture channel files beside the logs as the Event Log API serves them: the named channel's events of
# the period on the page under the log they count under (levels, audit keywords, the message formatted or
# the event's data), the missing one an error record naming it, nothing of a channel not named nor of one
# whose log the check does not watch; the admin's rules on the channel's events, on the page and in the
# trial (--try-rules). Wine's own wevtapi.dll exports the functions but serves no channel
# (EvtQuery fails without an error code, EvtRender and EvtFormatMessage abort the process), so only the
# shipped exe meets it: a named channel there is an error record saying the API gave no reason.
#
# Needs the exes that the test windows_build made in BUILD_DIR/windows.
#   tests/win/wine_read_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$2" && pwd)
test_name="Wine read test"
# shellcheck source=../shell_support.sh
. "$root/tests/shell_support.sh"
# shellcheck source=wine_support.sh
. "$root/tests/win/wine_support.sh"
require_wine
[ -x "$build/eventlog" ] && [ -x "$build/tests/make_log_fixture" ] || fail "build $build first"

pids=()
make_work wine-read
trap stop_wine EXIT

# The agent and its test build, as the test windows_build made them.
fixtures_exe=$build/windows/agent/win/eventlog-agent-fixtures.exe
shipped_exe=$build/windows/agent/win/eventlog-agent.exe
[ -f "$fixtures_exe" ] && [ -f "$shipped_exe" ] || fail "no $fixtures_exe: the test windows_build makes it"

wine_prefix

# The message files, resource-only DLLs, in the prefix's system32 as a real source's would be.
system32=$WINEPREFIX/drive_c/windows/system32
for name in testmsg testparam; do
  (cd "$work" && x86_64-w64-mingw32-windmc -b -h . -r . "$root/tests/win/$name.mc" &&
   x86_64-w64-mingw32-windres -I . -O coff -i "$name.rc" -o "$name.o" &&
   x86_64-w64-mingw32-g++-posix -shared -nostdlib -Wl,-e,0 -o "$system32/$name.dll" "$name.o") \
    >"$work/$name.log" 2>&1 || fail "message file $name: $(cat "$work/$name.log")"
done
sources='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application'
reg() { "$wine" reg add "$@" /f >>"$work/reg.log" 2>&1 || fail "reg add $*: $(cat "$work/reg.log")"; }
# Two files, the first of which does not exist: the template is looked up in the next.
reg "$sources\\TestSrc" /v EventMessageFile /t REG_EXPAND_SZ \
  /d '%SystemRoot%\system32\nosuch.dll;%SystemRoot%\system32\testmsg.dll'
reg "$sources\\TestSrc" /v ParameterMessageFile /t REG_EXPAND_SZ /d '%SystemRoot%\system32\testparam.dll'
reg "$sources\\NoFile" /v EventMessageFile /t REG_EXPAND_SZ /d '%SystemRoot%\system32\missing.dll'

# The fixture logs, newest record first: seconds ago (generated, or generated/written), source, event id (all
# 32 bits), type as logged, strings. Records are in the order they were written; one is written within the
# period but generated before it, and the one behind it, generated within it, must still be read.
logs=$work/logs
mkdir -p "$logs"
tab=$'\t'
fixture() { tr '|' "$tab" | "$build/tests/make_log_fixture" "$logs/$1.evt" || fail "fixture log $1"; }
fixture Application <<'LOG'
10|TestSrc|0x800003e8|2|C:|92
20|TestSrc|0xc00003e9|1|josé|ignored
25|TestSrc|0xc00003e9|1|josé|ignored
30|NoFile|0xc0000007|1|str one|str two
40|NoKey|0x40000009|4|information only
3700/3380|TestSrc|0x800003e8|2|GENERATED-BEFORE|97
3400/3390|TestSrc|0x800003e8|2|WRITTEN-LATER|96
9000|TestSrc|0x800003e8|2|OLD-RECORD|99
50|TestSrc|0x800003e8|2|BEHIND-THE-CUT|98
LOG
fixture System <<'LOG'
15|Service Control Manager|0xc0001b58|1|Print Spooler|%%2
LOG
fixture Security <<'LOG'
5|Microsoft-Windows-Security-Auditing|4625|0x10|bob
LOG

# The agent's settings and password, as an admin would write them.
conf=$work/agent
mkdir -p "$conf"
printf 'bind=127.0.0.1\nallowed=127.0.0.1\ncname=WINEPC\n' >"$conf/agent.conf"
printf 'secret\n' | "$wine" "$shipped_exe" --write-password --config-dir "$(win_path "$conf")" >"$work/password.log" 2>&1 ||
  fail "writing the password: $(cat "$work/password.log")"

# check_run NAME PORT APPLICATION SYSTEM SECURITY: the check against the agent on PORT watching those logs
# (1 or 0), from a directory of its own; its output in $work/NAME/out, its status in status, its page in
# $work/NAME/share/eventlog.html.
check_run() {
  local dir=$work/$1
  mkdir -p "$dir/etc" "$dir/share" "$dir/bin"
  cat >"$dir/etc/eventlog.conf" <<CONF
url=http://monitor.example/eventlog/eventlog.html
logsize=100000

[pc]
ip=127.0.0.1
port=$2
period=60
applicationlog=$3
systemlog=$4
securitylog=$5
auditFailure=1/5
auditSuccess=0
error=1/5
warning=1/50
information=0
CONF
  printf 'secret\n' >"$dir/etc/ntpasswd"
  status=0
  (cd "$dir/bin" && timeout 120 "$build/eventlog" pc >"$dir/out" 2>"$dir/err") || status=$?
  [ ! -s "$dir/err" ] || fail "the check wrote on standard error: $(cat "$dir/err")"
}
has() { grep -qF -- "$2" "$1" || fail "page $1 lacks \"$2\": $(cat "$1")"; }
lacks() { ! grep -qF -- "$2" "$1" || fail "page $1 holds \"$2\": $(cat "$1")"; }

# The test build finds its fixture logs through the environment, which Wine hands to Windows programs.
export EVENTLOG_AGENT_FIXTURES
EVENTLOG_AGENT_FIXTURES=$(win_path "$logs")
exe=$fixtures_exe
start_wine_agent fixtures "$conf"
check_run fixtures "$(cat "$work/fixtures.port")" 1 1 1
page=$work/fixtures/share/eventlog.html
[ "$status" = 1 ] || fail "fixture logs: status $status, expected 1: $(cat "$work/fixtures/out") $(cat "$page" 2>/dev/null)"
grep -q 'eventlog.html' "$work/fixtures/out" || fail "no link line: $(cat "$work/fixtures/out")"
has "$page" "Computer:      WINEPC"
has "$page" "Status:        warning"
# Inserts from the record, the id without its severity bits, the warning's type.
has "$page" "Message:       Disk C: is 92 percent full."
has "$page" "Event id:      1000"
has "$page" "Event type:    warning"
# A parameter from the parameter file, an insert the record lacks left visible, UTF-16 made UTF-8,
# identical events grouped.
has "$page" "Message:       Access DELETE by josé to %5."
has "$page" "Event id:      1001"
has "$page" "Message count: 2"
# A missing message file, and a source with no key: the insertion strings; %%2 from the system's messages.
has "$page" "Message:       str one, str two"
has "$page" "Message:       Print Spooler, "
lacks "$page" "%%2"
# Audit failure travels as 10.
has "$page" "Event type:    audit failure"
has "$page" "Event id:      4625"
# Nothing from beyond the period, nor from behind the first record written before it, nor below a
# threshold; a record generated within the period but written after one generated before it is there.
lacks "$page" "OLD-RECORD"
lacks "$page" "BEHIND-THE-CUT"
lacks "$page" "GENERATED-BEFORE"
has "$page" "Message:       Disk WRITTEN-LATER is 96 percent full."
lacks "$page" "information only"
lacks "$page" "eventlog-agent"

# The admin's rules: the same logs answered as the rules leave them, the rules' own event in the agent's
# output, and the trial of the rules over the same logs.
rules=$work/rules
mkdir -p "$rules"
cp "$conf/agent.conf" "$conf/password" "$rules/"
cat >"$rules/rules.conf" <<'RULES'
# The Access events of TestSrc concern nobody; tell me when NoKey's event 9 happens.
ignore source=testsrc id=1001
count-as error source=NoKey id=9 type=information
ignore log=application message="str one*"
ignore log=security type=audit-failure
RULES
start_wine_agent ruled "$rules"
tr -d '\r' <"$work/ruled.out" | grep -qxF "eventlog-agent: The event-log agent applies 4 rules from $(win_path "$rules")\\rules.conf to the events it answers with; the first rule that matches an event decides." ||
  fail "the agent did not say it loaded the rules: $(cat "$work/ruled.out")"
check_run ruled "$(cat "$work/ruled.port")" 1 1 1
page=$work/ruled/share/eventlog.html
[ "$status" = 1 ] || fail "with the rules: status $status, expected 1: $(cat "$work/ruled/out") $(cat "$page" 2>/dev/null)"
has "$page" "Message:       Disk C: is 92 percent full."
has "$page" "Message:       information only"
lacks "$page" "josé"
lacks "$page" "str one"
lacks "$page" "4625"
lacks "$page" "eventlog-agent"

# The trial over the same logs, with the check's thresholds on its command line.
trial() {
  "$wine" "$exe" --try-rules --config-dir "$(win_path "$rules")" --minutes 60 "$@" >"$work/trial.out" 2>&1 ||
    fail "--try-rules: status $?: $(cat "$work/trial.out")"
  tr -d '\r' <"$work/trial.out" >"$work/trial.txt"
}
trial auditFailure=1/5 error=1/5 warning=1/50
for line in \
  "Rules: $(win_path "$rules")\\rules.conf, 4 rules" \
  "  rule 1 (line 2): matched 2 events: ignore source=testsrc id=1001" \
  "  rule 2 (line 3): matched 1 event: count-as error source=NoKey id=9 type=information" \
  "  rule 3 (line 4): matched 1 event: ignore log=application message=\"str one*\"" \
  "  rule 4 (line 5): matched 1 event: ignore log=security type=audit-failure" \
  "Events: 8 in the last 60 minutes of the application, system and security logs" \
  "Thresholds: auditFailure=1/5 auditSuccess=0 error=1/5 warning=1/50 information=0" \
  "Without the rules: warning, 6 records" \
  "  error, 2 events: application, TestSrc, id 1001: Access DELETE by josé to %5." \
  "With the rules: warning, 4 records" \
  "  error, 1 event: application, NoKey, id 9: information only"; do
  grep -qxF -- "$line" "$work/trial.txt" || fail "the trial lacks the line \"$line\": $(cat "$work/trial.txt")"
done
[ "$(grep -c 'josé' "$work/trial.txt")" = 1 ] || fail "the trial shows the ignored events with the rules: $(cat "$work/trial.txt")"

# Rules the agent refuses: a file others can change, and a mistake, each named in the agent's own event.
chmod o+w "$rules/rules.conf"
run_wine_agent open-rules "$rules"
[ "$status" = 1 ] && tr -d '\r' <"$work/open-rules.out" | grep -qF "eventlog-agent: The event-log agent cannot start, as its rules are refused: $(win_path "$rules")\\rules.conf: S-1-1-0 can change it (S-1-1-0 is" ||
  fail "rules others can change: status $status: $(cat "$work/open-rules.out")"
"$wine" "$exe" --try-rules --config-dir "$(win_path "$rules")" >"$work/open-trial.out" 2>&1 && fail "the trial took rules others can change"
grep -qF "rules.conf: S-1-1-0 can change it" "$work/open-trial.out" || fail "the trial's refusal: $(cat "$work/open-trial.out")"
chmod o-w "$rules/rules.conf"
printf 'ignore id=1\ncount-as fatal id=2\n' >"$rules/rules.conf"
run_wine_agent bad-rules "$rules"
[ "$status" = 1 ] && tr -d '\r' <"$work/bad-rules.out" | grep -qxF "eventlog-agent: The event-log agent cannot start, as its rules are refused: $(win_path "$rules")\\rules.conf: line 2: count-as needs the type to count as: error, warning, information, audit-success or audit-failure" ||
  fail "a wrong rule: status $status: $(cat "$work/bad-rules.out")"

# The shipped exe on Wine's own logs: empty, and no Security log in a new prefix.
exe=$shipped_exe
start_wine_agent shipped "$conf"
check_run empty "$(cat "$work/shipped.port")" 1 1 0
[ "$status" = 0 ] && grep -qx 'Status: OK' "$work/empty/out" ||
  fail "Wine's empty logs: status $status: $(cat "$work/empty/out")"
check_run security "$(cat "$work/shipped.port")" 1 0 1
page=$work/security/share/eventlog.html
[ "$status" = 2 ] || fail "no Security log: status $status, expected 2: $(cat "$work/security/out")"
has "$page" "Source:        eventlog-agent"
has "$page" "the Security log does not exist here"

# The channels, newest last as they were written: seconds since 1970, provider, id, qualifiers, level,
# keywords, message ("-": none; "!": with inserts not filled in), the event's data.
now=$(date +%s)
channel() { tr '|' "$tab" >"$logs/$1.channel"; }
channel 'Microsoft-Windows-PowerShell%4Operational' <<LOG
$((now - 9000))|Microsoft-Windows-PowerShell|4100|-|2|0x0|OLD-CHANNEL-EVENT
$((now - 60))|Microsoft-Windows-PowerShell|4105|-|4|0x0|Information only.
$((now - 50))|Microsoft-Windows-Security-Auditing|4625|-|0|0x8010000000000000|An account failed to log on.
$((now - 40))|Microsoft-Windows-PowerShell|4106|-|1|0x0|-|CHANNEL-INSERT-ONE|two
$((now - 30))|Microsoft-Windows-PowerShell|4100|-|2|0x0|!Error Message = %3 in Get-Thing
$((now - 20))|Microsoft-Windows-PowerShell|4104|-|3|0x0|Creating Scriptblock text (1 of 1):\r\n\tGet-Process\r\n
LOG
channel Application <<LOG
$((now - 5))|Application Error|1000|0|2|0x80000000000000|APPLICATION-CHANNEL-EVENT
LOG
channel Setup <<LOG
$((now - 5))|Microsoft-Windows-Servicing|2|-|2|0x0|SETUP-CHANNEL-EVENT
LOG
# settings DIR CHANNEL...: a settings directory naming the channels, with the password.
settings() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  { printf 'bind=127.0.0.1\nallowed=127.0.0.1\ncname=WINEPC\n'; printf 'channel=%s\n' "$@"; } >"$dir/agent.conf"
  printf 'secret\n' | "$wine" "$shipped_exe" --write-password --config-dir "$(win_path "$dir")" >"$work/password.log" 2>&1 ||
    fail "writing the password: $(cat "$work/password.log")"
}
settings channels 'Microsoft-Windows-PowerShell/Operational > application' 'Microsoft-Windows-Missing/Operational > system'
exe=$fixtures_exe
start_wine_agent channels "$work/channels"
check_run named "$(cat "$work/channels.port")" 1 1 1
page=$work/named/share/eventlog.html
[ "$status" = 2 ] || fail "channels: status $status, expected 2: $(cat "$work/named/out") $(cat "$page" 2>/dev/null)"
# The classic logs as before, the channel's events beside them, the source naming the channel.
has "$page" "Message:       Disk C: is 92 percent full."
has "$page" "Source:        Microsoft-Windows-PowerShell/Operational"
has "$page" "Message:       Creating Scriptblock text (1 of 1): Get-Process"
has "$page" "Event id:      4104"
has "$page" "Message:       Error Message = %3 in Get-Thing"
# A critical event without a message: its data; an audit failure by its keyword at level 0.
has "$page" "Message:       CHANNEL-INSERT-ONE, two"
has "$page" "Event id:      4106"
has "$page" "Source:        Microsoft-Windows-Security-Auditing (Microsoft-Windows-PowerShell/Operational)"
has "$page" "Message:       An account failed to log on."
# The missing channel, named; nothing older than the period, below a threshold, or of channels not named.
has "$page" "the channel Microsoft-Windows-Missing/Operational does not exist here"
lacks "$page" "OLD-CHANNEL-EVENT"
lacks "$page" "Information only."
lacks "$page" "APPLICATION-CHANNEL-EVENT"
lacks "$page" "SETUP-CHANNEL-EVENT"
# The types as the reply carries them, in the order of the page's records (newest first).
types=$(grep -A4 'Source: .*Operational)\?$' "$page" |
  sed -n 's/^Event type: *//p' | tr '\n' ' ')
[ "$types" = "warning error error audit failure " ] || fail "the channel's types: \"$types\": $(cat "$page")"
# A check that does not watch the System log: the missing channel counted under it is not looked for.
check_run unwatched "$(cat "$work/channels.port")" 1 0 1
page=$work/unwatched/share/eventlog.html
has "$page" "Source:        Microsoft-Windows-PowerShell/Operational"
lacks "$page" "Microsoft-Windows-Missing"

# The rules on the channel's events (their log the one they count under, their source as the page shows
# it), on the page and in the trial; the missing channel stays an error record.
cp -r "$work/channels" "$work/ruled-channels"
cat >"$work/ruled-channels/rules.conf" <<'RULES'
ignore source=Microsoft-Windows-PowerShell/Operational id=4104
count-as error log=application id=4105 type=information
ignore message="Error Message*"
RULES
start_wine_agent ruled-channels "$work/ruled-channels"
check_run ruled-named "$(cat "$work/ruled-channels.port")" 1 1 1
page=$work/ruled-named/share/eventlog.html
lacks "$page" "Creating Scriptblock"
lacks "$page" "Error Message"
has "$page" "Message:       Information only."
grep -B4 'Message:       Information only.' "$page" | grep -qx 'Event type:    error' ||
  fail "the count-as rule: $(cat "$page")"
has "$page" "Message:       CHANNEL-INSERT-ONE, two"
has "$page" "the channel Microsoft-Windows-Missing/Operational does not exist here"
"$wine" "$exe" --try-rules --config-dir "$(win_path "$work/ruled-channels")" --minutes 60 >"$work/channel-trial.out" 2>&1 ||
  fail "--try-rules with channels: status $?: $(cat "$work/channel-trial.out")"
for line in \
  "  rule 1 (line 1): matched 1 event: ignore source=Microsoft-Windows-PowerShell/Operational id=4104" \
  "  rule 2 (line 2): matched 1 event: count-as error log=application id=4105 type=information" \
  "  rule 3 (line 3): matched 1 event: ignore message=\"Error Message*\""; do
  tr -d '\r' <"$work/channel-trial.out" | grep -qxF -- "$line" ||
    fail "the trial with channels lacks the line \"$line\": $(cat "$work/channel-trial.out")"
done

# The shipped exe with a channel named, on Wine's wevtapi.dll.
settings wine-channels 'Microsoft-Windows-PowerShell/Operational > application'
exe=$shipped_exe
start_wine_agent wine-channels "$work/wine-channels"
check_run wine "$(cat "$work/wine-channels.port")" 1 1 0
page=$work/wine/share/eventlog.html
[ "$status" = 2 ] || fail "Wine's wevtapi: status $status, expected 2: $(cat "$work/wine/out")"
# (The page wraps the message's line.)
has "$page" "Message:       the channel Microsoft-Windows-PowerShell/Operational could not be read: the Event"
has "$page" "Log API gave no reason"
echo "PASS: Wine read test in ${SECONDS} s"
