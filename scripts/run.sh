#!/usr/bin/env bash
# The main job: installs what is needed, builds, and exports one device's track
# with tarnwick-cli. Without a store folder it generates a sample store first.
#
#   bash scripts/run.sh [STORE_DIR [DEVICE [START END]]]
#
# Defaults: sample-store/ (generated when it holds no day file), device A1,
# 2020-02-24 to 2020-03-01. The track file goes to export-out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

store="${1:-$root/sample-store}"
device="${2:-A1}"
start="${3:-2020-02-24}"
end="${4:-2020-03-01}"
out="$root/export-out"

scripts/setup.sh
scripts/build.sh build

if ! compgen -G "$store/*.dat" >/dev/null; then
  echo "run: no day files in $store; generating a sample store"
  build/tools/tarnwick-genstore --out "$store" --start 2020-02-24 --days 7 --devices 5 \
      --interval 30 --index
fi

mkdir -p "$out"
status=0
build/cli/tarnwick-cli --db-path "$store" --export-path "$out" --devidno "$device" \
    --start "$start" --end "$end" || status=$?

csv="$out/gps_${device//[\\\/:*?\"<>|]/_}.csv"
if [ -f "$csv" ]; then
  echo
  echo "Track file: $csv ($(($(wc -l <"$csv") - 1)) records)"
  head -n 6 "$csv"
fi
exit "$status"
