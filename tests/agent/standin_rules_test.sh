#!/usr/bin/env bash
# The stand-in agent with the admin's rules, as the Windows agent takes them: --try-rules prints the trial
# over the sample events, a wrong rule stops it with the line named, and in demo mode the real check gets
# the reply as the rules leave the events.
#   tests/agent/standin_rules_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$2" && pwd)
test_name="stand-in rules test"
# shellcheck source=../shell_support.sh
. "$root/tests/shell_support.sh"
agent=$build/eventlog-agent
events=$root/agent/standin/sample-events.tsv
pids=()
make_work standin-rules
trap stop_all EXIT

cat >"$work/rules.conf" <<'RULES'
# The controller errors of Disk concern nobody; the spooler's crash is a warning here.
ignore source=disk id=11
count-as warning log=system source="Service Control Manager" id=7034 message="The Print Spooler service*"
RULES

"$agent" --events "$events" --try-rules --rules "$work/rules.conf" error=1/5 warning=10/50 securitylog=0 \
  >"$work/trial.out" 2>"$work/trial.err" || fail "--try-rules: status $?: $(cat "$work/trial.err")"
[ ! -s "$work/trial.err" ] || fail "--try-rules wrote on standard error: $(cat "$work/trial.err")"
for line in \
  "Rules: $work/rules.conf, 2 rules" \
  "  rule 1 (line 2): matched 2 events: ignore source=disk id=11" \
  "  rule 2 (line 3): matched 1 event: count-as warning log=system source=\"Service Control Manager\" id=7034 message=\"The Print Spooler service*\"" \
  "Events: 9 in the last 60 minutes of the application and system logs" \
  "Without the rules: warning, 2 records" \
  "With the rules: ok, 0 records"; do
  grep -qxF -- "$line" "$work/trial.out" || fail "the trial lacks \"$line\": $(cat "$work/trial.out")"
done

printf 'ignore id=11\nignore id=4800-4700\n' >"$work/bad.conf"
status=0
"$agent" --events "$events" --try-rules --rules "$work/bad.conf" >"$work/bad.out" 2>&1 || status=$?
[ "$status" = 2 ] && grep -qF "eventlog-agent: $work/bad.conf: line 2: id: the range \"4800-4700\" runs backwards" "$work/bad.out" ||
  fail "a wrong rule: status $status: $(cat "$work/bad.out")"

# Demo mode with the rules, against the real check: the errors it would see are ignored or counted as warnings.
printf 'pw\n' >"$work/passwd"
"$agent" --port-file "$work/port" --events "$events" --passwd "$work/passwd" --cname DEMO --rules "$work/rules.conf" \
  --timeout 20 >"$work/agent.out" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/port" || fail "the stand-in did not start: $(cat "$work/agent.out")"
mkdir -p "$work/check/bin" "$work/check/etc" "$work/check/share"
cat >"$work/check/etc/eventlog.conf" <<CONF
url=http://monitor.example/eventlog/eventlog.html
logsize=64
[demo]
ip=127.0.0.1
port=$(cat "$work/port")
period=60
applicationlog=1
systemlog=1
securitylog=0
auditFailure=0
auditSuccess=0
error=1/5
warning=1/50
information=0
CONF
cp "$work/passwd" "$work/check/etc/ntpasswd"
status=0
(cd "$work/check/bin" && timeout 30 "$build/eventlog" demo >"$work/check.out" 2>&1) || status=$?
page=$work/check/share/eventlog.html
[ "$status" = 1 ] || fail "the check with the rules: status $status, expected 1: $(cat "$work/check.out")"
grep -qF "The Print Spooler service terminated unexpectedly" "$page" || fail "the page lacks the spooler's warning"
if grep -qF "controller error" "$page"; then fail "the page shows the ignored Disk errors: $(cat "$page")"; fi
echo "PASS: stand-in rules test"
