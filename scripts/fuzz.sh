#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time (VOR_FUZZ_SECONDS, 30 by default). A crash or any sanitizer
# report is a failure. Each target runs with TMPDIR at a fresh folder of its
# own (removed afterwards) and keeps its corpus and crash inputs in folders of
# its own.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_DIR="${VOR_FUZZ_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${VOR_FUZZ_SECONDS:-30}"
if ! grep -rqs --include=CMakeLists.txt 'vor_fuzz_target(' "$ROOT/tests"; then
  exit 0
fi
CMAKE_ARGS=$("$ROOT/scripts/bootstrap.sh" --print-cmake-args)
mkdir -p "$FUZZ_DIR"
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja $CMAKE_ARGS -DVOR_FUZZ=ON \
  -DVOR_BUILD_BENCH=OFF -DVOR_SANITIZE=address,undefined >"$FUZZ_DIR.configure.log" 2>&1 || {
  cat "$FUZZ_DIR.configure.log" >&2
  echo "fuzz: configuring the fuzz build failed" >&2
  exit 1
}
cmake --build "$FUZZ_DIR" -j "${VOR_JOBS:-$(nproc)}" || { echo "fuzz: building fuzz targets failed" >&2; exit 1; }
# Undefined behaviour is built fatal (-fno-sanitize-recover); the report
# carries a stack.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
status=0
while IFS= read -r target; do
  [[ -n "$target" ]] || continue
  exe="$FUZZ_DIR/fuzz/$target"
  corpus="$FUZZ_DIR/corpus/$target"
  artifacts="$FUZZ_DIR/artifacts/$target"
  scratch="$FUZZ_DIR/tmp/$target"
  rm -rf "$scratch"
  mkdir -p "$corpus" "$artifacts" "$scratch"
  seeds=()
  [[ -d "$ROOT/tests/fuzz-seeds/$target" ]] && seeds=("$ROOT/tests/fuzz-seeds/$target")
  echo "fuzz: $target for ${SECONDS_EACH}s"
  if ! TMPDIR="$scratch" "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$FUZZ_DIR/$target.log" 2>&1; then
    tail -n 40 "$FUZZ_DIR/$target.log" >&2
    echo "fuzz: $target FAILED" >&2
    status=1
  fi
  rm -rf "$scratch"
done < <(cat "$FUZZ_DIR/fuzz_targets.txt" 2>/dev/null)
exit $status
