#!/usr/bin/env bash
# Checks that includes run one way between the parts of src/:
#   common/                                     includes only common/
#   engines: speech/ctc/, embedding/encoder/, hub/   include only themselves and common/
#   adapters: speech/, embedding/               include their engine, hub/ and common/
#   stages: analysis/, cleaner/, lexicon/, outputs/  include anything below, never commands/;
#                                               the cleaner includes nothing of analysis/
#   commands/                                   included by main.cpp only
# that other parts include speech/, hub/, outputs/ and analysis/ only through their public header
# (speech/speech.hpp, hub/hub.hpp, ...), and that src/ holds no source file at its top but main.cpp. Every include names a path from
# src/ ("part/file.hpp"). Prints each breach and exits 1 when there is one.
# Usage: scripts/check_layers.sh [source-root]   (default: the repository this script is in)
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$ROOT/src"

# The part a path below src/ belongs to; the deeper engine folders first.
part_of() {
  case "$1" in
    main.cpp) echo main ;;
    speech/ctc/*) echo speech/ctc ;;
    embedding/encoder/*) echo embedding/encoder ;;
    common/* | hub/* | speech/* | embedding/* | lexicon/* | outputs/* | cleaner/* | analysis/* | commands/*)
      echo "${1%%/*}" ;;
    *) echo unknown ;;
  esac
}

# The parts a part may include (besides itself).
allowed() {
  case "$1" in
    common) echo "" ;;
    hub | speech/ctc | embedding/encoder) echo "common" ;;
    speech) echo "speech/ctc hub common" ;;
    embedding) echo "embedding/encoder hub common" ;;
    lexicon | outputs) echo "speech speech/ctc embedding embedding/encoder hub common" ;;
    cleaner) echo "lexicon outputs speech speech/ctc embedding embedding/encoder hub common" ;;
    analysis) echo "cleaner lexicon outputs speech speech/ctc embedding embedding/encoder hub common" ;;
    commands) echo "analysis cleaner lexicon outputs speech speech/ctc embedding embedding/encoder hub common" ;;
    main) echo "commands analysis cleaner lexicon outputs speech speech/ctc embedding embedding/encoder hub common" ;;
  esac
}

# The public header through which other parts include a part; nothing for the parts that others
# still include file by file.
public_header() {
  case "$1" in
    speech | hub | outputs | analysis) echo "$1/$1.hpp" ;;
    *) echo "" ;;
  esac
}

failures=0
breach() {
  echo "check_layers: $1" >&2
  failures=$((failures + 1))
}

for top in *; do
  if [[ -f "$top" && "$top" != main.cpp ]]; then breach "$top: only main.cpp lives at the top of src/"; fi
done

while IFS= read -r file; do
  file="${file#./}"
  [[ "$file" != */* && "$file" != main.cpp ]] && continue  # reported above
  from=$(part_of "$file")
  if [[ "$from" == unknown ]]; then
    breach "$file: in no part (add its folder to scripts/check_layers.sh)"
    continue
  fi
  ok=" $from $(allowed "$from") "
  while IFS=: read -r line target; do
    [[ -z "$target" ]] && continue
    if [[ ! -f "$target" ]]; then
      breach "$file:$line: \"$target\" is not a path from src/"
      continue
    fi
    to=$(part_of "$target")
    if [[ "$ok" != *" $to "* ]]; then
      breach "$file:$line: $from/ must not include $target"
      continue
    fi
    public=$(public_header "$to")
    if [[ "$to" != "$from" && -n "$public" && "$target" != "$public" ]]; then
      breach "$file:$line: $from/ includes $to/ through $public, not $target"
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done < <(find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

if ((failures > 0)); then
  echo "check_layers: $failures breach(es)" >&2
  exit 1
fi
echo "check_layers: every include runs down the layers"
