#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own tree and runs each for
# a bounded time from its committed seed corpus. Exits non-zero when a target
# finds a crash, a sanitizer report or a model mismatch.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  default $FUZZ_SECONDS, else 60
#   TARGET              gpsrecord, bytebuffer, datetime (default: all)
# Environment:
#   FUZZ_BUILD_DIR  build tree (default build-fuzz)
#   FUZZ_JOBS       parallel fuzzing processes per target (default 1)
#   FUZZ_ARGS       extra libFuzzer flags, e.g. "-max_len=65536"
# New inputs the fuzzers find go to <build tree>/fuzz-corpus/<target>/, which
# is kept between runs, so a longer run carries on where the last one ended;
# crashing inputs go to <build tree>/fuzz-artifacts/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds="${1:-${FUZZ_SECONDS:-60}}"
if [ "$#" -gt 0 ]; then shift; fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=(gpsrecord bytebuffer datetime); fi
build="${FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-1}"
read -r -a extra <<<"${FUZZ_ARGS:-}"

case "$seconds" in
  ''|*[!0-9]*) echo "fuzz: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
case "$jobs" in
  ''|*[!0-9]*|0) echo "fuzz: FUZZ_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_BUILD_FUZZ=ON -DTARNWICK_BUILD_APP=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarnwick_fuzzers

buildAbs="$(cd "$build" && pwd)"
status=0
for target in "${targets[@]}"; do
  binary="$buildAbs/tests/fuzz/fuzz_$target"
  seeds="$root/tests/fuzz/corpus/$target"
  corpus="$buildAbs/fuzz-corpus/$target"
  artifacts="$buildAbs/fuzz-artifacts/$target/"
  if [ ! -x "$binary" ]; then echo "fuzz: no target '$target'" >&2; exit 2; fi
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $target for ${seconds}s"
  parallel=()
  if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
  # The first corpus folder receives new inputs; the committed seeds are
  # only read. Run inside the tree: parallel jobs write their logs to the
  # current folder.
  if (cd "$build" && "$binary" -max_total_time="$seconds" "${parallel[@]}" \
        -artifact_prefix="$artifacts" -print_final_stats=1 "${extra[@]}" \
        "$corpus" "$seeds") >"$build/fuzz-$target.log" 2>&1; then
    tail -n 12 "$build/fuzz-$target.log" | grep -E '^(stat::number_of_executed_units|Done|#)' | tail -n 2 || true
  else
    status=1
    echo "fuzz: $target FAILED; log $build/fuzz-$target.log, inputs in $artifacts" >&2
    grep -E 'ERROR|runtime error|fuzz_[a-z]+: |SUMMARY|Test unit written' "$build/fuzz-$target.log" | head -n 20 >&2 || true
  fi
done
exit "$status"
