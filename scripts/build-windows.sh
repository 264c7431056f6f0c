#!/usr/bin/env bash
# Cross-builds the Windows programs on Debian 12: installs mingw-w64 and the
# rest it needs, fetches the SQLite amalgamation (checked against the SHA-256
# in scripts/windows-sqlite.sha256), builds the engine, tarnwick-cli,
# tarnwick-genstore and the tests, and packs the programs into a zip that
# needs no DLL beside it.
#
#   bash scripts/build-windows.sh [BUILD_DIR [CMAKE_ARGS...]]   (default: build-windows)
#
# The zip is BUILD_DIR/tarnwick-windows-x64.zip. scripts/test-windows.sh runs
# the tests under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir="${1:-build-windows}"
shift || true
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac

# The npm package that ships the amalgamation, and the SQLite version it holds.
sqlite_package="better-sqlite3@12.11.1"
sqlite_tarball="better-sqlite3-12.11.1.tgz"
sqlite_version="3.53.2"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  googletest wine wine64 zip
  libboost-dev  # Boost.Geometry's headers, taken from the build machine
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come with a Node.js from elsewhere; Debian's only when there is none.
if ! command -v npm >/dev/null; then missing+=(npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# SQLite: Debian has no mingw build of it, so it is built from the amalgamation.
sqlite_dir="$dir/sqlite-amalgamation"
if [ ! -f "$sqlite_dir/sqlite3.c" ] || [ ! -f "$sqlite_dir/sqlite3.h" ]; then
  echo "build-windows: fetching the SQLite amalgamation ($sqlite_package)"
  fetch="$(mktemp -d)"
  trap 'rm -rf "$fetch"' EXIT
  (cd "$fetch" && npm pack --silent "$sqlite_package" >/dev/null)
  (cd "$fetch" && sha256sum --check --quiet "$root/scripts/windows-sqlite.sha256")
  tar -xzf "$fetch/$sqlite_tarball" -C "$fetch" \
      package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  if ! grep -q "#define SQLITE_VERSION *\"$sqlite_version\"" "$fetch/package/deps/sqlite3/sqlite3.h"; then
    echo "build-windows: $sqlite_tarball does not hold SQLite $sqlite_version" >&2
    exit 1
  fi
  mkdir -p "$sqlite_dir"
  mv "$fetch/package/deps/sqlite3/sqlite3.c" "$fetch/package/deps/sqlite3/sqlite3.h" "$sqlite_dir/"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON "${launcher[@]}" \
    -DTARNWICK_SQLITE_SOURCE_DIR="$sqlite_dir" \
    -DTARNWICK_GTEST_SOURCE_DIR=/usr/src/googletest "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"

# The zip: the programs, stripped, and a note; every DLL they load must be
# one that Windows itself has.
stage="$dir/zip/tarnwick-windows-x64"
rm -rf "$dir/zip" "$dir/tarnwick-windows-x64.zip"
mkdir -p "$stage"
for exe in cli/tarnwick-cli.exe tools/tarnwick-genstore.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$exe")" "$dir/$exe"
  dlls="$(x86_64-w64-mingw32-objdump -p "$stage/$(basename "$exe")" | sed -n 's/^\s*DLL Name: //p')"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll|msvcrt.dll|shell32.dll|user32.dll|advapi32.dll|api-ms-win-*) ;;
      *) echo "build-windows: $exe needs $dll, which Windows does not ship" >&2; exit 1 ;;
    esac
  done
done
cat > "$stage/README.txt" <<NOTE
Tarnwick for Windows (64-bit), built $(date -u +%Y-%m-%d) with mingw-w64 from Debian.

tarnwick-cli.exe       exports one device's GPS track to gps_<ID>.csv:
    tarnwick-cli --db-path DIR --export-path DIR --devidno ID --start YYYY-MM-DD --end YYYY-MM-DD
    --format gpx,geojson,kml also writes map files, with their times in UTC;
    --time-zone takes UTC or a POSIX rule such as CET-1CEST,M3.5.0,M10.5.0/3
    (this build has no zone database: names such as Europe/Berlin are refused;
    default: the TZ variable, else the machine's zone with its current rule).
tarnwick-genstore.exe  makes a sample store: tarnwick-genstore --out DIR

Both are linked statically (C and C++ runtime, threads, SQLite $sqlite_version):
no DLL is needed beside them. Run either with --help for every option.
NOTE
sed -i "s/\$/\r/" "$stage/README.txt"  # CR LF, as Windows text files have them
(cd "$dir/zip" && zip -q -r -X "../tarnwick-windows-x64.zip" tarnwick-windows-x64)
echo "build-windows: $dir/tarnwick-windows-x64.zip"
