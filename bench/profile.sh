#!/usr/bin/env bash
# Where an export's time goes: perf record on the single-device export (both
# month stores), the 20-device run and the device listing, each summed into
# the parts of a row's work. Installs perf (Debian's linux-perf) when it is
# missing. Needs the month stores of run.sh (bench/.stores, or the folder in
# TARNWICK_BENCH_STORES) and a build in build/ (or TARNWICK_BENCH_BUILD).
#
#   bash bench/profile.sh            # all four runs, a table per run
#   bash bench/profile.sh fleet      # one of: single single-unindexed fleet list
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARNWICK_BENCH_BUILD:-$root/build}"
stores="${TARNWICK_BENCH_STORES:-$root/bench/.stores}"
cli="$build/cli/tarnwick-cli"

if ! command -v perf >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends linux-perf
fi
for s in month-20dev-index month-20dev-noindex; do
  if [ ! -d "$stores/$s" ]; then
    echo "profile: $stores/$s is missing: run bench/run.sh once to make the stores" >&2
    exit 2
  fi
done

out="$(mktemp -d /tmp/tarnwick-profile.XXXXXX)"
trap 'rm -rf "$out"' EXIT
window=(--start 2020-01-01 --end 2020-01-31)
runs=("${@:-single single-unindexed fleet list}")
for run in ${runs[*]}; do
  mkdir -p "$out/files"
  case "$run" in
    single) rows=89280; argv=(--db-path "$stores/month-20dev-index" --export-path "$out/files/" --devidno A1 --quiet) ;;
    single-unindexed) rows=1785600; argv=(--db-path "$stores/month-20dev-noindex" --export-path "$out/files/" --devidno A1 --quiet) ;;
    fleet) rows=1785600; argv=(--db-path "$stores/month-20dev-index" --export-path "$out/files/" --all-devices --quiet) ;;
    list) rows=1785600; argv=(--db-path "$stores/month-20dev-index" --list-devices) ;;
    *) echo "profile: unknown run $run" >&2; exit 2 ;;
  esac
  # Twice: the first warms the page cache.
  "$cli" "${argv[@]}" "${window[@]}" >/dev/null 2>&1
  perf record -q -F 4000 -o "$out/$run.data" -- "$cli" "${argv[@]}" "${window[@]}" >/dev/null 2>&1
  perf report -i "$out/$run.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
    python3 "$root/bench/profile_parts.py" "$run" "$rows"
done
