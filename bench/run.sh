#!/usr/bin/env bash
# The benchmark suite in one command: builds what it measures (in build/,
# or the folder in TARNWICK_BENCH_BUILD), makes the stores once (bench/.stores,
# reused), runs the end-to-end comparison and the scale checks, then the
# micro-benchmarks. Arguments go to compare.py (--runs N, --skip-micro, ...).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARNWICK_BENCH_BUILD:-$root/build}"

# The sqlite3 shell, /usr/bin/time and Google Benchmark come from there.
"$root/scripts/setup.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
  "$root/scripts/build.sh" "$build"
else
  # Only what is measured, so a stale binary is never timed.
  cmake -S "$root" -B "$build" -DTARNWICK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" \
      --target tarnwick-cli tarnwick-genstore tarnwick_floor tarnwick_micro_bench >/dev/null
fi

type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
sanitize="$(sed -n 's/^TARNWICK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ "$type" = "Debug" ] || [ -n "$sanitize" ]; then
  echo "run.sh: warning: $build is a ${type:-?} build${sanitize:+ with $sanitize sanitizer}; figures are not representative" >&2
fi

exec python3 "$root/bench/compare.py" --build "$build" "$@"
