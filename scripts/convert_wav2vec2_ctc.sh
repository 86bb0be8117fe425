#!/usr/bin/env bash
# Makes the conversion venv (build/convert-venv) with pinned packages and converts
# facebook/wav2vec2-base-960h into the runtime's model-folder form in the model cache.
# Arguments go to scripts/convert_wav2vec2_ctc.py (--int8, --out DIR, --cache DIR).
# The HF_HUB_* and HF_ENDPOINT variables of the environment reach the hub client unchanged.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${SONOTRIM_CONVERT_VENV:-$root/build/convert-venv}"
bash "$root/scripts/make_speech_venv.sh" "$venv"
exec "$venv/bin/python" "$root/scripts/convert_wav2vec2_ctc.py" "$@"
