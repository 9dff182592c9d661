#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (labels
# unit, e2e and gl), then each libFuzzer target for a bounded time.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VOR_BUILD_DIR:-$ROOT/build}"
mkdir -p "$BUILD_DIR"
# CI keeps the tree warning-free.
extra=()
[[ -n "${CI:-}" ]] && extra+=(-DVOR_WERROR=ON)
"$ROOT/scripts/build.sh" "${extra[@]}" "$@"
JOBS="${VOR_JOBS:-$(nproc)}"
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600) || status=1
"$ROOT/scripts/fuzz.sh" || status=1
exit $status
