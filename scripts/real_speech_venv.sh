#!/usr/bin/env bash
# Creates (once) the Python environment of the voiced corpus and the real-speech bench in
# build/real-speech/venv and prints its path. It is never needed by `make test`.
# Usage: scripts/real_speech_venv.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/build/real-speech/venv"
STAMP="$VENV/.sonotrim-requirements"
REQUIREMENTS="numpy==2.4.6 onnxruntime==1.32.0 huggingface_hub==2.8.0 piper-tts==1.8.0"
for tool in espeak-ng sox python3; do
  if ! command -v "$tool" >/dev/null; then
    package="$tool"
    [ "$tool" = python3 ] && package="python3 python3-venv"
    echo "real-speech: installing $package" >&2
    if [ "$(id -u)" -eq 0 ]; then apt-get install -y $package >&2; else sudo apt-get install -y $package >&2; fi
  fi
done
if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$STAMP" 2>/dev/null)" != "$REQUIREMENTS" ]; then
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install --quiet --disable-pip-version-check $REQUIREMENTS >&2
  echo "$REQUIREMENTS" >"$STAMP"
fi
echo "$VENV"
