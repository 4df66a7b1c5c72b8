#!/usr/bin/env bash
# Installs the built check into an empty prefix, runs the installed check from PREFIX/bin against the
# demo agent on 127.0.0.1, checks that a second install keeps the admin's settings, and checks the
# Debian package built by the package_build test: its layout, conffiles, scheduler definitions and manual
# page, and, as root, a real install, upgrade, removal and purge.
#   tests/install/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-install.XXXXXX")
agent=
tls_agent=
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
  [ -n "$tls_agent" ] && kill "$tls_agent" 2>/dev/null && wait "$tls_agent" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/eventlog etc/eventlog.conf etc/eventlog.conf.sample man/man1/eventlog.1 \
  schedulers/nagios4/eventlog.cfg schedulers/icinga2/eventlog.conf www/computer.html www/computer.js; do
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
  # The service templates link each service to its computer's view as the web server configuration serves it.
  grep -qF 'name                    eventlog-service' "$2" &&
    grep -qF 'notes_url               /eventlog/computer.html?host=$HOSTNAME$&name=$_HOSTEVENTLOG_NAME$' "$2" &&
    grep -qF 'check_command           check_eventlog!$HOSTNAME$' "$2" || fail "$2: no service template eventlog-service"
  grep -qF 'template Service "eventlog-service" {' "$3" &&
    grep -qF 'notes_url = "/eventlog/computer.html?host=$host.name$&name=$_host_eventlog_name$"' "$3" ||
    fail "$3: no Service template eventlog-service"
}
definitions "$prefix" "$prefix/schedulers/nagios4/eventlog.cfg" "$prefix/schedulers/icinga2/eventlog.conf"
[ ! -e "$prefix/etc/ntpasswd" ] || fail "a password file was installed"
cmp -s "$prefix/etc/eventlog.conf" "$source/etc/eventlog.conf.sample" || fail "etc/eventlog.conf is not the sample"

# The demo agent; the installed settings get its port and a section for it.
printf 'demo-secret\n' >"$work/agent.passwd"
(umask 077 && printf 'demo-secret\n' >"$prefix/etc/ntpasswd")
"$build/eventlog-agent" --port 0 --port-file "$work/port" --events "$source/agent/standin/sample-events.tsv" \
  --passwd "$work/agent.passwd" --cname DEMO-PC --connections 2 --timeout 20 >/dev/null 2>"$work/agent.err" &
agent=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the agent did not start"
sed -i -e "s/^port=.*/port=$(cat "$work/port")/" -e 's/^\[winserver1\]/[demo-pc]/' "$prefix/etc/eventlog.conf"

run() { (cd "$prefix/bin" && ./eventlog demo-pc >"$work/out" 2>"$work/err") && status=0 || status=$?; }
run
[ ! -s "$work/err" ] || fail "the check wrote to standard error: $(cat "$work/err")"
[ "$status" = 1 ] || fail "sample thresholds: status $status, expected 1 ($(cat "$work/out"))"
grep -qx 'more info <A HREF="http://monitor.example/eventlog/eventlog.html">here</A>' "$work/out" || fail "link line: $(cat "$work/out")"
grep -q '^Status:        warning$' "$prefix/share/eventlog.html" || fail "no warning block on the page"

# Switching the error type off changes the verdict to ok.
sed -i -e 's#^error=.*#error=0#' "$prefix/etc/eventlog.conf"
run
[ "$status" = 0 ] && [ "$(cat "$work/out")" = "Status: OK" ] || fail "error=0: status $status, $(cat "$work/out")"

# A reinstall keeps the edited settings.
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -qx 'error=0' "$prefix/etc/eventlog.conf" || fail "a reinstall replaced etc/eventlog.conf"

# The page's Apache configuration (the package enables it as shipped) holds on any Apache that reads it: on a
# server without the modules it uses (an admin may switch mod_alias off), Apache still starts and serves
# nothing of it. The journey test serves the page with Debian's modules.
if command -v apache2 >/dev/null; then
  for modules in "" alias authz_core; do
    {
      printf 'ServerName 127.0.0.1\nListen 127.0.0.1:9\nDefaultRuntimeDir %s\nPidFile %s/httpd.pid\n' "$work" "$work"
      printf 'ErrorLog %s/httpd.log\nLoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so\n' "$work"
      for m in $modules; do printf 'LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n' "$m" "$m"; done
      printf 'Include %s/etc/apache2/eventlog.conf\n' "$(realpath "$source")"
    } >"$work/httpd.conf"
    apache2 -t -f "$work/httpd.conf" >"$work/httpd-t.log" 2>&1 ||
      fail "apache2 -t with the page's configuration and modules '$modules': $(cat "$work/httpd-t.log")"
  done
else
  [ "${CI:-}" = true ] && fail "apache2 is not installed"
  echo "the page's Apache configuration without its modules: skipped (no apache2)"
fi

# The nginx snippet, with the package's paths changed to this prefix's as the schedulers chapter says, on an nginx of
# this test's own on 127.0.0.1: the page and the view's two files are served, nothing else of their
# directories.
if command -v nginx >/dev/null; then
  chmod 755 "$work"
  sed -e "s#/var/lib/eventlog#$prefix/share#g" -e "s#/usr/share/eventlog/www#$prefix/www#g" \
    "$source/etc/nginx/eventlog.conf" >"$work/nginx-eventlog.conf"
  printf 'not for the web\n' >"$prefix/share/tmp"
  mkdir -p "$work/nginx-root"
  nginx_pid=
  for _ in 1 2 3; do
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$work/nginx.conf" <<EON
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx-root;
    include $work/nginx-eventlog.conf;
  }
}
EON
    nginx -t -c "$work/nginx.conf" -e "$work/nginx-error.log" >"$work/nginx-t.log" 2>&1 ||
      fail "nginx -t with the snippet: $(cat "$work/nginx-t.log")"
    nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" >"$work/nginx.out" 2>&1 &
    nginx_pid=$!
    for _ in $(seq 100); do
      curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && break
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$nginx_pid" 2>/dev/null && break
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  done
  [ -n "$nginx_pid" ] || fail "nginx did not start: $(tail -n 5 "$work/nginx-error.log")"
  served() {  # PATH FILE: PATH is served with HTTP 200 and FILE's bytes
    local code
    code=$(curl -s -o "$work/served" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port$1")
    [ "$code" = 200 ] && cmp -s "$work/served" "$2"
  }
  served /eventlog/eventlog.html "$prefix/share/eventlog.html" &&
    served /eventlog/computer.html "$source/www/computer.html" &&
    served /eventlog/computer.js "$source/www/computer.js" || { kill "$nginx_pid"; fail "nginx does not serve the page and the view"; }
  for path in /eventlog/tmp /eventlog/share/ /eventlog/www/ /eventlog/www/computer.js /eventlog/computer.css; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port$path")
    [ "$code" != 200 ] || { kill "$nginx_pid"; fail "nginx serves $path"; }
  done
  code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 10 "http://127.0.0.1:$port/eventlog/")
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  [ "$code" = "302 http://127.0.0.1:$port/eventlog/eventlog.html" ] || fail "nginx: /eventlog/ answers $code"
  rm "$prefix/share/tmp"
else
  [ "${CI:-}" = true ] && fail "nginx is not installed"
  echo "the nginx snippet: skipped (no nginx)"
fi

# The Debian package, built and checked by lintian once for the suite (tests/install/package_build.sh): its
# files laid out the Debian way, then installed, upgraded, removed and purged for real when this machine
# allows it (root, the package not installed by an admin).
deb=$(cat "$build/package-test/deb" 2>/dev/null || true)
if [ ! -f "$deb" ]; then
  [ "${CI:-}" = true ] && fail "no package was built (the package_build test)"
  echo "install, run from PREFIX/bin and reinstall: ok; package: skipped (none built: no debhelper or lintian)"
  exit 0
fi
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/lib/eventlog/bin/eventlog usr/share/eventlog/eventlog.conf.sample \
  usr/share/doc/eventlog/examples/eventlog.conf.sample usr/share/eventlog/nginx/eventlog.conf \
  etc/apache2/conf-available/eventlog.conf etc/nagios-plugins/config/eventlog.cfg \
  usr/share/icinga2/include/plugins-contrib.d/eventlog.conf usr/share/man/man1/eventlog.1.gz \
  usr/share/doc/eventlog/copyright usr/share/doc/eventlog/changelog.gz usr/share/eventlog/www/computer.html \
  usr/share/eventlog/www/computer.js; do
  [ -f "$root/$f" ] || fail "package lacks /$f"
done
# The README and the chapters, as they are in the tree and by their own names, so that their links hold.
for f in README.md $(cd "$source" && ls doc/*.md); do
  cmp -s "$source/$f" "$root/usr/share/doc/eventlog/$f" || fail "the package lacks /usr/share/doc/eventlog/$f or it differs"
done
[ "$(readlink "$root/usr/lib/eventlog/etc")" = /etc/eventlog ] || fail "/usr/lib/eventlog/etc does not lead to /etc/eventlog"
[ "$(readlink "$root/usr/lib/eventlog/share")" = /var/lib/eventlog ] || fail "/usr/lib/eventlog/share does not lead to /var/lib/eventlog"
[ "$(cd "$root/usr/lib/eventlog" && ls)" = "$(printf 'bin\netc\nshare')" ] || fail "/usr/lib/eventlog holds $(ls "$root/usr/lib/eventlog")"
# The page's directory is made by the package's scripts, so that dpkg never takes it back from its owner.
[ ! -e "$root/var/lib/eventlog" ] || fail "the package ships /var/lib/eventlog"
[ -z "$(ls -A "$root/etc/eventlog")" ] || fail "the package ships files in /etc/eventlog: $(ls -A "$root/etc/eventlog")"
cmp -s "$root/usr/share/eventlog/eventlog.conf.sample" "$source/etc/eventlog.conf.sample" || fail "the packaged sample differs"
cmp -s "$root/etc/apache2/conf-available/eventlog.conf" "$source/etc/apache2/eventlog.conf" || fail "the packaged Apache configuration differs"
definitions /usr/lib/eventlog "$root/etc/nagios-plugins/config/eventlog.cfg" \
  "$root/usr/share/icinga2/include/plugins-contrib.d/eventlog.conf"
gzip -dc "$root/usr/share/man/man1/eventlog.1.gz" | cmp -s - "$source/doc/eventlog.1" || fail "the manual page is not doc/eventlog.1"
dpkg-deb -e "$deb" "$work/control"
[ "$(sort "$work/control/conffiles")" = "$(printf '/etc/apache2/conf-available/eventlog.conf\n/etc/nagios-plugins/config/eventlog.cfg')" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

if [ "$(id -u)" != 0 ]; then
  [ "${CI:-}" = true ] && fail "installing the package needs root"
  echo "install, run from PREFIX/bin, reinstall and package layout: ok; dpkg install: skipped (not root)"
  exit 0
fi
# shellcheck source=../package_support.sh
. "$source/tests/package_support.sh"
package_lock
if dpkg -s eventlog >/dev/null 2>&1; then
  [ "${CI:-}" = true ] && fail "the eventlog package is already installed"
  echo "install, run from PREFIX/bin, reinstall and package layout: ok; dpkg install: skipped (eventlog is installed here)"
  exit 0
fi
purge() { quiet_dpkg --purge eventlog >"$work/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/purge.log")"; }
cleanup_package() { quiet_dpkg --purge eventlog >/dev/null 2>&1 || true; cleanup; }
trap cleanup_package EXIT
quiet_dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
conf=/etc/eventlog/eventlog.conf
[ -f "$conf" ] || fail "no $conf after installing"
# The settings name the page on this host as the package's web server configuration serves it.
url=$(sed -n 's/^url=//p' "$conf")
case "$url" in
  http://*/eventlog/eventlog.html) ;;
  *) fail "url=$url" ;;
esac
host=${url#http://}
host=${host%%/*}
[[ $host =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || fail "url= names no plain host: $url"
[ "$(sed '/^url=/d' "$conf")" = "$(sed '/^url=/d' "$source/etc/eventlog.conf.sample")" ] ||
  fail "$conf is not the sample apart from url="
[ "$(stat -c %a /var/lib/eventlog)" = 751 ] || fail "/var/lib/eventlog has mode $(stat -c %a /var/lib/eventlog)"
if getent passwd nagios >/dev/null; then
  [ "$(stat -c %U:%G /var/lib/eventlog)" = nagios:nagios ] || fail "/var/lib/eventlog is $(stat -c %U:%G /var/lib/eventlog)"
fi
if [ -d /etc/apache2/conf-available ] && command -v a2query >/dev/null; then
  a2query -c eventlog >/dev/null 2>&1 || fail "the Apache configuration is not enabled"
fi

# TLS as the chapter sets it up (doc/01-installing-on-debian.md, "Asking the agent over TLS"): its marked
# blocks run as they stand, with the test's computer and address, as root; the stand-in agent answers
# over TLS with the agent's files they made, and the installed check asks it over TLS
# as the scheduler's user. Needs the user nagios and sudo, as the chapter does.
tls_result="TLS as the chapter sets it up: skipped (no user nagios or no sudo)"
if getent passwd nagios >/dev/null && command -v sudo >/dev/null && [ -x "$build/eventlog-agent" ]; then
  # shellcheck source=../doc_blocks.sh
  . "$source/tests/doc_blocks.sh"
  chapter=$source/doc/01-installing-on-debian.md
  tls_pc=tls-pc
  run_doc_block "$chapter" tls-ca >"$work/tls.log" 2>&1 || fail "the chapter's CA: $(cat "$work/tls.log")"
  run_doc_block "$chapter" tls-computer winserver1 "$tls_pc" 192.0.2.10 127.0.0.1 >>"$work/tls.log" 2>&1 ||
    fail "the chapter's certificates: $(cat "$work/tls.log")"
  tls=/etc/eventlog/tls
  [ "$(stat -c '%a %U' "$tls/ca.key")" = "600 root" ] || fail "$tls/ca.key is $(stat -c '%a %U' "$tls/ca.key")"
  [ "$(stat -c '%a %U' "$tls/$tls_pc/agent.key")" = "600 root" ] || fail "the agent's key is $(stat -c '%a %U' "$tls/$tls_pc/agent.key")"
  [ "$(stat -c '%a %U:%G' "$tls/$tls_pc/check.key")" = "640 root:nagios" ] ||
    fail "the check's key is $(stat -c '%a %U:%G' "$tls/$tls_pc/check.key"), not 640 root:nagios"
  printf 'cname=TLS-PC;stat=ok;;' >"$work/tls.reply"
  "$build/eventlog-agent" --port-file "$work/tls.port" --reply "$work/tls.reply" --cert "$tls/$tls_pc/agent.pem" \
    --key "$tls/$tls_pc/agent.key" --ca "$tls/ca.pem" --record "$work/tls.request" --connections 2 --timeout 60 \
    >/dev/null 2>"$work/tls-agent.err" &
  tls_agent=$!
  for _ in $(seq 200); do [ -s "$work/tls.port" ] && break; sleep 0.05; done
  [ -s "$work/tls.port" ] || fail "the TLS agent did not start: $(cat "$work/tls-agent.err")"
  # The computer's section in eventlog.conf: the sample's, at the agent's port.
  sed -n '/^\[winserver1\]/,$p' "$source/etc/eventlog.conf.sample" |
    sed -e "s/^\[winserver1\]/[$tls_pc]/" -e 's/^ip=.*/ip=127.0.0.1/' -e "s/^port=.*/port=$(cat "$work/tls.port")/" >>"$conf"
  printf 'tls-secret\n' | install -m 0640 -o root -g nagios /dev/stdin /etc/eventlog/ntpasswd
  # Before its section is added, the computer is asked in clear text, which the TLS agent refuses.
  status=0
  out=$(cd /usr/lib/eventlog/bin && setpriv --reuid=nagios --regid="$(id -g nagios)" --init-groups -- ./eventlog "$tls_pc") || status=$?
  [ "$status" != 0 ] || fail "before its TLS section, the check got through to the TLS agent: $out"
  for _ in $(seq 200); do grep -q 'connection 1: refused: no TLS' "$work/tls-agent.err" && break; sleep 0.05; done
  grep -q 'connection 1: refused: no TLS' "$work/tls-agent.err" ||
    fail "before its TLS section, the check did not ask in clear text: $(cat "$work/tls-agent.err")"
  run_doc_block "$chapter" tls-settings winserver1 "$tls_pc" >>"$work/tls.log" 2>&1 ||
    fail "the chapter's TLS settings: $(cat "$work/tls.log")"
  out=$(run_doc_block "$chapter" tls-try winserver1 "$tls_pc" 2>&1) || fail "the chapter's try over TLS: $out"
  [ "$(printf '%s\n' "$out" | tail -n 1)" = "Status: OK" ] || fail "the chapter's try over TLS printed: $out"
  wait "$tls_agent" || fail "the TLS agent ended with status $?: $(cat "$work/tls-agent.err")"
  tls_agent=
  grep -q 'key=tls-secret' "$work/tls.request.2" || fail "the TLS agent did not get the request over TLS"
  tls_result="TLS as the chapter sets it up: ok"
elif [ "${CI:-}" = true ]; then
  fail "TLS as the chapter sets it up needs the user nagios and sudo"
fi

# The admin's edit, password and page survive an upgrade and a removal; purging takes all three.
sed -i 's#^logsize=.*#logsize=64#' "$conf"
printf 'demo-secret\n' | install -m 0640 -o root -g "$(id -gn)" /dev/stdin /etc/eventlog/ntpasswd
printf '<html>old page\n' >/var/lib/eventlog/eventlog.html
quiet_dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "upgrade: $(cat "$work/dpkg.log")"
grep -qx 'logsize=64' "$conf" || fail "an upgrade replaced the admin's settings"
quiet_dpkg -r eventlog >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
grep -qx 'logsize=64' "$conf" && [ -f /etc/eventlog/ntpasswd ] && [ -f /var/lib/eventlog/eventlog.html ] ||
  fail "removing the package lost the settings, the password or the page"
[ ! -e /usr/lib/eventlog ] || fail "removing left /usr/lib/eventlog"
[ ! -e /etc/apache2/conf-enabled/eventlog.conf ] || fail "removing left the Apache configuration enabled"
purge
left=$(package_leftovers "$deb")
[ -z "$left" ] || fail "left after the purge: $(echo $left)"
echo "install, run from PREFIX/bin, reinstall, package layout, dpkg install, upgrade, remove and purge: ok; $tls_result"
