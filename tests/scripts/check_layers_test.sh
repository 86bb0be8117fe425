#!/usr/bin/env bash
# Runs scripts/check_layers.sh on small source trees: one that keeps every rule passes, and each
# breach (an include against the layers, an include past a part's public header, a loose file at
# the top of src/) fails with the breach named.
set -euo pipefail
CHECK="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check_layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A tree whose parts include each other the allowed way.
make_tree() {
  local root="$1"
  rm -rf "$root" && mkdir -p "$root/src"/{common,speech,outputs,analysis,commands}
  cd "$root/src"
  printf '#pragma once\n' >common/json.hpp
  printf '#pragma once\n#include "common/json.hpp"\n' >speech/speech_adapter.hpp
  printf '#pragma once\n#include "speech/speech_adapter.hpp"\n' >speech/speech.hpp
  printf '#pragma once\n' >outputs/cut_lists.hpp
  printf '#pragma once\n#include "outputs/cut_lists.hpp"\n' >outputs/outputs.hpp
  printf '#pragma once\n#include "speech/speech.hpp"\n#include "outputs/outputs.hpp"\n' >analysis/analysis.hpp
  printf '#include "analysis/analysis.hpp"\n' >commands/entry.cpp
  printf '#include "commands/entry.cpp"\n' >main.cpp
  cd - >/dev/null
}

# expect <label> <want status> <text the output must hold> <tree root>
expect() {
  local label="$1" want="$2" text="$3" root="$4" out status=0
  out=$(bash "$CHECK" "$root" 2>&1) || status=$?
  if [[ "$status" != "$want" || "$out" != *"$text"* ]]; then
    echo "FAIL: $label (status $status, wanted $want): $out"
    failures=$((failures + 1))
  fi
}

make_tree "$work/good"
expect "rules kept" 0 "every include runs down the layers" "$work/good"

make_tree "$work/up"
printf '#include "commands/entry.cpp"\n' >>"$work/up/src/analysis/analysis.hpp"
expect "stage includes a command" 1 "analysis/ must not include commands/entry.cpp" "$work/up"

make_tree "$work/past_public"
printf '#include "outputs/cut_lists.hpp"\n' >>"$work/past_public/src/commands/entry.cpp"
expect "include past the public header" 1 "includes outputs/ through outputs/outputs.hpp, not outputs/cut_lists.hpp" \
  "$work/past_public"

make_tree "$work/inside"
printf '#include "speech/speech_adapter.hpp"\n' >>"$work/inside/src/speech/speech.hpp"
expect "a part includes its own insides" 0 "every include runs down the layers" "$work/inside"

make_tree "$work/loose"
printf '\n' >"$work/loose/src/retakes.cpp"
expect "loose file at the top of src/" 1 "retakes.cpp: only main.cpp lives at the top of src/" "$work/loose"

if ((failures > 0)); then exit 1; fi
echo "check_layers_test: every case behaved"
