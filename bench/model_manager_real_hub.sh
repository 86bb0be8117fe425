#!/usr/bin/env bash
# Runs `model-manager` against the real model hub, with the environment as it is (no HF_ENDPOINT
# unless the caller set one), and prints one table row per case: what the hub answered, whether the
# target is ready, the bytes, the wall time and the peak RSS. Needs the network; never part of
# `make test`.
#
# Cases: a check of an empty cache; a download of each pinned target; a download and an offline
# check of a served embedding model; a second download (nothing fetched); a served repository that
# lacks the recogniser's ONNX form; a commit that the repository does not have; offline without the
# model; a model taken from the user's own hub cache (filled by the hub's Python client); and the
# cache checked with that client (scripts/check_hub_cache.sh).
#
# Usage: bench/model_manager_real_hub.sh [SONOTRIM_BINARY] [WORK_DIR]
#   defaults: build/release/sonotrim and a fresh temporary directory (removed at the end unless given)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/release/sonotrim}"
work="${2:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
[ -x "$bin" ] || { echo "no sonotrim binary at $bin (build it first)" >&2; exit 2; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 2; }

cache="$work/cache"
served="sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"
light="sentence-transformers/all-MiniLM-L6-v2"
speech="facebook/wav2vec2-base-960h"

printf '%-24s %-8s %-60s %-5s %-5s %-11s %-7s %-7s %s\n' \
  case action repository ok ready bytes seconds rss_mb "hub answers / message"

# run LABEL ENV PAYLOAD: runs one command, prints its row; the full output stays in $work/LABEL.*
run() {
  local label="$1" env_assign="$2" payload="$3"
  local out="$work/$label.out" err="$work/$label.err" timing="$work/$label.time"
  # shellcheck disable=SC2086
  env $env_assign /usr/bin/time -f '%e %M' -o "$timing" "$bin" model-manager "$payload" >"$out" 2>"$err" || true
  local answer
  answer="$(grep -v '^__SOTRIM_MODEL_EVENT__' "$out" | tail -n 1)"
  local hub
  hub="$({ grep '^__SOTRIM_MODEL_EVENT__' "$out" || true; } | sed 's/^__SOTRIM_MODEL_EVENT__//' |
    jq -r 'select(.event == "hub_error") | "\(.status // "none") \(.revision[0:12]) \(.file // "metadata")"' |
    paste -sd ';' -)"
  local skipped taken
  skipped="$(grep -c '"event": "model_skip"' "$out" || true)"
  taken="$(grep -c '"source": "userHubCache"' "$out" || true)"
  local message
  message="$(jq -r '.message // ""' <<<"$answer" | sed -E 's# \(https?://[^)]*\)##g' | cut -c1-400)"
  local note="$hub"
  [ "$skipped" != 0 ] && note="${note:+$note; }model_skip x$skipped"
  [ "$taken" != 0 ] && note="${note:+$note; }$taken files from the user's hub cache"
  [ -n "$message" ] && note="${note:+$note | }$message"
  read -r seconds rss_kb <"$timing"
  printf '%-24s %-8s %-60s %-5s %-5s %-11s %-7s %-7s %s\n' "$label" \
    "$(jq -r '.action // "?"' <<<"$answer")" \
    "$(jq -r '[.models[]?.repoId] | join(",") | if . == "" then "-" else . end' <<<"$answer")" \
    "$(jq -r '.ok' <<<"$answer")" "$(jq -r 'if has("ready") then .ready else "-" end' <<<"$answer")" \
    "$(jq -r '.downloadedBytes // "-"' <<<"$answer")" "$seconds" "$((rss_kb / 1024))" "${note:--}"
}

run check-empty "" "{\"action\": \"check\", \"cachePath\": \"$cache\"}"
run pinned-asr "" "{\"action\": \"download\", \"targets\": \"asr\", \"cachePath\": \"$cache\"}"
run pinned-semantic "" "{\"action\": \"download\", \"targets\": \"semantic\", \"cachePath\": \"$cache\"}"
run served-download "" "{\"action\": \"download\", \"targets\": \"semantic\", \"cachePath\": \"$cache\",
  \"repos\": {\"semantic\": \"$served\"}, \"revisions\": {\"semantic\": \"main\"}}"
run served-check-offline "HF_HUB_OFFLINE=1" "{\"action\": \"check\", \"targets\": \"semantic\",
  \"cachePath\": \"$cache\", \"repos\": {\"semantic\": \"$served\"}}"
run served-again "" "{\"action\": \"download\", \"targets\": \"semantic\", \"cachePath\": \"$cache\",
  \"repos\": {\"semantic\": \"$served\"}}"
run light-download "" "{\"action\": \"download\", \"targets\": \"semantic\", \"cachePath\": \"$cache\",
  \"repos\": {\"semantic\": \"$light\"}}"
run speech-no-onnx "" "{\"action\": \"download\", \"targets\": \"asr\", \"cachePath\": \"$cache\",
  \"repos\": {\"asr\": \"$speech\"}}"
run unknown-commit "" "{\"action\": \"download\", \"targets\": \"semantic\", \"cachePath\": \"$cache\",
  \"repos\": {\"semantic\": \"$light\"}, \"revisions\": {\"semantic\": \"0123456789abcdef0123456789abcdef01234567\"}}"
run offline-missing "HF_HUB_OFFLINE=1" "{\"action\": \"download\", \"targets\": \"semantic\",
  \"cachePath\": \"$work/empty-cache\"}"

# The user's own hub cache, filled by the hub's Python client; the download takes it from there.
"$root/scripts/check_hub_cache.sh" --venv-only
"$root/build/venv-hub/bin/python" - "$work/user-hub" "$light" <<'EOF' >/dev/null 2>&1
import sys
from huggingface_hub import snapshot_download
snapshot_download(sys.argv[2], cache_dir=sys.argv[1], allow_patterns=[
    "config.json", "modules.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json",
    "special_tokens_map.json", "sentence_bert_config.json", "config_sentence_transformers.json",
    "1_Pooling/config.json", "vocab.txt"])
EOF
run user-hub-cache "HF_HUB_CACHE=$work/user-hub" "{\"action\": \"download\", \"targets\": \"semantic\",
  \"cachePath\": \"$work/cache-from-user-hub\", \"repos\": {\"semantic\": \"$light\"}}"

echo
echo "== the hub's Python client on the cache that sonotrim wrote"
for repo in "$served" "$light"; do
  "$root/scripts/check_hub_cache.sh" "$cache" "$repo" | tail -n 1
done
