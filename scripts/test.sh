#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Fails on any error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/setup.sh
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
