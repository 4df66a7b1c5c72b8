#!/usr/bin/env bash
# Installs the built check into an empty prefix, runs the installed check from PREFIX/bin against the
# demo agent on 127.0.0.1, checks that a second install keeps the admin's settings, and builds the
# Debian package with its conffile.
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
for f in bin/eventlog etc/eventlog.conf etc/eventlog.conf.sample share/man/man1/eventlog.1; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -d "$prefix/share" ] || fail "share/ not installed"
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

# The package: the same layout under /opt/eventlog, the settings a conffile.
if command -v dpkg-deb >/dev/null; then
  (cd "$build" && cpack -B "$work/package" >/dev/null) || fail "cpack failed"
  deb=$(ls "$work"/package/*.deb)
  dpkg-deb -c "$deb" >"$work/contents"
  for f in bin/eventlog etc/eventlog.conf etc/eventlog.conf.sample share/man/man1/eventlog.1; do
    grep -q "\./opt/eventlog/$f\$" "$work/contents" || fail "package lacks /opt/eventlog/$f"
  done
  dpkg-deb -e "$deb" "$work/control"
  grep -qx /opt/eventlog/etc/eventlog.conf "$work/control/conffiles" || fail "etc/eventlog.conf is not a conffile"
fi
echo "install, run from PREFIX/bin, reinstall and package: ok"
