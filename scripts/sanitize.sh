#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (every report fatal) in build-asan/ (or $VOR_SANITIZE_DIR) and runs every
# test there. Not part of scripts/test.sh or CI's run: the build takes about
# twice as long and the tests run several times slower. Extra arguments go to
# cmake's configure step.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VOR_SANITIZE_DIR:-$ROOT/build-asan}"
mkdir -p "$BUILD_DIR"
VOR_BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/build.sh" -DVOR_SANITIZE=address,undefined -DVOR_BUILD_BENCH=OFF "$@"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$BUILD_DIR" && ctest --output-on-failure -j "${VOR_JOBS:-$(nproc)}" --timeout 1800
