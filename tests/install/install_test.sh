#!/usr/bin/env bash
# Installs the built check into an empty prefix, runs the installed check from PREFIX/bin against the
# demo agent on 127.0.0.1, checks that a second install keeps the admin's settings, and builds the
# Debian package and unpacks it into a scratch root: its layout, conffiles, scheduler definitions and
# manual page.
#   tests/install/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-install.XXXXXX")
agent=
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/eventlog etc/eventlog.conf etc/eventlog.conf.sample man/man1/eventlog.1 \
  schedulers/nagios4/eventlog.cfg schedulers/icinga2/eventlog.conf; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
cmp -s "$prefix/man/man1/eventlog.1" "$source/doc/eventlog.1" || fail "man/man1/eventlog.1 is not doc/eventlog.1"
# share/ is the page's alone, and only its owner and group may open it (and so take its lock).
[ -d "$prefix/share" ] || fail "share/ not installed"
[ "$(stat -c %a "$prefix/share")" = 751 ] || fail "share/ has mode $(stat -c %a "$prefix/share"), expected 751"
[ -z "$(ls -A "$prefix/share")" ] || fail "share/ holds more than the page: $(ls -A "$prefix/share")"

# definitions DIR NAGIOS-FILE ICINGA-FILE: both run the check from DIR/bin, the computer name apart.
definitions() {
  grep -q '^[[:space:]]*command_name[[:space:]]*check_eventlog$' "$2" || fail "$2: no command check_eventlog"
  grep -qF "command_line    cd $1/bin && ./eventlog \$ARG1\$" "$2" || fail "$2: command line: $(grep command_line "$2")"
  grep -qF 'object CheckCommand "eventlog" {' "$3" || fail "$3: no CheckCommand eventlog"
  grep -qF "command = [ \"/usr/bin/env\", \"--chdir=$1/bin\", \"./eventlog\" ]" "$3" || fail "$3: command: $(grep 'command =' "$3")"
  grep -qF 'value = "$eventlog_computer$"' "$3" && grep -qF 'vars.eventlog_computer = "$host.name$"' "$3" ||
    fail "$3: the computer name is not its own argument defaulting to the host's name"
}
definitions "$prefix" "$prefix/schedulers/nagios4/eventlog.cfg" "$prefix/schedulers/icinga2/eventlog.conf"
[ ! -e "$prefix/etc/ntpasswd" ] || fail "a password file was installed"
cmp -s "$prefix/etc/eventlog.conf" "$source/etc/eventlog.conf.sample" || fail "etc/eventlog.conf is not the sample"

# The demo agent; the installed settings get its port and a section for it.
printf 'demo-secret\n' >"$work/agent.passwd"
(umask 077 && printf 'demo-secret\n' >"$prefix/etc/ntpasswd")
"$build/eventlog-agent" --port 0 --port-file "$work/port" --events "$source/agent/sample-events.tsv" \
  --passwd "$work/agent.passwd" --cname DEMO-PC --connections 2 --timeout 20 >/dev/null 2>"$work/agent.err" &
agent=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the agent did not start"
sed -i -e "s/^port=.*/port=$(cat "$work/port")/" -e 's/^\[winserver1\]/[demo-pc]/' "$prefix/etc/eventlog.conf"

run() { (cd "$prefix/bin" && ./eventlog demo-pc >"$work/out" 2>"$work/err") && status=0 || status=$?; }
run
[ ! -s "$work/err" ] || fail "the check wrote to standard error: $(cat "$work/err")"
[ "$status" = 1 ] || fail "sample thresholds: status $status, expected 1 ($(cat "$work/out"))"
grep -qx 'more info <A HREF="http://monitor.example/eventlog.html">here</A>' "$work/out" || fail "link line: $(cat "$work/out")"
grep -q '^Status:        warning$' "$prefix/share/eventlog.html" || fail "no warning block on the page"

# Switching the error type off changes the verdict to ok.
sed -i -e 's#^error=.*#error=0#' "$prefix/etc/eventlog.conf"
run
[ "$status" = 0 ] && [ "$(cat "$work/out")" = "Status: OK" ] || fail "error=0: status $status, $(cat "$work/out")"

# A reinstall keeps the edited settings.
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -qx 'error=0' "$prefix/etc/eventlog.conf" || fail "a reinstall replaced etc/eventlog.conf"

# The package: the same layout under /opt/eventlog, the settings and the Nagios definitions conffiles, the
# definitions where Debian's nagios4 and icinga2 read them, the manual page where man finds it.
if command -v dpkg-deb >/dev/null; then
  (cd "$build" && cpack -B "$work/package" >/dev/null) || fail "cpack failed"
  deb=$(ls "$work"/package/*.deb)
  root=$work/root
  dpkg-deb -x "$deb" "$root"
  for f in opt/eventlog/bin/eventlog opt/eventlog/etc/eventlog.conf opt/eventlog/etc/eventlog.conf.sample \
    etc/nagios-plugins/config/eventlog.cfg usr/share/icinga2/include/plugins-contrib.d/eventlog.conf \
    usr/share/man/man1/eventlog.1.gz; do
    [ -f "$root/$f" ] || fail "package lacks /$f"
  done
  [ "$(stat -c %a "$root/opt/eventlog/share")" = 751 ] || fail "package: share/ has mode $(stat -c %a "$root/opt/eventlog/share")"
  [ -z "$(ls -A "$root/opt/eventlog/share")" ] || fail "package: share/ holds $(ls -A "$root/opt/eventlog/share")"
  [ "$(cd "$root/opt/eventlog" && ls)" = "$(printf 'bin\netc\nshare')" ] || fail "package: /opt/eventlog holds $(ls "$root/opt/eventlog")"
  definitions /opt/eventlog "$root/etc/nagios-plugins/config/eventlog.cfg" \
    "$root/usr/share/icinga2/include/plugins-contrib.d/eventlog.conf"
  # Compressed as Debian compresses manual pages: gzip -9n, no name or time stamp in the header.
  gzip -9nc "$source/doc/eventlog.1" | cmp -s - "$root/usr/share/man/man1/eventlog.1.gz" ||
    fail "the manual page is not doc/eventlog.1 compressed with gzip -9n"
  if command -v man >/dev/null; then
    [ "$(man -M "$root/usr/share/man" -w eventlog)" = "$root/usr/share/man/man1/eventlog.1.gz" ] ||
      fail "man does not find the packaged manual page"
  fi
  dpkg-deb -e "$deb" "$work/control"
  for f in /opt/eventlog/etc/eventlog.conf /etc/nagios-plugins/config/eventlog.cfg; do
    grep -qx "$f" "$work/control/conffiles" || fail "$f is not a conffile"
  done
fi
echo "install, run from PREFIX/bin, reinstall and package: ok"
