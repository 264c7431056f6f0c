#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the formatting check,
# the whole suite from a Release build, the Debian package made from that
# build and checked (lintian, the unpacked programs), a clang build of
# everything, the whole suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the thread, lock, database-manager, run and
# dialog tests under ThreadSanitizer, each fuzz target for a bounded time,
# and the Windows build's suite under Wine. Fails on any error, warning (in the project's
# builds) or sanitizer report.
#
#   bash scripts/test.sh                    everything
#   TARNWICK_QUICK=1 bash scripts/test.sh   the formatting check and the plain suite only
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

scripts/setup.sh

echo "== test: C++ files formatted as .clang-format says"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== test: Release build and the suite"
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

if [ -n "${TARNWICK_QUICK:-}" ]; then exit 0; fi

echo "== test: the Debian package from that build"
scripts/package.sh build

echo "== test: everything compiles with clang (not run again)"
# No optimisation: the warnings are the compiler front end's, and this
# build type (None) is the one that adds no flags of its own.
CC=clang CXX=clang++ scripts/build.sh build-clang -DCMAKE_BUILD_TYPE=None

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== test: the suite under AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=address \
    -DTARNWICK_BUILD_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== test: threads, locks, the database manager, the runs and the dialog under ThreadSanitizer"
# The dialog's tests run on Qt's offscreen platform (tests/app/CMakeLists.txt
# sets it, with the suppressions of Qt's own internals).
cmake -S "$root" -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=thread \
    -DTARNWICK_WERROR=ON -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target xlib_test_xthread log_test_xfilelog \
    db_test_sqlitemanager export_test_exportrun export_test_exportengine export_test_changingdays \
    export_test_runfolders app_test_tarnwickdlg app_test_tarnwickapp app_test_trackview \
    app_test_trackmap app_test_appsettings app_test_backgroundjob
(cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 900 \
    -R '^(xlib\.XThread|xlib\.XAutoLock|xlib\.XCriticalSection|xlib\.XEvent|xlib\.GetUpTime|log\.|db\.Manager|export\.|app\.(tarnwickdlg|tarnwickapp|trackview|trackmap|appsettings|backgroundjob))')

echo "== test: fuzz targets"
bash scripts/fuzz.sh

echo "== test: the Windows build under Wine"
bash scripts/test-windows.sh build

echo "== test: all passed"
