#!/usr/bin/env bash
# eventlog-agent.exe with tls=on under Wine against the real check on Linux over 127.0.0.1, with certificates
# made by scripts/make-certificates in the test's directory as an admin makes them (a site's CA, the computer
# winpc with 127.0.0.1, an expired computer, and another site's CA with its own winpc):
# - over TLS the check gets "Status: OK" from the shipped agent, which says it answers over TLS only;
# - the refusals, each the check's one line, status 2 and the old page, and the agent's own event: a plain
#   agent for a computer set for TLS, an agent with tls=on for a computer in clear text, the agent's
#   certificate from another CA, for another name, expired, the check without a certificate, with one from
#   another CA, expired, with a name not in tls-clients=; a connection silent in its handshake is reset
#   after the request's 5 s; refused again, each kind and host writes one event, and the agent's stop its
#   summary;
# - through a relay on 127.0.0.1 that records every byte both ways, a long reply with a message from the
#   tests' build (fixture logs): neither the password, nor the request, nor the message or the verdict is on
#   the wire, while the page shows the message;
# - a key file everyone can read, a CA file everyone can change, a key not of the certificate and a
#   certificate file that is none stop the agent, naming the file.
# Needs the exes that the test windows_build made in BUILD_DIR/windows and the check's build (eventlog,
# eventlog-tls) in BUILD_DIR. Skipped (77) without Wine, the mingw-w64 tools or openssl, except with CI=true,
# where that fails.
#   tests/win/wine_tls_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
test_name="Wine TLS test"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
# shellcheck source=wine_support.sh
. "$source/tests/win/wine_support.sh"
require_wine
require_tools openssl python3
exe=$build/windows/agent/win/eventlog-agent.exe
fixtures=$build/windows/agent/win/eventlog-agent-fixtures.exe
[ -f "$exe" ] && [ -f "$fixtures" ] || fail "no $exe or $fixtures: the test windows_build makes them"
[ -x "$build/eventlog" ] && [ -x "$build/eventlog-tls" ] && [ -x "$build/tests/make_log_fixture" ] ||
  fail "build $build first"
pids=()
make_work wine-tls
trap stop_wine EXIT

# The certificates, as doc/01 has an admin make them, in two settings directories of the check: the site's
# and another site's.
certify() {  # ETC ARGUMENT...
  local etc=$1
  shift
  "$source/scripts/make-certificates" --etc "$etc" --check-name monitor.example "$@" >>"$work/certificates.log" 2>&1 ||
    fail "make-certificates $*: $(cat "$work/certificates.log")"
}
site=$work/check/etc
other=$work/other-site
mkdir -p "$work/check/bin" "$site" "$work/check/share" "$other"
certify "$site" ca
certify "$site" computer winpc --ip 127.0.0.1
certify "$site" --not-before 20200101000000Z --not-after 20210101000000Z computer old
certify "$other" ca
certify "$other" computer winpc --ip 127.0.0.1
tls=$site/tls

wine_prefix

# agent NAME EXE [LINE...]: the settings directory NAME (agent.conf of the lines after bind=, allowed= and
# cname=, the password "right-pw") and the agent EXE in the foreground on a free port, its port in PORT_NAME.
# TLS's files are copied in by the caller's lines' names: agent_files NAME DIR copies DIR's agent.pem and
# agent.key and the site's ca.pem.
settings() {
  local name=$1
  shift
  agent_settings "$name" 'bind=127.0.0.1' 'allowed=127.0.0.1' 'cname=WINPC' "$@"
}
agent_files() {  # NAME FROM: the agent's certificate and key of FROM, the site's CA, as an admin copies them
  install -m 0644 "$2/agent.pem" "$work/$1/agent.pem"
  install -m 0600 "$2/agent.key" "$work/$1/agent.key"
  install -m 0644 "$tls/ca.pem" "$work/$1/ca.pem"
}
tls_lines=('tls=on' 'tls-certificate=agent.pem' 'tls-key=agent.key' 'tls-ca=ca.pem')
# said NAME: the agent's output (its Application-log events) without carriage returns.
said() { tr -d '\r' <"$work/$1.out"; }
agent_said() { said "$1" | grep -qxF "eventlog-agent: $2"; }
expect_said() { wait_for 10 agent_said "$1" "$2" || fail "agent $1 did not say \"$2\": $(said "$1")"; }
said_count() { said "$1" | grep -cF "eventlog-agent: $2" || true; }

# The check installed as in PREFIX/{bin,etc,share}, watching computer winpc at 127.0.0.1:PORT; its TLS
# settings the section given (none: clear text).
cp "$build/eventlog" "$build/eventlog-tls" "$work/check/bin/"
printf 'right-pw\n' >"$site/ntpasswd"
check_conf() { write_check_settings "$site/eventlog.conf" "$1" 100000; }  # PORT
# The section make-certificates prints, and lines of it replaced: section [KEY=VALUE|KEY=]...
section() {
  local text edit key
  text=$("$source/scripts/make-certificates" --etc "$site" settings winpc) || fail "make-certificates settings"
  for edit in "$@"; do
    key=${edit%%=*}
    if grep -q "^$key=" <<<"$text"; then
      text=$(sed "s#^$key=.*#$edit#" <<<"$text" | sed "/^$key=\$/d")
    else
      text+=$'\n'$edit
    fi
  done
  printf '%s\n' "$text"
}
# run_check PORT [SECTION_TEXT]: the check once, from bin/ as the scheduler runs it, bounded by 60 s: its
# output in out, its status in status; the page is reset to "the old page" first.
run_check() {
  check_conf "$1"
  rm -f "$site/eventlog-tls.conf"
  if [ $# -ge 2 ]; then
    printf '%s\n' "$2" >"$site/eventlog-tls.conf"
    chmod 0644 "$site/eventlog-tls.conf"
  fi
  printf 'the old page\n' >"$work/check/share/eventlog.html"
  status=0
  out=$(cd "$work/check/bin" && timeout 60 ./eventlog winpc 2>"$work/check.err") || status=$?
  [ ! -s "$work/check.err" ] || fail "the check wrote on standard error: $(cat "$work/check.err")"
}
old_page() { [ "$(cat "$work/check/share/eventlog.html")" = "the old page" ]; }

echo "== over TLS"
settings good "${tls_lines[@]}"
agent_files good "$tls/winpc"
start_wine_agent good "$work/good"
good_pid=${pids[-1]}
good=$(cat "$work/good.port")
ca_win="$(win_path "$work/good")\\ca.pem"
expect_said good "The event-log agent answers over TLS only (tls=on), with the certificate in $(win_path "$work/good")\\agent.pem, to checks whose certificate the CA in $ca_win signed."
run_check "$good" "$(section)"
[ "$status" = 0 ] && [ "$out" = "Status: OK" ] || fail "over TLS: status $status: $out ($(said good))"
run_check "$good" "$(section)"
[ "$status" = 0 ] && [ "$out" = "Status: OK" ] || fail "over TLS again: status $status: $out"
if said good | grep -q 'TLS handshake\|Refused\|ended without'; then fail "a good exchange left an event: $(said good)"; fi

# The agents of the refusals beside it: one in clear text, one with another site's certificate, one with an
# expired one, one that accepts another check's name only.
settings plain
start_wine_agent plain "$work/plain"
settings stranger "${tls_lines[@]}"
agent_files stranger "$other/tls/winpc"
start_wine_agent stranger "$work/stranger"
settings old "${tls_lines[@]}"
agent_files old "$tls/old"
start_wine_agent old "$work/old"
settings names "${tls_lines[@]}" 'tls-clients=other-monitor.example'
agent_files names "$tls/winpc"
start_wine_agent names "$work/names"
# Each kind of refusal is written once a minute per host: a second agent like the first for a second
# refusal of the check's certificate.
settings second "${tls_lines[@]}"
agent_files second "$tls/winpc"
start_wine_agent second "$work/second"
settings third "${tls_lines[@]}"
agent_files third "$tls/winpc"
start_wine_agent third "$work/third"

echo "== refusals"
# Each case: what, the agent, the check's TLS section as the lines replaced in make-certificates' ("-" for
# none), the check's line, the agent's event.
cases=(
  "a plain agent for a computer set for TLS|plain||Error: the agent did not answer in TLS: Connection reset by peer|The exchange with 127.0.0.1 ended without a whole reply: the request does not start with nbytes= (its first bytes are a TLS handshake: the check asks over TLS, and this agent's tls= is off)."
  "an agent with tls=on for a computer in clear text|good|-|Connection reset by peer|Refused a connection from 127.0.0.1: it did not start TLS, as its first bytes are no TLS handshake (wrong version number); the agent answers over TLS only (tls=on)."
  "the agent's certificate from another CA|stranger||Error: the agent's certificate is not signed by the CA in $tls/ca.pem|The TLS handshake with 127.0.0.1 failed: it refused the agent's certificate: unknown CA."
  "the agent's certificate for another name|good|name=winpc2|Error: the agent's certificate is not for winpc2|The TLS handshake with 127.0.0.1 failed: it refused the agent's certificate: bad certificate."
  "the agent's certificate expired|old|name=old|Error: the agent's certificate expired on 2021-01-01 00:00 UTC|The TLS handshake with 127.0.0.1 failed: it refused the agent's certificate: certificate expired."
  "no certificate of the check|good|certificate= key=|Error: the agent requires the check's certificate, and none is set for winpc in ../etc/eventlog-tls.conf|Refused a connection from 127.0.0.1: it showed no certificate, and the agent requires one signed by the CA in $ca_win."
  "the check's certificate from another CA|second|certificate=$other/tls/winpc/check.pem key=$other/tls/winpc/check.key|Error: the agent refused the check's certificate: unknown CA|Refused a connection from 127.0.0.1: its certificate is not signed by the CA in $(win_path "$work/second")\\ca.pem (unable to get local issuer certificate)."
  "the check's certificate expired|third|certificate=$tls/old/check.pem key=$tls/old/check.key|Error: the agent refused the check's certificate: certificate expired|Refused a connection from 127.0.0.1: its certificate expired on 2021-01-01 00:00 UTC."
  "the check's name not in tls-clients=|names||Error: the agent refused the check's certificate: bad certificate|Refused a connection from 127.0.0.1: its certificate names none of tls-clients= (other-monitor.example)."
)
for case in "${cases[@]}"; do
  IFS='|' read -r what name edits want event <<<"$case"
  port=$(cat "$work/$name.port")
  # shellcheck disable=SC2086  # the edits are words
  if [ "$edits" = - ]; then run_check "$port"; else run_check "$port" "$(section $edits)"; fi
  [ "$status" = 2 ] && [ "$out" = "$want" ] || fail "$what: status $status, '$out', not 2, '$want' ($(said "$name"))"
  old_page || fail "$what: the page changed: $(head -c 300 "$work/check/share/eventlog.html")"
  expect_said "$name" "$event"
  echo "$what: $out; the agent: $event"
done

echo "== a connection silent in its handshake holds its slot for the request's 5 s"
/usr/bin/python3 - "$(cat "$work/names.port")" >"$work/silent.out" 2>&1 <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
start = time.monotonic()
try:
    while s.recv(1000):
        pass
except ConnectionResetError:
    pass
print("%.1f" % (time.monotonic() - start))
PY
seconds=$(cat "$work/silent.out")
awk -v s="$seconds" 'BEGIN { exit !(s >= 4.5 && s < 10) }' || fail "a silent connection was ended after $seconds s"
expect_said names "The TLS handshake with 127.0.0.1 failed: it was not over within 5 s."

echo "== refused again: one event per kind and host, and the summary at the stop"
for _ in 1 2 3; do
  run_check "$good"
  [ "$status" = 2 ] || fail "clear text again: status $status: $out"
done
sleep 1
[ "$(said_count good 'Refused a connection from 127.0.0.1: it did not start TLS')" = 1 ] ||
  fail "the refused connections wrote more than one event: $(said good)"
kill -INT "$good_pid"
wait_for 20 stopped "$good_pid" || fail "the agent kept running after Ctrl+C"
expect_said good "3 more connections from 127.0.0.1 were refused in the last minute as they did not start TLS, the last because its first bytes are no TLS handshake (wrong version number)."

echo "== nothing readable on the wire"
# The tests' build answers from a fixture log with a warning whose message must reach the page, in a reply
# of several blocks, through a relay that records both directions.
logs=$work/logs
mkdir -p "$logs"
message="the message text behind the warning"
for i in $(seq 1 100); do printf '%s\tDisk\t0x80000%03x\t2\t%s %s\n' "$((i * 10))" "$i" "$message" "$i"; done |
  "$build/tests/make_log_fixture" "$logs/System.evt" || fail "the fixture log"
for log in Application Security; do
  printf '' | "$build/tests/make_log_fixture" "$logs/$log.evt" || fail "the fixture log $log"
done
settings wire "${tls_lines[@]}"
agent_files wire "$tls/winpc"
export EVENTLOG_AGENT_FIXTURES
EVENTLOG_AGENT_FIXTURES=$(win_path "$logs")
shipped=$exe
exe=$fixtures
start_wine_agent wire "$work/wire"
exe=$shipped
/usr/bin/python3 - "$(cat "$work/wire.port")" "$work/relay" >"$work/relay.out" 2>&1 <<'PY' &
# One connection relayed from a port of its own to the agent's; every byte each way recorded in FILE.up and
# FILE.down. Prints its port first.
import select, socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
listener.settimeout(60)
check, _ = listener.accept()
agent = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
records = {check: open(sys.argv[2] + ".up", "wb"), agent: open(sys.argv[2] + ".down", "wb")}
peer = {check: agent, agent: check}
open_ = {check, agent}
end = time.monotonic() + 60
while open_ and time.monotonic() < end:
    ready, _, _ = select.select(list(open_), [], [], 1)
    for s in ready:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            open_.discard(s)
            try:
                peer[s].shutdown(socket.SHUT_WR)
            except OSError:
                pass
            continue
        records[s].write(data)
        peer[s].sendall(data)
for f in records.values():
    f.close()
print("relayed", flush=True)
PY
pids+=($!)
wait_for 10 test -s "$work/relay.out" || fail "the relay did not start"
relay=$(head -n 1 "$work/relay.out")
run_check "$relay" "$(section)"
[ "$status" = 2 ] && [ "$out" = 'more info <A HREF="http://monitor.example/eventlog/eventlog.html">here</A>' ] ||
  fail "through the relay: status $status: $out ($(said wire))"
grep -qF "$message 100" "$work/check/share/eventlog.html" || fail "the page lacks the message"
wait_for 20 grep -q relayed "$work/relay.out" || fail "the relay did not end: $(cat "$work/relay.out")"
[ "$(head -c 1 "$work/relay.up" | od -An -tx1 | tr -d ' ')" = 16 ] &&
  [ "$(head -c 1 "$work/relay.down" | od -An -tx1 | tr -d ' ')" = 16 ] || fail "the first bytes each way are no TLS handshake"
[ "$(stat -c %s "$work/relay.down")" -gt 4000 ] || fail "the reply on the wire is short: $(stat -c %s "$work/relay.down") bytes"
for secret in right-pw key= "the message text" stat= Disk WINPC; do
  if grep -qaF -- "$secret" "$work/relay.up" "$work/relay.down"; then fail "'$secret' is on the wire"; fi
done
echo "the wire: $(stat -c %s "$work/relay.up") bytes to the agent, $(stat -c %s "$work/relay.down") to the check, none readable"

echo "== files the agent refuses"
# refuses NAME TEXT [SETUP...]: with the good files and then SETUP run in the settings directory, the agent
# does not start and says TEXT. Wine derives a file's access list from its Unix mode: what others may do,
# Everyone may.
refuses() {
  local name=$1 text=$2
  shift 2
  settings "$name" "${tls_lines[@]}"
  agent_files "$name" "$tls/winpc"
  (cd "$work/$name" && eval "$@")
  run_wine_agent "$name" "$work/$name"
  [ "$status" = 1 ] || fail "$name: status $status: $(said "$name")"
  agent_said "$name" "The event-log agent cannot start, as a file it needs for TLS is refused: $(win_path "$work/$name")\\$text" ||
    fail "$name: $(said "$name")"
  echo "$name: $(said "$name" | grep 'cannot start')"
}
refuses open-key 'agent.key: S-1-1-0 can read it (S-1-1-0 is Everyone); only SYSTEM and Administrators may be able to read it' 'chmod o+r agent.key'
refuses open-ca 'ca.pem: S-1-1-0 can change it (S-1-1-0 is Everyone); only SYSTEM and Administrators may be able to change it' 'chmod o+w ca.pem'
refuses other-key 'agent.key: the key does not belong to the certificate' "install -m 0600 '$tls/old/agent.key' agent.key"
refuses no-certificate 'agent.pem: no certificate in it' 'printf "not a certificate\n" >agent.pem'
echo "PASS in $SECONDS s"
