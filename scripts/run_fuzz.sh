#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds on its committed seed corpus
# (fuzz/corpus/<name>/). New inputs grow a working corpus inside the build directory, so the
# committed corpora change only when someone copies inputs back. Crashing inputs land in
# <build>/fuzz-work/<name>/artifacts/; the script then fails and names them.
# Usage: run_fuzz.sh <sanitizer build dir> <seconds per target> [targets at once] [target names...]
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/sanitize}"
SECONDS_EACH="${2:-60}"
PARALLEL="${3:-1}"
shift $(($# < 3 ? $# : 3))
WORK="$BUILD/fuzz-work"

run_one() {
  local name="$1"
  local bin="$BUILD/${name}_fuzz"
  local dir="$WORK/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  rm -f "$dir/artifacts"/*
  if [ ! -x "$bin" ]; then
    echo "missing target $bin" >"$dir/log"
    return 1
  fi
  # -timeout: one input running longer than this is a hang, reported like a crash.
  # The targets' scratch files go below the work folder (libFuzzer ends without running exit handlers).
  TMPDIR="$dir/tmp" ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" "$bin" -max_total_time="$SECONDS_EACH" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "$ROOT/fuzz/corpus/$name" >"$dir/log" 2>&1
  local status=$?
  rm -rf "$dir/tmp"
  return "$status"
}

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for corpus in "$ROOT"/fuzz/corpus/*/; do names+=("$(basename "$corpus")"); done
fi

pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=("$!")
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
done
wait

failed=0
printf '%-14s %12s %10s  %s\n' target executions exec/s result
for name in "${names[@]}"; do
  log="$WORK/$name/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" 2>/dev/null | tail -n 1)
  if compgen -G "$WORK/$name/artifacts/*" >/dev/null || [ -z "$execs" ]; then
    failed=1
    printf '%-14s %12s %10s  %s\n' "$name" "${execs:--}" "${rate:--}" "FAILED (see $log)"
    for artifact in "$WORK/$name/artifacts"/*; do [ -e "$artifact" ] && echo "  input: $artifact"; done
  else
    printf '%-14s %12s %10s  %s\n' "$name" "$execs" "$rate" ok
  fi
done
exit "$failed"
