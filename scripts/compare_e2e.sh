#!/usr/bin/env bash
# Records the answers of every end-to-end test of a build and compares them with an earlier record.
# Usage: scripts/compare_e2e.sh record <build-dir> <out-dir>
#        scripts/compare_e2e.sh diff <old-dir> <new-dir>
# Temporary paths (and the random names of the tests' own temporary folders), the ports of the
# tests' local servers and process-dependent figures (elapsed times, process ids) are masked first, so
# two builds with the same behaviour give identical records.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mask() {
  sed -E -e "s#$ROOT#ROOT#g" -e 's#/tmp/[^"/ ]+#/tmp/X#g' -e 's#\.[a-z0-9_]{8}\.tmp#.R.tmp#g' \
    -e 's#sonotrim-[A-Za-z0-9]{6}#sonotrim-R#g' -e 's#127\.0\.0\.1:[0-9]{4,5}#127.0.0.1:P#g' \
    -e 's#"(elapsedMs|elapsed_ms|durationMs|wallMs|ms|seconds_elapsed|elapsedSeconds|pid)": [0-9.e+-]+#"\1": N#g' "$1"
}
case "${1:-}" in
  record)
    build="$2" out="$3"
    rm -rf "$out" && mkdir -p "$out"
    # Every test of the end-to-end executable, in parallel shards.
    shards=$(nproc)
    # Each shard starts with its own empty result caches, so that a cache hit in an answer
    # depends on the tests of that shard only, not on earlier runs or on the other shards.
    appdata="$(mktemp -d)"
    trap 'rm -rf "$appdata"' EXIT
    for ((i = 0; i < shards; i++)); do
      mkdir -p "$appdata/$i"
      APPDATA="$appdata/$i" SONOTRIM_E2E_RECORD="$(cd "$out" && pwd)" GTEST_TOTAL_SHARDS=$shards \
        GTEST_SHARD_INDEX=$i "$build/test_e2e" >/dev/null 2>&1 &
    done
    wait
    for f in "$out"/*.txt; do mask "$f" >"$f.masked" && mv "$f.masked" "$f"; done
    echo "recorded $(ls "$out" | wc -l) tests in $out"
    ;;
  diff)
    diff -rq "$2" "$3" && echo "identical"
    ;;
  *) echo "usage: $0 record <build-dir> <out-dir> | diff <old> <new>" >&2; exit 2 ;;
esac
