#!/usr/bin/env bash
# Builds the voiced corpus (see scripts/voiced_corpus.py) in OUTDIR with its own environment.
# Usage: scripts/voiced_corpus.sh OUTDIR [--voices ...] [--beds ...] [--sentences N] [--seed S]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$(bash "$ROOT/scripts/real_speech_venv.sh")"
exec "$VENV/bin/python" "$ROOT/scripts/voiced_corpus.py" "$@"
