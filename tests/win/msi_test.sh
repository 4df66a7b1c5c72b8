#!/usr/bin/env bash
# The agent's Windows package under Wine: scripts/package-windows makes this version's MSI and the next one's,
# signed with Authenticode by a code-signing certificate of a CA made here (a PKCS#12 file; a certificate and
# key with a time stamp from a time-stamp server on 127.0.0.1), and another build of this version unsigned:
# osslsigncode verifies each signed MSI and the exe and installer's DLL inside it against that CA, not against
# another; the unsigned build says so; a key readable by every user or a wrong password signs nothing;
# in a fresh Wine prefix a bad ALLOWEDHOSTS installs nothing, a settings folder planted in advance is taken
# back with its files replaced, then `msiexec /i ... /qn PORT ALLOWEDHOSTS
# PASSWORD` (the Windows chapter's command) installs the program, its licence and the chapter, registers
# the event source and the service (own process, automatic start, LocalSystem), writes the settings, and the
# service runs: the real check on Linux gets "Status: OK" over 127.0.0.1 with the password and is refused
# without it. The password is in no installer's log and not in the settings. The chapter's commands for
# trying the agent in the foreground stop the service and run the installed program, which answers the
# check until Ctrl+C; the service is started again. A rebuild of the same version, installed with the
# chapter's TLS properties (the files made by scripts/make-certificates beside the MSI), copies them in and
# turns TLS on: the check set for TLS gets "Status: OK", one in clear text is refused; a TLSKEY that is no
# key installs nothing. The next version, without properties, keeps the settings, the password, the files
# of TLS and the admin's rules.conf (which the service then starts with), and answers over TLS; the key's
# bytes are in no installer's log. `msiexec /x` removes the service, the source and the program and keeps
# those files. Wine keeps no
# firewall (its rule calls succeed and store nothing), so of the rule only the installer's own log line with
# its port, program and remote addresses is checked here; nor does it keep a service's recovery actions, so
# those are read back from the package's tables. Skipped (77) without Wine, mingw-w64 or wixl,
# except with CI=true, where that fails.
#   tests/win/msi_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
test_name="MSI test"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
# shellcheck source=wine_support.sh
. "$source/tests/win/wine_support.sh"
# shellcheck source=../doc_blocks.sh
. "$source/tests/doc_blocks.sh"
require_wine
require_tools wixl msibuild msiinfo msiextract osslsigncode openssl python3
make_work msi
pids=()
trap stop_wine EXIT
begin=$SECONDS

# The signing: a CA and its code-signing certificate, as a PKCS#12 file and as certificate and key (the key
# encrypted), both with one password in a file; a time-stamp server with a key of another CA.
signing=$work/signing
mkdir -p "$signing"
signing_password=Sign-Pass_7
openssl_quiet() { openssl "$@" >>"$signing/openssl.log" 2>&1 || fail "openssl $1: $(tail -n 5 "$signing/openssl.log")"; }
(umask 077 && printf '%s\n' "$signing_password" >"$signing/password")
for ca in ca tsa-ca; do
  openssl_quiet req -x509 -new -nodes -newkey rsa:2048 -subj "/CN=eventlog test $ca" -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout "$signing/$ca.key" -out "$signing/$ca.pem"
done
# issue NAME CA EXTENDED_KEY_USAGE: NAME.pem and NAME.key (unencrypted), signed by CA.
issue() {
  openssl_quiet req -new -nodes -newkey rsa:2048 -subj "/CN=eventlog test $1" -keyout "$signing/$1.key" -out "$signing/$1.csr"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" >"$signing/$1.ext"
  openssl_quiet x509 -req -in "$signing/$1.csr" -CA "$signing/$2.pem" -CAkey "$signing/$2.key" -days 2 \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$signing/$1.ext" -out "$signing/$1.pem"
}
issue signer ca codeSigning
issue tsa tsa-ca critical,timeStamping
openssl_quiet pkcs12 -export -in "$signing/signer.pem" -inkey "$signing/signer.key" -certfile "$signing/ca.pem" \
  -passout "file:$signing/password" -out "$signing/signer.p12"
openssl_quiet pkey -in "$signing/signer.key" -aes256 -passout "file:$signing/password" -out "$signing/signer-encrypted.key"
chmod 600 "$signing"/*.key "$signing/signer.p12"
echo 01 >"$signing/tsa.serial"
printf '%s\n' '[tsa]' 'default_tsa = tsa_config' '[tsa_config]' "serial = $signing/tsa.serial" \
  "signer_cert = $signing/tsa.pem" "signer_key = $signing/tsa.key" "certs = $signing/tsa-ca.pem" \
  'signer_digest = sha256' 'default_policy = 1.2.3.4.1' 'digests = sha256, sha384, sha512' 'ess_cert_id_alg = sha256' \
  >"$signing/tsa.cnf"
python3 "$source/tests/win/time_stamp_server.py" "$signing/tsa.cnf" "$signing/tsa.port" >"$signing/tsa.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$signing/tsa.port" || fail "the time-stamp server did not start: $(cat "$signing/tsa.log")"
time_stamp_url=http://127.0.0.1:$(cat "$signing/tsa.port")/
export no_proxy=127.0.0.1

# This version's package twice (two builds are two products of one version) and the next one's, from the
# suite's cross-build (windows_build): the first signed with the PKCS#12 file, the second unsigned, the next
# signed with certificate and key and time-stamped.
version=$(sed -n '1s/^[^(]*(\([0-9.]*\).*/\1/p' "$source/debian/changelog")
next=${version%.*}.$((${version##*.} + 1))
package() {  # OUTDIR [VAR=VALUE...]: prints the .msi's path
  local out=$1
  shift
  env "$@" WINDOWS_BUILD="$build/windows" "$source/scripts/package-windows" "$out" >"$out.log" 2>&1 ||
    fail "scripts/package-windows: $(tail -n 30 "$out.log")" >&2  # not into the caller's $(...)
  tail -n 1 "$out.log"
}
msi=$(package "$work/v1" CODESIGN_PKCS12="$signing/signer.p12" CODESIGN_PASSWORD_FILE="$signing/password")
msi_again=$(package "$work/v1-again")
msi_next=$(package "$work/v2" VERSION="$next" CODESIGN_CERT="$signing/signer.pem" \
  CODESIGN_KEY="$signing/signer-encrypted.key" CODESIGN_PASSWORD_FILE="$signing/password" \
  CODESIGN_TIMESTAMP_URL="$time_stamp_url")
[ -f "$msi" ] && [ -f "$msi_again" ] && [ -f "$msi_next" ] ||
  fail "scripts/package-windows's last lines are no files: $msi $msi_again $msi_next"
echo "MSI: $(stat -c %s "$msi") bytes ($(basename "$msi")), signed"
# The service's recovery, read back from the package's tables (Wine's service manager keeps no failure
# actions and its msiexec skips MsiConfigureServices, so only a real Windows applies them): restart after
# the first (10 s on), second and later failures (60 s on), the count reset after a day, also when the agent
# stops by itself with an error; MsiConfigureServices between InstallServices and StartServices.
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
tab=$'\t'
[ "$(table MsiServiceConfigFailureActions)" = "AgentRecovery${tab}eventlog-agent${tab}5${tab}86400${tab}${tab}${tab}1[~]1[~]1${tab}10000[~]60000[~]60000${tab}Agent" ] ||
  fail "the MSI's recovery actions: $(table MsiServiceConfigFailureActions)"
[ "$(table MsiServiceConfig)" = "AgentRecoveryOnError${tab}eventlog-agent${tab}5${tab}4${tab}1${tab}Agent" ] ||
  fail "the MSI's failure actions flag: $(table MsiServiceConfig)"
sequence=$(table InstallExecuteSequence)
step() { sed -n "s/^$1\t[^\t]*\t\([0-9]*\)\$/\1/p" <<<"$sequence"; }
configure=$(step MsiConfigureServices)
[ -n "$configure" ] && [ "$configure" -gt "$(step InstallServices)" ] && [ "$configure" -lt "$(step StartServices)" ] ||
  fail "MsiConfigureServices is not sequenced between InstallServices and StartServices: $(grep Services <<<"$sequence")"

# signed_parts NAME MSI [OPTION...]: the MSI, the exe it installs and the installer's DLL in its Binary table
# each carry a signature by the test's signer that osslsigncode verifies against the test's CA (with OPTION).
signed_parts() {
  local name=$1 package=$2 parts=$work/parts-$1 file
  shift 2
  mkdir -p "$parts"
  msiextract -C "$parts" "$package" >"$parts.log" 2>&1 &&
    (cd "$parts" && msiinfo extract "$package" Binary.InstallerDll >installer.dll) ||
    fail "$name: the files of $package: $(cat "$parts.log")"
  for file in "$package" "$(find "$parts" -name eventlog-agent.exe)" "$parts/installer.dll"; do
    osslsigncode verify -CAfile "$signing/ca.pem" "$@" -in "$file" >"$parts.verify" 2>&1 </dev/null ||
      fail "$name: osslsigncode verify ${file#"$parts"/}: $(tail -n 20 "$parts.verify")"
    grep -qx 'Signature verification: ok' "$parts.verify" && grep -qF 'Subject: /CN=eventlog test signer' "$parts.verify" ||
      fail "$name: ${file#"$parts"/} is not signed by the test's signer: $(cat "$parts.verify")"
  done
}
signed_parts "$version" "$msi"
signed_parts "$next" "$msi_next" -TSA-CAfile "$signing/tsa-ca.pem"
grep -qx 'Timestamp Server Signature verification: ok' "$work/parts-$next.verify" ||
  fail "the next version's signatures carry no time stamp: $(cat "$work/parts-$next.verify")"
for log in v1 v2; do
  grep -q '^signed: eventlog-agent.exe, eventlog-agent-installer.dll and the MSI' "$work/$log.log" ||
    fail "scripts/package-windows did not say it signed $log: $(tail -n 5 "$work/$log.log")"
  if grep -qF "$signing_password" "$work/$log.log"; then fail "the signing password is in the output of $log"; fi
done
# Only the test's CA vouches for the signer; an unsigned package has no signature to verify, and says so.
if osslsigncode verify -CAfile "$signing/tsa-ca.pem" -in "$msi" >"$work/other-ca.verify" 2>&1 </dev/null; then
  fail "the MSI's signature verified against a CA that did not issue the signer's certificate"
fi
grep -qx 'not signed: no code-signing certificate given (CODESIGN_PKCS12, or CODESIGN_CERT and CODESIGN_KEY)' "$work/v1-again.log" ||
  fail "the unsigned build did not say it is not signed: $(tail -n 5 "$work/v1-again.log")"
if osslsigncode verify -CAfile "$signing/ca.pem" -in "$msi_again" >"$work/unsigned.verify" 2>&1 </dev/null; then
  fail "the unsigned build's MSI verified"
fi
# A key every user can read is refused before anything is built; a wrong password leaves no MSI behind.
cp "$signing/signer.key" "$signing/open.key"
chmod 644 "$signing/open.key"
refused() {  # NAME WANT VAR=VALUE...: scripts/package-windows fails with the line WANT and makes no MSI
  local name=$1 want=$2
  shift 2
  mkdir -p "$work/$name"
  if env "$@" WINDOWS_BUILD="$build/windows" "$source/scripts/package-windows" "$work/$name" >"$work/$name.log" 2>&1; then
    fail "$name: scripts/package-windows succeeded: $(tail -n 3 "$work/$name.log")"
  fi
  grep -qF "$want" "$work/$name.log" || fail "$name: no '$want' in: $(tail -n 10 "$work/$name.log")"
  [ -z "$(find "$work/$name" -name '*.msi*')" ] || fail "$name: an MSI was left: $(find "$work/$name" -name '*.msi*')"
}
refused open-key "CODESIGN_KEY=$signing/open.key is readable by every user" \
  CODESIGN_CERT="$signing/signer.pem" CODESIGN_KEY="$signing/open.key"
printf 'wrong\n' >"$signing/wrong-password"
chmod 600 "$signing/wrong-password"
refused wrong-password "signing eventlog-agent.exe failed" \
  CODESIGN_PKCS12="$signing/signer.p12" CODESIGN_PASSWORD_FILE="$signing/wrong-password"
# The installer's steps run on a computer where only Windows's own DLLs are.
dll=$build/windows/agent/win/eventlog-agent-installer.dll
dlls=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$dlls" ] || fail "objdump -p lists no imported DLL in $dll"
for imported in $dlls; do
  case " advapi32.dll kernel32.dll msvcrt.dll msi.dll ole32.dll oleaut32.dll " in
    *" $imported "*) ;;
    *) fail "the installer's DLL imports $imported, which is not Windows's own" ;;
  esac
done

wine_prefix
# Wine ends a prefix's services a few seconds after its last program; a persistent wineserver keeps the
# agent's service running between the test's commands, as Windows would (stop_wine ends it).
"$wineserver" -p
drive=$WINEPREFIX/drive_c
settings=$drive/ProgramData/eventlog-agent
program_dir=$drive/Program\ Files/eventlog-agent
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\eventlog-agent'
service_key='HKLM\SYSTEM\CurrentControlSet\Services\eventlog-agent'
password=Wine-Pass_42
port=$(loopback_port)

# msiexec LOG ARGUMENT...: runs msiexec quietly with a verbose log into $work/LOG, its exit status in status.
msiexec() {
  local log=$1
  shift
  status=0
  timeout 120 "$wine" msiexec "$@" /qn /l*v "$(win_path "$work/$log")" >"$work/$log.out" 2>&1 </dev/null || status=$?
  [ -f "$work/$log" ] || fail "msiexec $* wrote no log: $(cat "$work/$log.out")"
}
# The Windows chapter, whose marked blocks (tests/doc_blocks.sh) this test runs under Wine.
chapter=$source/doc/02-windows-agent.md
# cmd_words LINE: the words of a command line as a prompt hands them to the program, into words: apart at
# blanks outside double quotes, the quotes themselves dropped. Fails on a quote left open.
cmd_words() {
  local line=$1 word='' quoted=0 inword=0 c i
  words=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [ "$c" = '"' ]; then
      quoted=$((1 - quoted)) inword=1
    elif [ $quoted = 0 ] && [[ $c == [[:space:]] ]]; then
      [ $inword = 0 ] || words+=("$word")
      word='' inword=0
    else
      word+=$c inword=1
    fi
  done
  [ $quoted = 0 ] || { echo "a quote left open in '$line'"; return 1; }
  [ $inword = 0 ] || words+=("$word")
}
# chapter_msiexec LOG NAME [FROM TO]...: the msiexec command of the chapter's block NAME (FROM TO as in
# doc_block), run under Wine in the MSI's directory as in a prompt there; the log it names after /l*v kept as
# $work/LOG, its exit status in status.
chapter_msiexec() {
  local log=$1 name=$2 line words i named= dir=${chapter_dir:-$(dirname "$msi")}
  shift 2
  line=$(doc_block "$chapter" "$name" "$@") || fail "no block $name to run (above)"
  [[ $line == msiexec\ * && $line != *$'\n'* ]] || fail "the block $name is not one msiexec command: $line"
  cmd_words "$line" || fail "the block $name: $line"
  for ((i = 0; i + 1 < ${#words[@]}; i++)); do
    [ "${words[i]}" != '/l*v' ] || named=${words[i + 1]}
  done
  [ -n "$named" ] || fail "the block $name names no log (/l*v): $line"
  echo "02-windows-agent.md $name\$ $line"
  status=0
  (cd "$dir" && rm -f "$named" && timeout 120 "$wine" "${words[@]}") >"$work/$log.out" 2>&1 </dev/null ||
    status=$?
  mv "$dir/$named" "$work/$log" || fail "msiexec wrote no log $named: $(cat "$work/$log.out")"
}
# no_password LOG: the password and the agent's key appear nowhere in the log.
no_password() {
  if grep -qF "$password" "$work/$1"; then fail "the password is in the installer's log $1: $(grep -nF "$password" "$work/$1")"; fi
  if grep -qF "$key_line" "$work/$1"; then fail "the agent's key is in the installer's log $1"; fi
}
reg_query() { "$wine" reg query "$@" 2>/dev/null | tr -d '\r'; }
service_state() { "$wine" sc query eventlog-agent 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
service_is() { [ "$(service_state)" = "$1" ]; }
running() { service_is RUNNING; }
gone() { ! "$wine" sc query eventlog-agent >/dev/null 2>&1; }

# The real check from a prefix of its own, asking for the Application and System logs of 127.0.0.1:$port.
check=$work/check
mkdir -p "$check/bin" "$check/etc" "$check/share"
cp "$build/eventlog" "$build/eventlog-tls" "$check/bin/"
# The site's CA and the computer's certificates, as the Debian chapter has the admin make them.
certify() {
  "$source/scripts/make-certificates" --etc "$check/etc" --check-name monitor.example "$@" >>"$work/certificates.log" 2>&1 ||
    fail "make-certificates $*: $(cat "$work/certificates.log")"
}
certify ca
certify computer winpc --ip 127.0.0.1
# A line of the agent's key, which must be in no installer's log.
key_line=$(sed -n 2p "$check/etc/tls/winpc/agent.key")
check_tls=0
printf 'url=http://monitor.example/eventlog/eventlog.html\nlogsize=256\n[winpc]\nip=127.0.0.1\nport=%s\nperiod=60\napplicationlog=1\nsystemlog=1\nsecuritylog=0\n' "$port" \
  >"$check/etc/eventlog.conf"
printf 'auditFailure=0\nauditSuccess=0\nerror=1/5\nwarning=10/50\ninformation=0\n' >>"$check/etc/eventlog.conf"
# run_check PASSWORD: the check's output in check_out, its exit status in check_status.
run_check() {
  printf '%s\n' "$1" >"$check/etc/ntpasswd"
  rm -f "$check/etc/eventlog-tls.conf"
  [ "$check_tls" = 0 ] || "$source/scripts/make-certificates" --etc "$check/etc" settings winpc >"$check/etc/eventlog-tls.conf"
  check_status=0
  check_out=$(cd "$check/bin" && timeout 60 ./eventlog winpc 2>&1) || check_status=$?
}
answers_ok() {
  run_check "$password"
  [ "$check_status" = 0 ] && [ "$check_out" = "Status: OK" ]
}
expect_answers() {  # WHEN
  wait_for 60 running || fail "$1: the service is $(service_state), not RUNNING"
  wait_for 30 answers_ok || fail "$1: with the password the check gave status $check_status: $check_out"
  run_check wrong-password
  [ "$check_status" = 2 ] || fail "$1: with a wrong password the check gave status $check_status: $check_out"
}

# Allowed hosts that are no addresses stop the install before anything is written.
msiexec bad.log /i "$(win_path "$msi")" PORT="$port" ALLOWEDHOSTS='127.0.0.1 & calc' PASSWORD="$password"
[ "$status" != 0 ] || fail "an install with ALLOWEDHOSTS='127.0.0.1 & calc' succeeded"
grep -q 'eventlog-agent: ALLOWEDHOSTS: ' "$work/bad.log" || fail "the log names no ALLOWEDHOSTS error: $(grep -n eventlog-agent: "$work/bad.log")"
no_password bad.log
[ ! -e "$settings" ] && [ ! -e "$program_dir/eventlog-agent.exe" ] || fail "the refused install left files"
gone || fail "the refused install left the service"
# So does a TLSKEY that holds no key (the certificate given twice).
tls_files=$check/etc/tls
msiexec bad-tls.log /i "$(win_path "$msi")" PORT="$port" ALLOWEDHOSTS=127.0.0.1 PASSWORD="$password" \
  TLSCERT="$(win_path "$tls_files/winpc/agent.pem")" TLSKEY="$(win_path "$tls_files/winpc/agent.pem")" \
  TLSCA="$(win_path "$tls_files/ca.pem")"
[ "$status" != 0 ] || fail "an install with the certificate as TLSKEY succeeded"
grep -qF "eventlog-agent: TLSKEY: $(win_path "$tls_files/winpc/agent.pem"): no private key in it" "$work/bad-tls.log" ||
  fail "the log names no TLSKEY error: $(grep -n eventlog-agent: "$work/bad-tls.log")"
no_password bad-tls.log
[ ! -e "$settings" ] && [ ! -e "$program_dir/eventlog-agent.exe" ] || fail "the install refused for TLSKEY left files"
gone || fail "the install refused for TLSKEY left the service"

# A settings folder that someone made in advance, its files readable by every user (as Wine shows a file that
# others may read): the install takes the folder back and replaces its files instead of keeping their values.
mkdir -p "$settings"
printf 'cname=PLANTED\r\nbind=127.0.0.2\r\n' >"$settings/agent.conf"
printf 'planted\r\n' >"$settings/password"
chmod 0644 "$settings/agent.conf" "$settings/password"

# The install, as the Windows chapter gives it: its block's command run from the MSI's directory, with the
# test's port, allowed host and password where the chapter has the admin's, and BIND added, so that the
# agent listens on 127.0.0.1 only.
chapter_msiexec install.log msi-install PORT=6000 "PORT=$port" ALLOWEDHOSTS=192.0.2.5 ALLOWEDHOSTS=127.0.0.1 \
  PASSWORD=geheim "BIND=127.0.0.1 PASSWORD=$password"
[ "$status" = 0 ] || fail "msiexec /i exited with $status: $(grep -n 'eventlog-agent:\|return value 3\|Return value 3' "$work/install.log" | tail -n 20)"
no_password install.log
expect_answers install
[ -f "$program_dir/eventlog-agent.exe" ] && cmp -s <(sed 's/$/\r/' "$source/LICENSE") "$program_dir/LICENSE.txt" ||
  fail "the program or its licence is not in Program Files"
cmp -s <(sed 's/$/\r/' "$source/doc/02-windows-agent.md") "$program_dir/README.txt" ||
  fail "the Windows chapter is not in Program Files as README.txt"
# The licence in the package's summary and its entry among the installed programs.
grep -q '^Comments: .*GPL-2.0-or-later' <<<"$(msiinfo suminfo "$msi")" || fail "the MSI's summary names no licence"
grep -q 'Comments    REG_SZ    Licence: GPL-2.0-or-later' <<<"$(reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s)" ||
  fail "the installed program's entry names no licence"
service=$(reg_query "$service_key")
for want in 'Start    REG_DWORD    0x2' 'Type    REG_DWORD    0x10' 'ObjectName    REG_SZ    LocalSystem' \
  'ImagePath    REG_SZ    C:\Program Files\eventlog-agent\eventlog-agent.exe --config-dir "C:\ProgramData\eventlog-agent"'; do
  grep -qF "$want" <<<"$service" || fail "the service's key lacks '$want': $service"
done
event_source=$(reg_query "$source_key")
grep -qF 'EventMessageFile    REG_SZ    C:\Program Files\eventlog-agent\eventlog-agent.exe' <<<"$event_source" &&
  grep -qF 'TypesSupported    REG_DWORD    0x7' <<<"$event_source" || fail "the event source is not registered: $event_source"
rule="eventlog-agent: firewall rule eventlog-agent: inbound TCP port $port of C:\\Program Files\\eventlog-agent\\eventlog-agent.exe from 127.0.0.1"
grep -qF "$rule" "$work/install.log" || fail "the install log has no '$rule': $(grep -n eventlog-agent: "$work/install.log")"
conf=$(tr -d '\r' <"$settings/agent.conf")
grep -qx "port=$port" <<<"$conf" && grep -qx 'allowed=127.0.0.1' <<<"$conf" && grep -qx 'bind=127.0.0.1' <<<"$conf" ||
  fail "agent.conf lacks the port, the allowed host or the bind address: $(cat "$settings/agent.conf")"
if grep -qF "$password" "$settings/agent.conf"; then fail "the password is in agent.conf"; fi
if grep -q 'PLANTED\|127\.0\.0\.2' "$settings/agent.conf"; then fail "the install kept a planted agent.conf's values: $conf"; fi
grep -q "not keeping .*agent.conf" "$work/install.log" || fail "the install log does not say it replaced the planted agent.conf"
[ "$(tr -d '\r' <"$settings/password")" = "$password" ] || fail "the password file holds something else"

# Trying the agent in the foreground as the chapter gives it: the block's first command stops the service,
# its last runs the installed program in the foreground with the installed settings, which must answer the
# check and say what it serves; then Ctrl+C, and the service is started again.
block=$(doc_block "$chapter" foreground) || fail "no block foreground to run (above)"
[ "$(wc -l <<<"$block")" = 2 ] || fail "the block foreground is not two commands: $block"
echo "02-windows-agent.md foreground\$ $(head -n 1 <<<"$block")"
cmd_words "$(head -n 1 <<<"$block")" || fail "the block foreground"
timeout 60 "$wine" "${words[@]}" >"$work/sc-stop.out" 2>&1 </dev/null || fail "${words[*]}: $(cat "$work/sc-stop.out")"
wait_for 30 service_is STOPPED || fail "after '${words[*]}' the service is $(service_state)"
echo "02-windows-agent.md foreground\$ $(tail -n 1 <<<"$block")"
cmd_words "$(tail -n 1 <<<"$block")" || fail "the block foreground"
"$wine" "${words[@]}" >"$work/foreground.out" 2>&1 </dev/null &
pids+=($!)
wait_for 30 answers_ok || fail "in the foreground the check gave status $check_status: $check_out ($(cat "$work/foreground.out"))"
grep -qF "The event-log agent started. It listens on 127.0.0.1:$port and serves 127.0.0.1." "$work/foreground.out" ||
  fail "the agent in the foreground did not say what it serves: $(cat "$work/foreground.out")"
kill -INT "${pids[-1]}"
wait_for 20 stopped "${pids[-1]}" || fail "the agent kept running in the foreground after Ctrl+C"
timeout 60 "$wine" sc start eventlog-agent >"$work/sc-start.out" 2>&1 </dev/null || fail "sc start: $(cat "$work/sc-start.out")"
expect_answers "the service started again"

# The admin's rules, written by hand beside the settings: no file of the package, so kept like them; the
# service started by each install must take them (it would not start on rules it refuses).
printf '# written by the admin\r\nignore log=system source=DCOM id=10016\r\n' >"$settings/rules.conf"
# snapshot: the files of the settings folder as they are now; kept: they are still so.
kept_files=(agent.conf password rules.conf)
snapshot() {
  local f
  for f in "${kept_files[@]}"; do cp "$settings/$f" "$work/$f.installed"; done
}
kept() {
  local f
  for f in "${kept_files[@]}"; do cmp -s "$settings/$f" "$work/$f.installed" || return 1; done
}
snapshot

# replaced NAME VERSION: after the install logged in NAME.log one package is left, at VERSION, the rule is
# made again and the agent answers.
replaced() {
  local name=$1 want=$2 products uninstall
  [ "$status" = 0 ] || fail "$name: msiexec exited with $status: $(grep -n 'eventlog-agent:\|Return value 3' "$work/$name.log" | tail -n 20)"
  no_password "$name.log"
  grep -qF "$rule" "$work/$name.log" || fail "$name made no rule '$rule'"
  uninstall=$(reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s)
  products=$(grep -c 'DisplayName    REG_SZ    eventlog agent' <<<"$uninstall" || true)
  [ "$products" = 1 ] || fail "after $name $products eventlog agent packages are installed"
  grep -qF "DisplayVersion    REG_SZ    $want" <<<"$uninstall" || fail "after $name the installed version is not $want"
  expect_answers "$name"
}

# A rebuild of this version with the chapter's TLS properties, the files copied beside the MSI as an admin
# copies them to the Windows computer: they are copied into the settings folder and agent.conf turns TLS on
# with them, the other settings, the password and the rules kept.
chapter_dir=$(dirname "$msi_again")
install -m 0644 "$tls_files/winpc/agent.pem" "$tls_files/ca.pem" "$chapter_dir/"
install -m 0600 "$tls_files/winpc/agent.key" "$chapter_dir/"
chapter_msiexec rebuild.log msi-install-tls TLSCLIENTS=nagios.example.com TLSCLIENTS=monitor.example
chapter_dir=
grep -qF "eventlog-agent: wrote C:\\ProgramData\\eventlog-agent\\agent.key from $(win_path "$(cd "$(dirname "$msi_again")" && pwd)")\\agent.key" "$work/rebuild.log" ||
  fail "the install did not say it copied the key: $(grep -n eventlog-agent: "$work/rebuild.log")"
for f in agent.pem agent.key ca.pem; do
  cmp -s "$settings/$f" "$(dirname "$msi_again")/$f" || fail "the settings folder's $f is not the one installed"
done
conf=$(tr -d '\r' <"$settings/agent.conf")
for line in tls=on tls-certificate=agent.pem tls-key=agent.key tls-ca=ca.pem tls-clients=monitor.example "port=$port" \
  allowed=127.0.0.1 bind=127.0.0.1; do
  grep -qx "$line" <<<"$conf" || fail "agent.conf lacks $line after the install with TLS: $conf"
done
check_tls=1
replaced rebuild "$version"
# A check in clear text is refused now.
check_tls=0
run_check "$password"
[ "$check_status" = 2 ] && [ "$check_out" = "Connection reset by peer" ] ||
  fail "with TLS on, a check in clear text gave status $check_status: $check_out"
check_tls=1
cmp -s "$settings/password" "$work/password.installed" && cmp -s "$settings/rules.conf" "$work/rules.conf.installed" ||
  fail "the install with TLS changed the password or the rules"
kept_files+=(agent.pem agent.key ca.pem)
snapshot
# The next version, without properties, keeps them all.
msiexec upgrade.log /i "$(win_path "$msi_next")"
kept || fail "the upgrade changed the settings, the password, the rules or the files of TLS"
replaced upgrade "$next"

# Removal: service, source, rule and program go, the settings stay.
msiexec remove.log /x "$(win_path "$msi_next")"
[ "$status" = 0 ] || fail "msiexec /x exited with $status: $(grep -n 'eventlog-agent:\|Return value 3' "$work/remove.log" | tail -n 20)"
wait_for 30 gone || fail "after msiexec /x the service is still there: $(service_state)"
if "$wine" reg query "$source_key" >/dev/null 2>&1; then fail "after msiexec /x the event source's key is still there"; fi
grep -qF 'eventlog-agent: firewall rule eventlog-agent removed' "$work/remove.log" || fail "the removal did not remove the rule"
grep -qE "eventlog-agent: the service's process [0-9]+ ha[sd] ended" "$work/remove.log" ||
  fail "the removal did not wait for the service's process: $(grep -n 'eventlog-agent:' "$work/remove.log")"
[ ! -e "$program_dir/eventlog-agent.exe" ] || fail "after msiexec /x the program is still there"
kept || fail "the removal did not keep the settings, the password and the rules"
echo "MSI test: $((SECONDS - begin)) s"
