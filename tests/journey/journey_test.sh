#!/usr/bin/env bash
# The admin's journey, from the package to the event page one click away in the scheduler's web interface:
# takes the Debian package that the package_build test built with scripts/package and found free of
# lintian's errors and warnings, installs and configures it only as doc/01-installing-on-debian.md tells an
# admin to, with the commands of the chapter's marked blocks (apt install, the password file for user
# nagios, the host and its service from the shipped template; the computer's section), runs the stand-in
# agent in demo mode (a warning with the sample's thresholds), then for Nagios 4: the daemon with the
# installed definitions and Debian's stock object templates, Debian's nagios4-cgi on a private Apache that
# serves the system's enabled configuration (the package's own among it), one forced check, a second
# computer's 60 newer warnings above the computer's block, and headless Chromium opening the service's page
# and clicking its notes link through to the computer's view (its newest block in view, nothing of the
# other) and from there to the whole page, the same for the second computer's host, which names its computer
# in a custom variable, and headless Firefox ESR loading the view once (tests/journey/firefox.sh); then
# icinga_web_journey (tests/journey/icinga_web.sh) does the same for Icinga 2 and Icinga Web 2, clicking the
# status line's link and the notes links.
# Finally purges the package and requires that nothing of it is left.
#   tests/journey/journey_test.sh BUILD_DIR SOURCE_DIR
# Needs root (it installs and purges a package); exits 77 (skipped) when that or a package is missing,
# except with CI=true, where that fails. Every server listens on 127.0.0.1 only and is stopped on every exit.
# Screenshots stay in a fresh eventlog-screenshots-XXXXXX directory per run ("screenshot: PATH").
set -euo pipefail
build=$1
source=$2
here=$(cd "$(dirname "$0")" && pwd)
started=$SECONDS

test_name="journey test"
# shellcheck source=../shell_support.sh
. "$here/../shell_support.sh"
[ "$(id -u)" = 0 ] || skip "not root: the test installs and purges the package"
require_tools dpkg-buildpackage lintian nagios4 apache2 chromium chromedriver curl setpriv flock
# Debian's Python, the one python3-selenium is for (a python3 earlier on the PATH may lack it).
python=/usr/bin/python3
"$python" -c 'import selenium' 2>/dev/null || skip "python3-selenium is not installed"
for f in /usr/lib/cgi-bin/nagios4/extinfo.cgi /etc/nagios4/cgi.cfg /etc/nagios4/objects/templates.cfg \
  /etc/apache2/conf-available/nagios4-cgi.conf; do
  [ -e "$f" ] || skip "$f is missing (nagios4-cgi, apache2)"
done
getent passwd www-data >/dev/null || skip "no user www-data"
unprivileged_user
# The Icinga 2 and Icinga Web 2 side.
. "$here/icinga_web.sh"
icinga_missing=$(icinga_web_missing | tr '\n' ' ')
[ -z "$icinga_missing" ] || skip "missing for Icinga 2 and Icinga Web 2: $icinga_missing"

# shellcheck source=../package_support.sh
. "$here/../package_support.sh"
package_lock
case "$(dpkg-query -W -f='${db:Status-Status}' eventlog 2>/dev/null || true)" in
  ''|not-installed) ;;
  *) skip "eventlog is already on this machine ($(dpkg-query -W -f='${db:Status-Status}' eventlog)): the test would purge it" ;;
esac
# What the purge must leave behind is not there before the install either.
for f in /etc/eventlog /var/lib/eventlog /usr/lib/eventlog /etc/apache2/conf-enabled/eventlog.conf; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || skip "$f is left over from an earlier install: remove it first"
done

make_work journey
shots=$(mktemp -d "${TMPDIR:-/tmp}/eventlog-screenshots-XXXXXX")
chmod 755 "$shots"
echo "screenshots of this run: $shots"
pids=()
installed=0
# Stops every server this test started, by process id within a bounded wait, and purges the package if a
# failure left it installed.
cleanup() {
  stop_pids "${pids[@]}"
  if [ $installed = 1 ]; then
    quiet_dpkg --purge eventlog >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log"
  fi
  remove_work "$work"
}
trap cleanup EXIT
step() { echo "== $* ($((SECONDS - started)) s)"; }

# ---- The package ----
# The package as built and checked by lintian for the suite (tests/install/package_build.sh).
deb=$(cat "$build/package-test/deb" 2>/dev/null || true)
[ -f "$deb" ] || fail "no package was built (the package_build test)"
echo "package: $deb"

# ---- The chapter's commands ----
# What the admin types comes from the chapter itself, out of the blocks it marks (tests/doc_blocks.sh), so
# the test runs what the chapter says; the test's own values go only where the chapter asks for the
# admin's own: the computer's name and address.
# shellcheck source=../doc_blocks.sh
. "$here/../doc_blocks.sh"
chapter=$source/doc/01-installing-on-debian.md
# chapter_install: step 1's install, run in a directory laid out as scripts/package leaves the source tree
# (build/package/ holding the package), with the system's services held and dpkg's lock waited for.
chapter_install() {
  mkdir -p "$work/tree/build/package"
  ln -s "$deb" "$work/tree/build/package/"
  (cd "$work/tree" && held_package_command 'Could not get lock' run_doc_block "$chapter" install-package)
}
# chapter_objects NAME COMPUTER ADDRESS FILE: step 4's objects of one scheduler for that computer, into FILE.
chapter_objects() {
  doc_block "$chapter" "$1" winserver1 "$2" 192.0.2.10 "$3" >"$4" || fail "$chapter: no block $1 to write (above)"
}

step "apt install, as the chapter says"
apache_held=0
apache2ctl configtest >/dev/null 2>&1 && apache_held=1
installed=1
chapter_install >"$work/install.log" 2>&1 || fail "the chapter's install: $(cat "$work/install.log")"
head -n 1 "$work/install.log"
lib=/usr/lib/eventlog
settings=/etc/eventlog/eventlog.conf
page=/var/lib/eventlog/eventlog.html
nagios_definitions=/etc/nagios-plugins/config/eventlog.cfg
for f in "$lib/bin/eventlog" "$settings" "$nagios_definitions" /etc/apache2/conf-enabled/eventlog.conf; do
  [ -e "$f" ] || fail "the installed package lacks $f"
done
# The system's Apache configuration, where it held before, still holds with the package's enabled.
if [ $apache_held = 1 ]; then
  apache2ctl configtest >"$work/configtest.log" 2>&1 || fail "apache2ctl configtest: $(cat "$work/configtest.log")"
fi
# The link line names the page on this host as filled in at install; it is never edited here.
url=$(sed -n 's/^url=//p' "$settings")
[ "$url" = "http://$(page_host)/eventlog/eventlog.html" ] || fail "installed url=$url, expected this host's name, $(page_host)"

# ---- What the chapter tells an admin to do ----
# The agent's password, readable by the user the schedulers run the check as: step 2, typed at its prompt.
step "the admin's settings"
pw=journey-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
run_doc_block "$chapter" password-file <<<"$pw" || fail "step 2 of the chapter failed (above)"
[ "$(stat -c '%a %U:%G' /etc/eventlog/ntpasswd)" = '640 root:nagios' ] && [ "$(cat /etc/eventlog/ntpasswd)" = "$pw" ] ||
  fail "step 2 left /etc/eventlog/ntpasswd $(stat -c '%a %U:%G' /etc/eventlog/ntpasswd), not 640 root:nagios with the password typed"
printf '%s\n' "$pw" >"$work/agent.passwd"
# The computer: the sample's section, its agent on 127.0.0.1 at the stand-in agent's port. The agent names
# itself with this run's own name, so the event page's block is known to be this run's.
journey_cname=JOURNEY-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
start_agent agent --events "$source/agent/standin/sample-events.tsv" --passwd "$work/agent.passwd" \
  --cname "$journey_cname" --timeout 900
journey_agent_port=$(cat "$work/agent.port")
# The sample's section, named after the computer: its host's name is the computer's in lower case, with a
# hyphen, as many host names have.
journey_computer=$(printf '%s' "$journey_cname" | tr A-Z a-z)
grep -qx '\[winserver1\]' "$settings" || fail "$settings has no section [winserver1]"
sed -i "s/^\[winserver1\]\$/[$journey_computer]/" "$settings"
sed -i -e "/^\[$journey_computer\]/,/^\[/{s/^ip=.*/ip=127.0.0.1/;s/^port=.*/port=$journey_agent_port/}" "$settings"
link_line="more info <A HREF=\"$url\">here</A>"

# ---- A second computer, whose newer warnings stand above this one's on the shared page ----
# OTHER-PC, section other-pc (a copy of the computer's section with its own agent), monitored by a host
# whose name differs from the one the computer reports: the host gives that name in its custom variable.
other_cname=OTHER-PC
other_section=other-pc
other_host=other-pc.example.org
start_agent other --events "$source/agent/standin/sample-events.tsv" --passwd "$work/agent.passwd" \
  --cname "$other_cname" --timeout 900
sed -n "/^\[$journey_computer\]/,/^\[/p" "$settings" | sed -e "s/^\[$journey_computer\]\$/[$other_section]/" \
  -e "s/^port=.*/port=$(cat "$work/other.port")/" >>"$settings"
# other_warnings N: N runs of the check for OTHER-PC as the schedulers' user, each a warning with a block
# at the top of the page.
other_warnings() {
  local k status
  for ((k = 0; k < $1; k++)); do
    status=0
    (cd "$lib/bin" && "${as_user[@]}" ./eventlog "$other_section" >/dev/null 9>&-) || status=$?
    [ $status = 1 ] || fail "the check for $other_section: status $status, expected 1 (warning)"
  done
  [ "$(grep -c "^Computer:      $other_cname\$" "$page")" -ge "$1" ] || fail "$page lacks $other_cname's blocks"
}
other_runs=60

# browse NAME ARGS...: tests/journey/click_through.py with the run's screenshot directory.
browse() {
  local name=$1
  shift
  "$python" "$here/click_through.py" --shots "$shots" --name "$name" "$@" || fail "$name: the click through failed"
}

# ---- Nagios 4 ----
step "Nagios 4"
n=$work/nagios
mkdir -p "$n/conf.d"
# Debian's configuration as it ships, reading the package's definitions from /etc/nagios-plugins/config,
# and the admin's conf.d.
nagios_stock_cfg "$n" >"$n/nagios.cfg"
grep -qx "cfg_dir=$(dirname "$nagios_definitions")" "$n/nagios.cfg" ||
  fail "Debian's nagios.cfg does not read $(dirname "$nagios_definitions")"
# The admin's lines for one computer as the chapter gives them: its host, and its service from the shipped
# template stacked on Debian's generic-service. (Debian's windows-server host template names the hostgroup
# windows-servers, which its stock configuration does not define, so the host is made from generic-host.
# Host checks are off in this test.)
chapter_objects nagios4-objects "$journey_computer" 127.0.0.1 "$n/conf.d/winserver1.cfg"
# The second computer's host: a fully qualified host name, the computer's name in the custom variable.
cat >"$n/conf.d/other.cfg" <<EOF
define host {
    use                 generic-host
    host_name           $other_host
    address             127.0.0.1
    max_check_attempts  3
    check_period        24x7
    contact_groups      admins
    _EVENTLOG_NAME      $other_cname
}
define service {
    use            eventlog-service,generic-service
    host_name      $other_host
    check_command  check_eventlog!$other_section
}
EOF
# The web interface reads this Nagios's files through a copy of Debian's cgi.cfg that names them; all else,
# escape_html_tags=1 among it, is Debian's.
sed "s#^main_config_file=.*#main_config_file=$n/nagios.cfg#" /etc/nagios4/cgi.cfg >"$n/cgi.cfg"
grep -qx 'escape_html_tags=1' "$n/cgi.cfg" || fail "Debian's cgi.cfg does not set escape_html_tags=1"
chmod 755 "$n"
start_nagios "$n"

# nagios_status FIELD: a field of the service's block in status.dat.
nagios_status() {
  awk -v host="$journey_computer" -v key="$1" '
    /^servicestatus \{/ { inside = 1; h = ""; s = ""; value = ""; next }
    inside && /^\t}/ { if (h == host && s == "eventlog") { print value; exit } inside = 0; next }
    inside { line = $0; sub(/^\t/, "", line); k = line; sub(/=.*/, "", k); v = line; sub(/^[^=]*=/, "", v)
             if (k == "host_name") h = v; if (k == "service_description") s = v; if (k == key) value = v }' "$n/status.dat"
}
nagios_checked() { [ "$(nagios_status has_been_checked)" = 1 ]; }
nagios_checked && fail "the service was checked before its forced check"
printf '[%s] SCHEDULE_FORCED_SVC_CHECK;%s;eventlog;%s\n' "$(date +%s)" "$journey_computer" "$(date +%s)" |
  timeout 10 tee "$n/nagios.cmd" >/dev/null || fail "could not write to Nagios's command file"
wait_for 60 nagios_checked || fail "Nagios did not check the service: $(tail -n 20 "$n/nagios.log")"
state=$(nagios_status current_state)
output=$(nagios_status plugin_output)
echo "Nagios 4: state $state, output: $output"
[ "$state" = 1 ] || fail "Nagios: state $state, expected 1 (warning)"
[ "$output" = "$link_line" ] || fail "Nagios: output '$output', expected '$link_line'"
grep -qF "Computer:      $journey_cname" "$page" || fail "$page holds no block of $journey_cname"
step "OTHER-PC's $other_runs newer warnings"
other_warnings $other_runs

step "nagios4-cgi on a private Apache"
# The system's enabled configuration as it is (nagios4-cgi's and the package's among it), with this run's
# cgi.cfg.
printf 'SetEnv NAGIOS_CGI_CONFIG %s/cgi.cfg\nIncludeOptional /etc/apache2/conf-enabled/*.conf\n' "$n" \
  >"$work/nagios-site.conf"
private_apache nagios "$work/nagios-site.conf"
base=http://127.0.0.1:$apache_port
service_page="$base/cgi-bin/nagios4/extinfo.cgi?type=2&host=$journey_computer&service=eventlog"
code=$(curl -s -o "$work/extinfo.html" -w '%{http_code}' --max-time 20 "$service_page")
[ "$code" = 200 ] && grep -q 'Service State Information' "$work/extinfo.html" ||
  fail "$service_page: HTTP $code: $(head -c 2000 "$work/extinfo.html")"
# Of the page's directory the web server gives the page alone: no listing, no other file.
printf 'not for the web\n' >"$(dirname "$page")/other.html"
for path in /eventlog/ /eventlog/other.html; do
  code=$(curl -s -o "$work/other.out" -w '%{http_code}' --max-time 10 "$base$path")
  [ "$code" != 200 ] || fail "$base$path: HTTP 200: $(head -c 500 "$work/other.out")"
done
rm "$(dirname "$page")/other.html"
# Whoever can write the page's directory cannot make the web server hand out another file or hang on the
# page: a link in the page's place is refused, and so is a FIFO, at once.
mv "$page" "$work/page.saved"
printf 'a secret of the host\n' >"$work/secret"
chmod 644 "$work/secret"
for kind in link fifo; do
  if [ $kind = link ]; then ln -s "$work/secret" "$page"; else mkfifo -m 644 "$page"; fi
  code=$(curl -s -o "$work/other.out" -w '%{http_code}' --max-time 10 "$base/eventlog/eventlog.html" || true)
  [ "$code" != 200 ] && [ "$code" != 000 ] && ! grep -q 'a secret' "$work/other.out" ||
    fail "the page as a $kind: HTTP $code: $(head -c 500 "$work/other.out")"
  rm -f "$page"
done
mv "$work/page.saved" "$page"

step "Chromium: Nagios 4's service page, its notes link, the computer's view, the whole page"
# The view serves its two files and nothing else of its directory.
for path in /eventlog/computer.js /eventlog/computer.html; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base$path")
  [ "$code" = 200 ] || fail "$base$path: HTTP $code"
done
for path in /eventlog/www/ /eventlog/computer.css /usr/share/eventlog/www/computer.js; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base$path")
  [ "$code" != 200 ] || fail "$base$path: HTTP 200"
done
# The notes link as Nagios 4 writes it: the host's name, its unset custom variable left as it stands.
nagios_view="/eventlog/computer.html?host=$journey_computer&name=\$_HOSTEVENTLOG_NAME\$"
browse nagios4 --url "$service_page" --link "$nagios_view" --escaped "$link_line" \
  --heading "Eventlog messages" --expect "Computer:      $journey_cname" --expect "Status:        warning" \
  --view "$journey_cname" --other "$other_cname" --above $other_runs
# The host with the custom variable: its notes link names the computer as the page does.
browse nagios4-custom-variable --url "$base/cgi-bin/nagios4/extinfo.cgi?type=2&host=$other_host&service=eventlog" \
  --link "/eventlog/computer.html?host=$other_host&name=$other_cname" \
  --heading "Eventlog messages" --expect "Computer:      $journey_cname" --expect "Status:        warning" \
  --view "$other_cname" --other "$journey_cname"
if command -v firefox-esr >/dev/null; then
  step "Firefox ESR: the view as Nagios 4's notes link opens it"
  . "$here/firefox.sh"
  mkdir -p "$work/firefox"
  firefox_screenshot "$base$nagios_view" "$shots/firefox-nagios4-view.png" "$work/firefox" \
    "$work/apache-nagios/access.log" || fail "Firefox ESR"
  echo "screenshot: $shots/firefox-nagios4-view.png"
elif [ "${CI:-}" = true ]; then
  fail "firefox-esr is not installed (CI=true)"
fi

# ---- Icinga 2 and Icinga Web 2 ----
step "Icinga 2 and Icinga Web 2"
mkdir -p "$work/icinga"
chapter_objects icinga2-objects "$journey_computer" 127.0.0.1 "$work/icinga-objects.conf"
ICINGA_WEB_WORK=$work/icinga EVENTLOG_COMPUTER=$journey_computer EVENTLOG_CNAME=$journey_cname \
  SCREENSHOT_DIR=$shots ICINGA_WEB_OBJECTS=$work/icinga-objects.conf EVENTLOG_OTHER_SECTION=$other_section \
  EVENTLOG_OTHER_CNAME=$other_cname EVENTLOG_OTHER_HOST=$other_host EVENTLOG_OTHER_RUNS=$other_runs icinga_web_journey ||
  fail "the journey through Icinga 2 and Icinga Web 2 failed (above)"

# ---- Purge ----
step "dpkg --purge"
cleanup_servers() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait_for 10 stopped "$pid" || fail "process $pid did not stop"; done
  pids=()
}
cleanup_servers
quiet_dpkg --purge eventlog >"$work/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/purge.log")"
installed=0
left=$(package_leftovers "$deb")
[ -z "$left" ] || fail "left after the purge: $(echo $left)"
echo "the admin's journey: ok ($((SECONDS - started)) s)"
