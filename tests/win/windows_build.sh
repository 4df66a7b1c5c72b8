#!/usr/bin/env bash
# Cross-builds eventlog-agent.exe with scripts/build-windows into BUILD_DIR/windows, once for the tests that
# run it under Wine, and requires it to be statically linked: the DLLs it imports must all be Windows's own.
# Skipped (77) without the mingw-w64 tools, except with CI=true, where that fails.
#   tests/win/windows_build.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
test_name="Windows build"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
require_tools x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windmc x86_64-w64-mingw32-windres \
  x86_64-w64-mingw32-objdump
out=$build/windows
mkdir -p "$out"
# With the tests' own build of the agent, eventlog-agent-fixtures.exe, beside it.
"$source/scripts/build-windows" "$out" -DEVENTLOG_AGENT_FIXTURES=ON >"$out/build.log" 2>&1 ||
  fail "scripts/build-windows: $(tail -n 30 "$out/build.log")"
exe=$(tail -n 1 "$out/build.log")
[ -f "$exe" ] || fail "scripts/build-windows's last line is no file: $exe"
# What a Windows computer has without any runtime installed; the C++ runtime, libgcc and winpthreads must
# be linked in, not imported.
system_dlls=" advapi32.dll kernel32.dll msvcrt.dll ws2_32.dll user32.dll shell32.dll ole32.dll "
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$dlls" ] || fail "objdump -p lists no imported DLL in $exe"
for dll in $dlls; do
  case "$system_dlls" in *" $dll "*) ;; *) fail "$exe imports $dll, which is not Windows's own" ;; esac
done
echo "eventlog-agent.exe: $(stat -c %s "$exe") bytes, imports $(echo $dlls)"
