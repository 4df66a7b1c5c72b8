#!/usr/bin/env bash
# Builds the Debian package with scripts/package into BUILD_DIR/package-test and requires lintian to report
# no error and no warning on it; leaves the .deb's path in BUILD_DIR/package-test/deb for the tests that
# install it (the install and journey tests). Skipped (77) without debhelper, apache2-dev or lintian,
# except with CI=true, where that fails.
#   tests/install/package_build.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
test_name="package build"
# shellcheck source=../shell_support.sh
. "$source/tests/shell_support.sh"
require_tools dpkg-buildpackage dh dh_apache2 lintian
out=$build/package-test
rm -rf "$out"
mkdir -p "$out"
"$source/scripts/package" "$out" >"$out/package.log" 2>&1 || fail "scripts/package: $(tail -n 30 "$out/package.log")"
deb=$(tail -n 1 "$out/package.log")
[ -f "$deb" ] && [ "${deb%.deb}" != "$deb" ] || fail "scripts/package's last line is no .deb: $deb"
lintian "$deb" >"$out/lintian.log" 2>&1 || true
if grep -qE '^[EW]: ' "$out/lintian.log"; then
  cat "$out/lintian.log"
  fail "lintian reports errors or warnings on $(basename "$deb")"
fi
echo "$deb" >"$out/deb"
echo "package: $deb; lintian: no error, no warning"
