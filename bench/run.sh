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
      --target tarnwick-cli tarnwick-genstore tarnwick_floor tarnwick_micro_bench \
      tarnwick_accuracy_bench tarnwick_fuel_accuracy >/dev/null
fi

type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
sanitize="$(sed -n 's/^TARNWICK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ "$type" = "Debug" ] || [ -n "$sanitize" ]; then
  echo "run.sh: warning: $build is a ${type:-?} build${sanitize:+ with $sanitize sanitizer}; figures are not representative" >&2
fi

# The figures before: tarnwick-cli built from an earlier revision (by default
# where this branch left main; TARNWICK_BENCH_BEFORE=REV picks another, "none"
# skips it) in a build folder of its own, run in the same rounds as this
# build's, so both are measured on the same machine under the same load.
before_args=()
before_rev="${TARNWICK_BENCH_BEFORE:-}"
if [ -z "$before_rev" ]; then
  before_rev="$(git -C "$root" merge-base HEAD main 2>/dev/null || true)"
fi
if [ -n "$before_rev" ] && [ "$before_rev" != "none" ]; then
  before_sha="$(git -C "$root" rev-parse --verify -q "$before_rev^{commit}" || true)"
  if [ -z "$before_sha" ]; then
    echo "run.sh: $before_rev is no revision; no before figures" >&2
  elif [ "$(git -C "$root" rev-parse "$before_sha^{tree}")" = "$(git -C "$root" rev-parse "HEAD^{tree}")" ] &&
       git -C "$root" diff --quiet HEAD; then
    echo "run.sh: $before_rev is this build's source; no before figures" >&2
  else
    short="$(git -C "$root" rev-parse --short "$before_sha")"
    before_dir="$root/bench/.before/$short"
    if [ ! -x "$before_dir/build/cli/tarnwick-cli" ]; then
      echo "run.sh: building tarnwick-cli of $short (the before figures) in $before_dir"
      rm -rf "$before_dir/src"
      mkdir -p "$before_dir/src"
      git -C "$root" archive "$before_sha" | tar -x -C "$before_dir/src"
      launcher=()
      if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
      cmake -S "$before_dir/src" -B "$before_dir/build" -DCMAKE_BUILD_TYPE=Release \
          "${launcher[@]}" >/dev/null
      cmake --build "$before_dir/build" -j"$(nproc)" --target tarnwick-cli >/dev/null
    fi
    before_args=(--before-cli "$before_dir/build/cli/tarnwick-cli" --before-label "$short")
  fi
fi

exec python3 "$root/bench/compare.py" --build "$build" "${before_args[@]}" "$@"
