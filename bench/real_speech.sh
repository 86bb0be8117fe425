#!/usr/bin/env bash
# The editor's figures on voiced speech, in one command (`make real-speech`): converts the real
# recogniser into the model cache (once), builds the voiced corpus (once), runs the built sonotrim
# over every render and prints the tables (bench/real_speech.py). Needs the model hub and the
# package index; `make test` never runs it.
# Usage: bench/real_speech.sh BUILD_DIR [real_speech.py options]
# Environment: REAL_SPEECH_DIR (default build/real-speech) holds the models, the corpus and the
# figures; REAL_SPEECH_VOICES, REAL_SPEECH_BEDS and REAL_SPEECH_SENTENCES choose the corpus;
# REAL_SPEECH_MODEL names another model folder to measure (default: the converted wav2vec2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: real_speech.sh BUILD_DIR [options]}"
shift
work="${REAL_SPEECH_DIR:-$root/build/real-speech}"
mkdir -p "$work"
sonotrim="$build/sonotrim"
[[ -x "$sonotrim" ]] || { echo "real-speech: $sonotrim is not built" >&2; exit 1; }

model="${REAL_SPEECH_MODEL:-$work/models/wav2vec2-base-960h-ctc}"
if [[ -z "${REAL_SPEECH_MODEL:-}" && ! -f "$model/config.json" ]]; then
  echo "real-speech: converting the recogniser into $work/models" >&2
  bash "$root/scripts/convert_wav2vec2_ctc.sh" --cache "$work/model-cache" --out "$work/models" --int8 >&2
fi

corpus="$work/corpus"
if [[ ! -f "$corpus/manifest.json" ]]; then
  echo "real-speech: building the voiced corpus in $corpus" >&2
  corpus_args=()
  [[ -n "${REAL_SPEECH_VOICES:-}" ]] && corpus_args+=(--voices "$REAL_SPEECH_VOICES")
  [[ -n "${REAL_SPEECH_BEDS:-}" ]] && corpus_args+=(--beds "$REAL_SPEECH_BEDS")
  [[ -n "${REAL_SPEECH_SENTENCES:-}" ]] && corpus_args+=(--sentences "$REAL_SPEECH_SENTENCES")
  bash "$root/scripts/voiced_corpus.sh" "$corpus.part" "${corpus_args[@]}"
  rm -rf "$corpus"
  mv "$corpus.part" "$corpus"
fi

venv="$(bash "$root/scripts/real_speech_venv.sh")"
exec "$venv/bin/python" "$root/bench/real_speech.py" --sonotrim "$sonotrim" --model "$model" \
  --corpus "$corpus" --out "$work/figures.json" --work "$work/work" "$@"
