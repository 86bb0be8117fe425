#!/usr/bin/env bash
# Runs every benchmark executable built from bench/*.cpp and prints their results.
set -euo pipefail
build_dir="${1:-build/release}"
shopt -s nullglob
found=0
for src in "$(dirname "$0")"/*.cpp; do
  name=$(basename "$src" .cpp)
  exe="$build_dir/$name"
  [ -x "$exe" ] || continue
  found=1
  echo "== $name"
  "$exe" --benchmark_counters_tabular=true
done
[ "$found" -eq 1 ] || echo "no benchmarks built in $build_dir" >&2
