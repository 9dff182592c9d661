#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the built-in
# demo (in a window when there is a display, else headless, where the demo's
# attract run plays to its end and the program exits).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VOR_BUILD_DIR:-$ROOT/build}"
mkdir -p "$BUILD_DIR"
"$ROOT/scripts/build.sh" >&2
args=()
if [ -z "${DISPLAY:-}" ]; then
  args+=(--headless)
fi
exec "$BUILD_DIR/host/Varoth_Orvane_Recompiled" "${args[@]}" "$@"
