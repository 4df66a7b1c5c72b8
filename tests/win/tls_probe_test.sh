#!/usr/bin/env bash
# The agent's OpenSSL under Wine: tls_probe.exe, a TLS server built with Debian's OpenSSL as
# scripts/build-openssl-windows cross-builds it (the version the cache names), listens on 127.0.0.1 and
# requires a client certificate from the test's CA. Linux's `openssl s_client`, checking the probe's
# certificate against that CA, completes a TLS 1.3 handshake with a client certificate from the CA (and a
# TLS 1.2 one), and is refused without a certificate and with one from another CA. The probe imports
# Windows's own DLLs only. Skipped (77) without Wine, mingw-w64 or openssl, except with CI=true, where that
# fails.
#
# Needs the probe that the test windows_build made in BUILD_DIR/windows.
#   tests/win/tls_probe_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$2" && pwd)
test_name="Wine TLS probe test"
# shellcheck source=../shell_support.sh
. "$root/tests/shell_support.sh"
# shellcheck source=wine_support.sh
. "$root/tests/win/wine_support.sh"
require_wine
require_tools openssl

probe=$build/windows/tls_probe.exe
[ -f "$probe" ] || fail "no $probe: the test windows_build makes it"
# Debian's source version the cache holds, e.g. 3.0.22-1~deb12u2: the probe must carry its upstream part.
debian_version=$(readlink "$build/windows/openssl/current") || fail "no OpenSSL cache in $build/windows/openssl"
upstream=${debian_version%%-*}

dlls=$(x86_64-w64-mingw32-objdump -p "$probe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$dlls" ] || fail "objdump -p lists no imported DLL in $probe"
for dll in $dlls; do
  case " advapi32.dll kernel32.dll msvcrt.dll ws2_32.dll user32.dll crypt32.dll " in
    *" $dll "*) ;;
    *) fail "tls_probe.exe imports $dll, which is not Windows's own" ;;
  esac
done

pids=()
make_work wine-tls
trap stop_wine EXIT

# The test's CA with the probe's certificate (for 127.0.0.1) and the client's, and another CA with a client
# certificate of its own.
certs=$work/certs
mkdir -p "$certs"
new_ca() {  # NAME: NAME.pem, NAME.key
  openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj "/CN=$1" -days 2 \
    -keyout "$certs/$1.key" -out "$certs/$1.pem" >>"$certs/openssl.log" 2>&1 || fail "CA $1: $(cat "$certs/openssl.log")"
}
new_cert() {  # NAME CA [EXTENSIONS]: NAME.pem signed by CA, NAME.key
  openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj "/CN=$1" \
    -keyout "$certs/$1.key" -out "$certs/$1.csr" >>"$certs/openssl.log" 2>&1 &&
    openssl x509 -req -in "$certs/$1.csr" -CA "$certs/$2.pem" -CAkey "$certs/$2.key" -set_serial "0x$(openssl rand -hex 8)" \
      -days 2 ${3:+-extfile <(printf '%s\n' "$3")} -out "$certs/$1.pem" >>"$certs/openssl.log" 2>&1 ||
    fail "certificate $1: $(cat "$certs/openssl.log")"
}
new_ca site-ca
new_ca other-ca
new_cert winpc site-ca 'subjectAltName=IP:127.0.0.1'
new_cert check site-ca
new_cert stranger other-ca

wine_prefix

# The cases: the client's options, the probe's line for it, and whether the client gets the greeting.
cases=(
  "TLS 1.3 with the CA's client certificate|-cert check.pem -key check.key|handshake: TLSv1.3 TLS_AES_256_GCM_SHA384 client /CN=check|yes"
  "TLS 1.2 with the CA's client certificate|-tls1_2 -cert check.pem -key check.key|handshake: TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384 client /CN=check|yes"
  "no client certificate||refused: .*peer did not return a certificate|no"
  "a client certificate from another CA|-cert stranger.pem -key stranger.key|refused: .*certificate verify failed|no"
)
"$wine" "$probe" "$(win_path "$certs/winpc.pem")" "$(win_path "$certs/winpc.key")" "$(win_path "$certs/site-ca.pem")" \
  "$(win_path "$work/probe.port")" ${#cases[@]} >"$work/probe.out" 2>&1 </dev/null &
pids+=($!)
probe_lines() { tr -d '\r' <"$work/probe.out"; }
has_lines() { [ "$(probe_lines | wc -l)" -ge "$1" ]; }
wait_for 60 test -s "$work/probe.port" && wait_for 10 has_lines 1 || fail "the probe did not start: $(probe_lines)"
port=$(tr -d '\r\n' <"$work/probe.port")
[[ $(probe_lines | head -n 1) == "listening: OpenSSL $upstream "* ]] ||
  fail "the probe carries another OpenSSL than Debian's $debian_version: $(probe_lines | head -n 1)"

line=1
for case in "${cases[@]}"; do
  IFS='|' read -r name options want greeted <<<"$case"
  line=$((line + 1))
  # shellcheck disable=SC2086  # the options are words
  (cd "$certs" && timeout 30 openssl s_client -connect "127.0.0.1:$port" -CAfile site-ca.pem -verify_return_error \
    -verify_ip 127.0.0.1 -brief -ign_eof $options </dev/null) >"$work/client.out" 2>&1 || true
  wait_for 30 has_lines "$line" || fail "$name: the probe said nothing (client: $(cat "$work/client.out"))"
  got=$(probe_lines | sed -n "${line}p")
  [[ $got =~ ^$want$ ]] || fail "$name: the probe said '$got', not '$want' (client: $(cat "$work/client.out"))"
  # The client checked the probe's certificate in every case: the handshake reached the server's verdict.
  grep -q '^Verification: OK$' "$work/client.out" || fail "$name: the client did not verify the probe: $(cat "$work/client.out")"
  if [ "$greeted" = yes ]; then
    grep -qF 'hello /CN=check' "$work/client.out" || fail "$name: the client got no greeting: $(cat "$work/client.out")"
  elif grep -q 'hello' "$work/client.out"; then
    fail "$name: the refused client got the greeting: $(cat "$work/client.out")"
  fi
  echo "$name: $got"
done
wait_for 30 stopped "${pids[-1]}" || fail "the probe kept running after ${#cases[@]} clients"
wait "${pids[-1]}" || fail "the probe ended with status $?: $(probe_lines)"
echo "tls_probe.exe: $(stat -c %s "$probe") bytes, Debian's OpenSSL $debian_version, imports $(echo $dlls)"
