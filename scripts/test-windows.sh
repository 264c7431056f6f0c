#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the programs and tests
# (scripts/build-windows.sh) and runs the whole Windows suite under Wine,
# tarnwick-cli end to end included, with its CSV compared byte for byte to
# the Linux build's on the same stores.
#
#   bash scripts/test-windows.sh [LINUX_BUILD_DIR]   (default: build)
#
# The Linux build folder's tarnwick-cli and tarnwick-genstore are built when
# missing. Wine runs in a fresh prefix in a temporary folder, without a
# display (the programs and tests are console programs).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
linux_build="${1:-build}"
case "$linux_build" in /*) ;; *) linux_build="$root/$linux_build" ;; esac

# The Linux programs the CSV is compared with.
if [ ! -x "$linux_build/cli/tarnwick-cli" ] || [ ! -x "$linux_build/tools/tarnwick-genstore" ]; then
  scripts/setup.sh
  cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$linux_build" -j"$jobs" --target tarnwick-cli tarnwick-genstore
fi

# Wine reads a program's arguments in the Unix locale's encoding and takes
# the ANSI code page from its name: the tests in code page 936 need the
# zh_CN.UTF-8 locale to exist.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  if ! dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q "install ok installed"; then
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends locales
  fi
  echo "test-windows: generating zh_CN.UTF-8"
  $SUDO sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi

bash scripts/build-windows.sh build-windows -DTARNWICK_LINUX_BUILD_DIR="$linux_build"

export WINEPREFIX
WINEPREFIX="$(mktemp -d /tmp/tarnwick-wine-XXXXXX)"
export WINEDEBUG=-all
# No prompt to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# The Wine server and its services start here, once, and stay up: started
# by the first test instead, they would hold CTest's output pipe open.
echo "== test: Windows build under Wine ($(wine --version))"
wineserver -p
wineboot --init >/dev/null 2>&1
# Now and then (about one suite run in ten here) Wine ends a test program
# within milliseconds, before it has printed a line, and the test fails with
# no output at all. Failed tests are therefore run once more, one at a time;
# a test that fails again fails the stage, and one that passes is named
# here so the emulator's failures stay visible.
cd build-windows
rm -f Testing/Temporary/LastTestsFailed.log
if ! ctest --output-on-failure -j"$jobs" --timeout 600; then
  failed=Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || exit 1  # CTest itself failed: nothing to run again
  echo "== test: the Windows tests that failed, once more"
  sed 's/^[0-9]*:/  /' "$failed"
  ctest --rerun-failed --output-on-failure --timeout 600
  echo "== test: they passed the second time (their first output is above)"
fi
