#!/usr/bin/env bash
# Makes a demo mixdown (Russian speech from espeak-ng with pauses between the sentences, mixed
# to 48 kHz stereo by ffmpeg), runs the silence analysis on it and prints what a person reads:
# what was found, how much time is cut and where the answer, the HTML report and the cut lists
# were written (all kept in the output folder, default build/demo).
# Usage: scripts/demo.sh [path/to/sonotrim] [output-folder]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARY="${1:-$ROOT/build/release/sonotrim}"
[ -x "$BINARY" ] || { echo "demo: $BINARY is not built (run make build)" >&2; exit 1; }
for tool in espeak-ng ffmpeg; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (run make bootstrap)" >&2; exit 1; }
done

OUT="${2:-$ROOT/build/demo}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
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
  "$OUT/demo_mixdown.wav"

payload=$(cat <<JSON
{"analysisRange": {"startSeconds": 10.0}, "options": {"minSilenceMs": 300},
 "htmlReportPath": "$OUT/report.html", "otioPath": "$OUT/demo.otio", "fcpxmlPath": "$OUT/demo.fcpxml",
 "edlPath": "$OUT/demo.edl"}
JSON
)
"$BINARY" analysis "$OUT/demo_mixdown.wav" "$payload" >"$OUT/answer.json"

python3 - "$OUT" "${#SENTENCES[@]}" "${PAUSES[*]}" <<'PY'
import json, os, sys
out, sentences, pauses = sys.argv[1], sys.argv[2], sys.argv[3]
answer = json.load(open(os.path.join(out, "answer.json"), encoding="utf-8"))
rel = lambda p: os.path.relpath(p) if p else "-"
print(f"SonoTrim demo: {sentences} Russian sentences from espeak-ng, pauses {pauses} s, 1.0 s of silence first")
print(f"  mixdown      {rel(os.path.join(out, 'demo_mixdown.wav'))} (48 kHz stereo, starts at 10.0 s on the timeline)")
if not answer.get("ok"):
    print(f"  analysis failed: {answer.get('message')}")
    sys.exit(1)
total = answer["summary"]["analysisDurationSeconds"]
silences = answer["silenceRanges"]
kept = answer.get("keptRanges", [])
cut = sum(e - s for s, e in silences)
print(f"  found        {answer['message']}, {cut:.2f} s in all")
for s, e in silences:
    print(f"    silence    {s:6.2f} – {e:6.2f} s  ({e - s:.2f} s)")
print(f"  kept         {sum(e - s for s, e in kept):.2f} s of {total:.2f} s in {len(kept)} ranges ({100 * cut / total:.0f}% cut)")
print(f"  HTML report  {rel(answer.get('htmlReportPath'))} (open it in a browser)")
files = answer.get("cutListFiles", {})
print(f"  cut lists    {', '.join(rel(files[k]) for k in ('otioPath', 'fcpxmlPath', 'edlPath') if k in files)}")
print(f"  full answer  {rel(os.path.join(out, 'answer.json'))} ({os.path.getsize(os.path.join(out, 'answer.json')) // 1024} KB)")
PY
