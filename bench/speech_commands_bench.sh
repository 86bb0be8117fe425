#!/usr/bin/env bash
# Whole-command figures on a generated mixdown (48 kHz stereo WAV, tones and silence) with the tiny
# test models: CPU over wall of `subtitles` with the default threads against one thread, and the
# time of a second request (another display option) that the result caches answer.
# Usage: bench/speech_commands_bench.sh <build-dir> [minutes]
set -euo pipefail
build="$1" minutes="${2:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$build/sonotrim"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mix="$work/mix.wav"
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=48000,volume=0.3,apad" \
  -af "volume='if(lt(mod(t,4),2.5),1,0)':eval=frame" -ac 2 -t $((minutes * 60)) -y "$mix"
asr="$root/tests/fixtures/asr/tiny_ctc" enc="$root/tests/fixtures/embed/tiny_roberta_mean_f16"
run() {  # label, env..., command, payload
  local label="$1"; shift
  /usr/bin/time -f "$label: wall %e s, cpu %U+%S s" env "$@" >/dev/null 2>"$work/err" || true
  tail -1 "$work/err"
}
subs() { echo "{\"mixdown\": {\"path\": \"$mix\"}, \"options\": {\"subtitleModel\": \"$asr\", \"subtitleProfile\": \"$1\"}}"; }
topics() { echo "{\"mixdown\": {\"path\": \"$mix\"}, \"options\": {\"retakeModel\": \"$asr\", \"retakeSemanticModel\": \"$enc\", \"topicMaxTopics\": $1}}"; }
for threads in default 1; do
  extra=(); [[ $threads == 1 ]] && extra=(SONOTRIM_THREADS=1)
  appdata="$work/appdata-$threads"
  run "subtitles ${minutes} min, threads $threads, first" APPDATA="$appdata" "${extra[@]}" "$bin" subtitles "$(subs standard)"
  run "subtitles ${minutes} min, threads $threads, second (other profile)" APPDATA="$appdata" "${extra[@]}" "$bin" subtitles "$(subs fast)"
done
appdata="$work/appdata-topics"
run "topic-color-map ${minutes} min, first" APPDATA="$appdata" "$bin" topic-color-map "$(topics 12)"
run "topic-color-map ${minutes} min, second (other max topics)" APPDATA="$appdata" "$bin" topic-color-map "$(topics 4)"
run "process start (unknown command)" "$bin" none
