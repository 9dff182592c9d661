#!/usr/bin/env bash
# Installs what is missing (scripts/bootstrap.sh), then configures and builds
# the project in build/ (or $VOR_BUILD_DIR). Extra arguments go to cmake's
# configure step.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VOR_BUILD_DIR:-$ROOT/build}"
CMAKE_ARGS=$("$ROOT/scripts/bootstrap.sh" --print-cmake-args)
JOBS="${VOR_JOBS:-$(nproc)}"
# shellcheck disable=SC2086
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja $CMAKE_ARGS "$@" >"$BUILD_DIR.configure.log" 2>&1 || {
  cat "$BUILD_DIR.configure.log" >&2
  echo "build: configuring failed" >&2
  exit 1
}
cmake --build "$BUILD_DIR" -j "$JOBS" || { echo "build: compiling failed" >&2; exit 1; }
