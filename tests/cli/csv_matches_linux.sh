#!/usr/bin/env bash
# The Windows tarnwick-cli, run under Wine, writes the same track file byte for
# byte as the Linux build's tarnwick-cli for the same store and range: on a
# write-ahead-log store with an index and a missing day, on a rollback-journal
# store, on a store in a folder with a non-ASCII name (ANSI code page 936 on
# the Windows side), and on a store the Windows generator made.
#
#   csv_matches_linux.sh LINUX_BUILD_DIR WINDOWS_CLI WINDOWS_GENSTORE WINE
set -euo pipefail
linux_build="$1"
win_cli="$2"
win_gen="$3"
wine="$4"
lin_cli="$linux_build/cli/tarnwick-cli"
lin_gen="$linux_build/tools/tarnwick-genstore"
for program in "$lin_cli" "$lin_gen" "$win_cli" "$win_gen"; do
  if [ ! -x "$program" ] && [ ! -f "$program" ]; then
    echo "missing program: $program" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# Wine maps the Unix root to drive Z:.
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

# Progress lines without their time stamps and line ends.
messages() { sed -e 's/\r$//' -e 's/^[0-9-]* [0-9:]*  //' "$1"; }

# export NAME SIDE STORE OUT DEV START END: runs one side's CLI; SIDE is linux
# or windows. Each side works on its own copy of the store, since opening a
# day may switch it to write-ahead logging.
export_with() {
  local side="$1" store="$2" out="$3" dev="$4" start="$5" end="$6"
  mkdir -p "$out"
  if [ "$side" = linux ]; then
    "$lin_cli" --db-path "$store" --export-path "$out" --devidno "$dev" \
        --start "$start" --end "$end" >"$out/stdout" 2>"$out/stderr" || echo "exit $?" >>"$out/stdout"
  else
    LC_ALL=zh_CN.UTF-8 "$wine" "$win_cli" --db-path "$(winpath "$store")" \
        --export-path "$(winpath "$out")" --devidno "$dev" --start "$start" --end "$end" \
        >"$out/stdout" 2>"$out/stderr" || echo "exit $?" >>"$out/stdout"
  fi
}

# compare NAME LINUX_OUT WINDOWS_OUT DEV
compare() {
  local name="$1" a="$2/gps_$4.csv" b="$3/gps_$4.csv"
  if [ ! -s "$a" ] || [ ! -s "$b" ]; then
    echo "FAIL $name: no track file ($(ls "$2" "$3" | tr '\n' ' '))"
    cat "$3/stdout" "$3/stderr"
    failures=$((failures + 1))
  elif ! cmp "$a" "$b"; then
    echo "FAIL $name: the track files differ ($(wc -c <"$a") and $(wc -c <"$b") bytes)"
    failures=$((failures + 1))
  elif ! diff <(messages "$2/stdout") <(messages "$3/stdout"); then
    echo "FAIL $name: the progress lines differ"
    failures=$((failures + 1))
  else
    echo "ok   $name: $(wc -l <"$a") lines, $(wc -c <"$a") bytes identical"
  fi
}

# Two stores from the Linux generator.
"$lin_gen" --out "$work/wal" --start 2020-02-24 --days 4 --devices 3 --interval 20 \
    --journal wal --index --skip-days 2 --seed 5 >/dev/null
"$lin_gen" --out "$work/rollback" --start 2020-02-24 --days 2 --devices 5 --interval 45 \
    --seed 9 >/dev/null

for store in wal rollback; do
  for dev in A1 A3; do
    for side in linux windows; do
      rm -rf "$work/$side-store"
      cp -r "$work/$store" "$work/$side-store"
      export_with "$side" "$work/$side-store" "$work/out-$store-$dev-$side" "$dev" 2020-02-23 2020-02-28
    done
    compare "$store store, device $dev" "$work/out-$store-$dev-linux" "$work/out-$store-$dev-windows" "$dev"
  done
done

# A folder with a non-ASCII name, on both sides, for the store and the output.
cp -r "$work/wal" "$work/车队数据"
export_with windows "$work/车队数据" "$work/导出" A1 2020-02-23 2020-02-28
compare "store in 车队数据, output in 导出" "$work/out-wal-A1-linux" "$work/导出" A1

# The Windows generator, writing into a non-ASCII folder, makes a store that
# exports to the same bytes as the Linux generator's.
LC_ALL=zh_CN.UTF-8 "$wine" "$win_gen" --out "$(winpath "$work/车队数据-windows")" --start 2020-02-24 \
    --days 4 --devices 3 --interval 20 --journal wal --index --skip-days 2 --seed 5 >/dev/null
export_with windows "$work/车队数据-windows" "$work/out-windows-generator" A1 2020-02-23 2020-02-28
compare "store from the Windows generator" "$work/out-wal-A1-linux" "$work/out-windows-generator" A1

if [ "$failures" -ne 0 ]; then
  echo "$failures comparisons failed"
  exit 1
fi
echo "all track files identical"
