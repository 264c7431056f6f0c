#!/usr/bin/env bash
# Configures and builds one build tree: a Release build (what users and
# packagers build) with warnings as errors. Later cmake arguments win, e.g.
# -DCMAKE_BUILD_TYPE=RelWithDebInfo.
#
#   scripts/build.sh BUILD_DIR [cmake args...]
#
# Uses ccache when it is installed (CCACHE_DIR and friends are honoured).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
