#!/usr/bin/env bash
# The README's first command on a fresh machine: a minimal Debian 12 made here with debootstrap (from the
# mirror this machine's apt uses) into a temporary directory, the source tree copied in, then in a chroot
# scripts/demo alone: run by a user other than root it names the missing packages and the command that
# installs them and stops; run as root it installs what it needs and ends with the warning's status line,
# "exit status: 1" and the page. A second run, with everything there, gives the same.
#   tests/install/fresh_demo_test.sh SOURCE_DIR
# Needs root and debootstrap; exits 77 (skipped) without them, except with CI=true, where that fails. The
# only network traffic is apt's and debootstrap's, to Debian's registry. Every mount it makes is undone on
# every way out.
set -euo pipefail
source=$(realpath "$1")

test_name="fresh machine's demo test"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
[ "$(id -u)" = 0 ] || skip "not root: the test runs debootstrap and chroot"
require_tools debootstrap chroot mount umount findmnt

# The Debian mirror of this machine's apt sources: the first one that offers bookworm's main.
mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?\([^ \t]\+\)[ \t]\+bookworm[ \t].*\bmain\b.*/\2/p' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas, separated by blank lines.
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && comps ~ /(^| )main( |$)/) {
             split(uris, u, / +/); print u[1]
           }
           types = suites = comps = uris = ""
         }
         /^[ \t]*$/ { flush(); next }
         /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
         END { flush() }' "$f"
  done
}
url=$(mirror | head -n 1)
[ -n "$url" ] || skip "no bookworm main mirror in /etc/apt/sources.list*"

work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/eventlog-fresh.XXXXXX")")
root=$work/root
# The processes this test started in the fresh system (an install under way, the demo's agent), known by
# their root directory.
in_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" != "$root" ] || echo "${p#/proc/}"
  done
}
# Ends what still runs in the fresh system (dpkg would go on writing into it), undoes every mount under
# work (this test's, and any debootstrap left on its way out), the deepest first, and removes work only
# when none is left: a directory mounted there must never be removed through it.
mounted_below() { findmnt -rn -o TARGET | grep -F "$work/" | sort -r || true; }
cleanup() {
  local m left signal
  for signal in TERM KILL; do
    left=$(in_root)
    [ -n "$left" ] || break
    # shellcheck disable=SC2086
    kill -$signal $left 2>/dev/null || true
    for _ in $(seq 100); do [ -n "$(in_root)" ] || break; sleep 0.1; done
  done
  for m in $(mounted_below); do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  left=$(mounted_below)
  if [ -n "$left" ] || [ -n "$(in_root)" ]; then
    echo "FAIL: $work left in place: still mounted: ${left:-none}; still running: $(in_root | tr '\n' ' ')"
    exit 1
  fi
  if [ "${KEEP:-}" = 1 ]; then echo "kept: $work"; else rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

started=$SECONDS
echo "debootstrap --variant=minbase bookworm from $url"
debootstrap --variant=minbase bookworm "$root" "$url" >"$work/debootstrap.log" 2>&1 ||
  fail "debootstrap: $(tail -n 20 "$work/debootstrap.log")"
echo "fresh system made in $((SECONDS - started)) s"

# The project as cloned: the source tree without build directories or the repository, readable by all.
mkdir -p "$root/srv/eventlog"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$root/srv/eventlog" -xf -
chmod -R a+rX "$root/srv/eventlog"
# What apt and the build need of the running system: name resolution, processes, and terminals for
# dpkg's log (an instance of the chroot's own).
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mkdir -p "$root/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
for m in proc dev/pts; do findmnt -rn "$root/$m" >/dev/null || fail "$root/$m is not mounted"; done

# in_chroot [chroot option...] -- COMMAND: a login-like environment for COMMAND in /srv/eventlog.
in_chroot() {
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  chroot "${options[@]}" "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/bash -c 'cd /srv/eventlog && "$@"' bash "$@"
}

# A user who is not root: what is missing, the command that installs it, and a stop before any build.
status=0
in_chroot --userspec=nobody:nogroup -- scripts/demo >"$work/nobody.out" 2>&1 || status=$?
cat "$work/nobody.out"
[ $status != 0 ] || fail "scripts/demo as nobody with nothing installed exited 0"
grep -q 'needs packages that are missing: .*cmake' "$work/nobody.out" || fail "scripts/demo as nobody named no missing cmake"
grep -qF 'install them as root with: /srv/eventlog/scripts/setup demo' "$work/nobody.out" ||
  fail "scripts/demo as nobody named no command that installs them"
[ ! -e "$root/srv/eventlog/build" ] || fail "scripts/demo as nobody made build/"
! grep -q 'command not found' "$work/nobody.out" || fail "scripts/demo as nobody ran into a missing command"

# demo_ends_well OUTPUT: the warning's status line, its exit status, then the page with this run's block.
demo_ends_well() {
  local line
  line=$(grep -n '^more info <A HREF="http://[^"]*">here</A>$' "$1" | head -n 1 | cut -d: -f1)
  [ -n "$line" ] || fail "no warning status line in the demo's output"
  [ "$(sed -n "$((line + 1))p" "$1")" = "exit status: 1" ] || fail "the status line is not followed by 'exit status: 1'"
  sed -n "$((line + 2))p" "$1" | grep -q '^--- .*/build/demo/share/eventlog.html ---$' || fail "the page does not follow"
  grep -q '^Status:        warning$' "$1" || fail "the page holds no warning block"
  [ "$(tail -n 1 "$1")" = "</html>" ] || fail "the page does not end the output: $(tail -n 1 "$1")"
}

for run in first second; do
  begun=$SECONDS
  status=0
  in_chroot -- scripts/demo >"$work/$run.out" 2>&1 || status=$?
  cat "$work/$run.out"
  [ $status = 0 ] || fail "scripts/demo as root, $run run: exit status $status"
  demo_ends_well "$work/$run.out"
  echo "scripts/demo as root, $run run: $((SECONDS - begun)) s"
done
! grep -q '^installing: ' "$work/second.out" || fail "the second run installed packages again"
echo "the fresh machine's demo: ok ($((SECONDS - started)) s in all)"
