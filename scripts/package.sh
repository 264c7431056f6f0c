#!/usr/bin/env bash
# Makes the Debian package from a built tree and checks it: lintian finds no
# error, the dependencies come from the linked libraries, and the programs
# unpacked from the package (dpkg-deb -x, nothing installed) export the
# worked example and a generated store exactly as the build tree's
# tarnwick-cli does.
#
#   scripts/package.sh [BUILD_DIR]     (default build/, made by scripts/build.sh)
#
# The package is left in BUILD_DIR as tarnwick_<version>_<arch>.deb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

fail() { echo "package: $*" >&2; exit 1; }

rm -f "$build"/tarnwick_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/tarnwick_*.deb)
deb="${debs[0]}"
[ -f "$deb" ] || fail "cpack made no package"
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libsqlite3 libqt6widgets6 libqt6network6 libqt6svg6 libstdc++6 libdate-tz tzdata \
    qt6-image-formats-plugins; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer field"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Errors fail; warnings and notes are shown. Lintian only reads the package
# (its complaint about running as root is left out).
status=0
lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian reports errors"
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/tarnwick usr/bin/tarnwick-cli usr/bin/tarnwick-genstore \
         usr/share/applications/tarnwick.desktop usr/share/icons/hicolor/scalable/apps/tarnwick.svg \
         usr/share/man/man1/tarnwick-cli.1.gz usr/share/man/man1/tarnwick-genstore.1.gz \
         usr/share/man/man1/tarnwick.1.gz usr/share/doc/tarnwick/copyright \
         usr/share/tarnwick/world/countries-110m.json usr/share/tarnwick/world/countries-50m.json \
         usr/share/tarnwick/world/countries-10m.json usr/share/tarnwick/world/LICENSE; do
  [ -f "$work/root/$f" ] || fail "the package lacks /$f"
done
cli="$work/root/usr/bin/tarnwick-cli"
genstore="$work/root/usr/bin/tarnwick-genstore"

# The worked example: one fix whose line is documented.
mkdir -p "$work/example" "$work/example-out"
sqlite3 "$work/example/2020-02-25.dat" \
  "create table drivingroute (devIDNO text, gpstime text, gps_data_struct blob);
   insert into drivingroute values ('A1', '2020-02-25 07:15:32',
     x'00000000b862cc066afb570100008f020000000094e4f3800000000007010415cd5b07060104c61100000501042c010000');"
"$cli" --db-path "$work/example" --export-path "$work/example-out" --devidno A1 \
  --start 2020-02-25 --end 2020-02-25 --quiet >"$work/example.txt" ||
  fail "the unpacked tarnwick-cli failed on the worked example: $(cat "$work/example.txt")"
printf 'No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n' \
  >"$work/example.csv"
cmp -s "$work/example.csv" "$work/example-out/gps_A1.csv" ||
  fail "the unpacked tarnwick-cli did not export the worked example"

# A generated store with a missing day: the same file and the same progress
# lines as the build tree's program.
"$genstore" --out "$work/store" --start 2020-02-24 --days 4 --devices 3 --interval 120 \
  --skip-days 2 >/dev/null || fail "the unpacked tarnwick-genstore failed"
for who in package build; do
  program="$cli"
  if [ "$who" = build ]; then program="$build/cli/tarnwick-cli"; fi
  mkdir -p "$work/out-$who"
  "$program" --db-path "$work/store" --export-path "$work/out-$who" --devidno A2 \
    --start 2020-02-23 --end 2020-02-27 2>"$work/err-$who.txt" | cut -c 22- >"$work/lines-$who.txt" ||
    fail "the $who's tarnwick-cli failed: $(cat "$work/err-$who.txt")"
done
cmp -s "$work/out-package/gps_A2.csv" "$work/out-build/gps_A2.csv" ||
  fail "the unpacked tarnwick-cli wrote another track file than the build tree's"
cmp -s "$work/lines-package.txt" "$work/lines-build.txt" ||
  fail "the unpacked tarnwick-cli printed other progress lines than the build tree's"
rows=$(($(wc -l <"$work/out-package/gps_A2.csv") - 1))
[ "$rows" -eq $((3 * 86400 / 120)) ] || fail "expected $((3 * 86400 / 120)) rows, got $rows"
echo "package: lintian clean of errors; the unpacked programs exported the worked example and $rows rows as the build does"
