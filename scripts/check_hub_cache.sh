#!/usr/bin/env bash
# Runs scripts/check_hub_cache.py in its own venv (build/venv-hub) with the hub's Python client.
# Usage: scripts/check_hub_cache.sh CACHE_DIR REPO_ID [REVISION]
#        scripts/check_hub_cache.sh --venv-only   (only makes the venv, for other scripts to use)
# Not part of `make test`: it needs PyPI once to install huggingface_hub. The HF_HUB_* variables of
# the environment are passed on as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$root/build/venv-hub"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet huggingface_hub
fi
[ "${1:-}" = "--venv-only" ] && exit 0
exec "$venv/bin/python" "$root/scripts/check_hub_cache.py" "$@"
