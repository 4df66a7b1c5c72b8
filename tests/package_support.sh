# Shared by the tests that install the package system-wide (sourced; they set $work, a directory of theirs).

# package_lock: one test at a time on this machine installs the package, across the suites of other
# checkouts too (within one suite, ctest's RESOURCE_LOCK eventlog_package does the same). Held on
# descriptor 9 until the test ends; servers the test starts close it first.
package_lock() {
  mkdir -p /run/lock
  exec 9>/run/lock/eventlog-package.lock
  flock -w 900 9 || { echo "FAIL: another test held /run/lock/eventlog-package.lock for 15 minutes"; exit 1; }
}

# quiet_dpkg ARGS...: dpkg, with the system's services kept from being started or reloaded by the
# package's scripts where the machine has no policy of its own, and tried again for up to 5 minutes while
# another dpkg holds dpkg's lock. Prints dpkg's output; returns its status.
quiet_dpkg() { held_package_command 'lock was locked by another process' dpkg "$@"; }
# held_package_command LOCKED COMMAND...: COMMAND, which installs or removes packages, run as quiet_dpkg runs
# dpkg: tried again while its output holds LOCKED (its message when another holds the lock).
held_package_command() {
  local locked=$1 policy=/usr/sbin/policy-rc.d status own=0 end=$((SECONDS + 300))
  shift
  if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own=1
  fi
  while :; do
    status=0
    "$@" >"$work/dpkg.out" 2>&1 || status=$?
    [ $status != 0 ] && grep -qF "$locked" "$work/dpkg.out" && [ $SECONDS -lt $end ] || break
    sleep 1
  done
  [ $own = 0 ] || rm -f "$policy"
  cat "$work/dpkg.out"
  return $status
}

# page_host: the name the package puts into url= at install: this host's fully qualified name, else its
# plain name, else localhost, whichever first is a plain host name.
page_host() {
  local name
  for name in "$(hostname --fqdn 2>/dev/null)" "$(hostname 2>/dev/null)" localhost; do
    case "$name" in
      '' | *[!A-Za-z0-9.-]* | .* | -*) ;;
      *) echo "$name"; return ;;
    esac
  done
}

# package_leftovers DEB: after `dpkg --purge eventlog`, prints whatever of the package DEB is still there,
# one a line: its directories and configuration, every file it shipped (not the directories it shares with
# others), its ucf registration, dpkg's record of its configuration files. Prints nothing when all is gone.
package_leftovers() {
  local f
  for f in /etc/eventlog /var/lib/eventlog /usr/lib/eventlog /usr/share/eventlog /usr/share/doc/eventlog \
    /etc/apache2/conf-available/eventlog.conf /etc/apache2/conf-enabled/eventlog.conf \
    /var/lib/apache2/conf/enabled_by_maint/eventlog /etc/nagios-plugins/config/eventlog.cfg \
    /usr/share/icinga2/include/plugins-contrib.d/eventlog.conf; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"
  done
  dpkg-deb -c "$1" | awk '{ print substr($6, 2) }' | sed 's#/$##' | while read -r f; do
    [ -n "$f" ] && [ ! -d "$f" ] || continue
    [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"
  done
  if [ -f /var/lib/ucf/registry ] && grep -q /etc/eventlog/ /var/lib/ucf/registry; then
    echo "the ucf registration of /etc/eventlog/eventlog.conf"
  fi
  if [ "$(dpkg-query -W -f='${db:Status-Status}' eventlog 2>/dev/null || true)" = config-files ]; then
    echo "dpkg's record of eventlog's configuration files"
  fi
}
