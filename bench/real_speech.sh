#!/usr/bin/env bash
# The editor's figures on voiced speech, in one command (`make real-speech`): converts the real
# recogniser into the model cache (once), builds the voiced corpus (once), runs the built sonotrim
# over every render and prints the tables (bench/real_speech.py). Needs the model hub and the
# package index; `make test` never runs it.
# Usage: bench/real_speech.sh BUILD_DIR [real_speech.py options]
# Environment: REAL_SPEECH_DIR (default build/real-speech) holds the models, the corpus and the
# figures; REAL_SPEECH_VOICES, REAL_SPEECH_BEDS and REAL_SPEECH_SENTENCES choose the corpus;
# REAL_SPEECH_MODEL names another recogniser folder to measure (default: the converted wav2vec2),
# REAL_SPEECH_SEMANTIC_MODEL another sentence-encoder folder for the retake stage.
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

# The retake stage's sentence encoder. The runtime's own semantic target is not served by the hub
# here, so the bench uses an English RoBERTa sentence encoder of the same form (byte-level BPE,
# mean pooling), fetched by name at a pinned revision.
venv="$(bash "$root/scripts/real_speech_venv.sh")"
semantic="${REAL_SPEECH_SEMANTIC_MODEL:-$work/models/all-distilroberta-v1}"
if [[ -z "${REAL_SPEECH_SEMANTIC_MODEL:-}" && ! -f "$semantic/model.safetensors" ]]; then
  echo "real-speech: fetching the sentence encoder into $semantic" >&2
  "$venv/bin/python" - "$semantic" <<'PY'
import sys
from huggingface_hub import snapshot_download
snapshot_download("sentence-transformers/all-distilroberta-v1", revision="842eaed40bee4d61673a81c92d5689a8fed7a09f",
                  local_dir=sys.argv[1],
                  allow_patterns=["config.json", "modules.json", "config_sentence_transformers.json",
                                  "sentence_bert_config.json", "model.safetensors", "tokenizer.json",
                                  "tokenizer_config.json", "special_tokens_map.json", "vocab.json", "merges.txt",
                                  "1_Pooling/config.json"])
PY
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

exec "$venv/bin/python" "$root/bench/real_speech.py" --sonotrim "$sonotrim" --model "$model" \
  --semantic-model "$semantic" --corpus "$corpus" --out "$work/figures.json" --work "$work/work" "$@"
