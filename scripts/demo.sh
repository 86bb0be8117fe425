#!/usr/bin/env bash
# Makes a demo mixdown (Russian speech from espeak-ng with pauses between the sentences, mixed
# to 48 kHz stereo by ffmpeg) and runs the default analysis on it, printing the answer.
# Usage: scripts/demo.sh [path/to/sonotrim]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARY="${1:-$ROOT/build/release/sonotrim}"
[ -x "$BINARY" ] || { echo "demo: $BINARY is not built (run make build)" >&2; exit 1; }
for tool in espeak-ng ffmpeg; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (run make bootstrap)" >&2; exit 1; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/sonotrim-demo-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

SENTENCES=(
  "Добрый день. Сегодня мы поговорим о монтаже видео."
  "Сначала найдём паузы в записи."
  "Потом уберём их и оставим только речь."
)
PAUSES=(1.5 0.8 2.0)

inputs=()
graph=""
n=0
for i in "${!SENTENCES[@]}"; do
  espeak-ng -v ru -s 150 -w "$WORK/part$i.wav" "${SENTENCES[$i]}"
  inputs+=(-i "$WORK/part$i.wav" -f lavfi -i "anullsrc=r=48000:cl=stereo:d=${PAUSES[$i]}")
  graph+="[$((2 * i))]aresample=48000,aformat=channel_layouts=stereo[s$i];"
  n=$((n + 1))
done
# A leading pause, so the mixdown starts with silence as many recordings do.
inputs+=(-f lavfi -i "anullsrc=r=48000:cl=stereo:d=1.0")
graph+="[$((2 * n))]"
for i in $(seq 0 $((n - 1))); do graph+="[s$i][$((2 * i + 1))]"; done
graph+="concat=n=$((2 * n + 1)):v=0:a=1[mix]"
ffmpeg -hide_banner -loglevel error -nostdin -y "${inputs[@]}" -filter_complex "$graph" -map "[mix]" \
  "$WORK/demo_mixdown.wav"

echo "demo mixdown: ${#SENTENCES[@]} sentences, pauses ${PAUSES[*]} s, 1.0 s of silence at the start" >&2
"$BINARY" analysis "$WORK/demo_mixdown.wav" '{"analysisRange": {"startSeconds": 10.0}, "options": {"minSilenceMs": 300}}'
