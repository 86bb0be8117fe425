#!/usr/bin/env bash
# The real-model checks: download the embedding models from the hub, hold SonoTrim's runner against
# the reference on the same texts, measure task prefixes and speed, and print one table.
#
# Usage: bench/real_models/run.sh BUILD_DIR        (needs the network; not part of `make test`)
#
# Everything it makes stays under BUILD_DIR/real_models: the Python venv (torch from the machine's
# CPU wheel, sentence-transformers, onnxruntime), the hub cache of the downloaded models, the ONNX
# exports and one JSON file per measurement. REAL_MODELS lists the models to try by name;
# REAL_MODELS_THREADS caps "all threads" of the speed table (default: every core);
# REAL_MODELS_REPEATS is how often the timed texts run (default 2).
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work="$build/real_models"
venv="$work/venv"
tool="$build/real_model_tool"
models=${REAL_MODELS:-"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2 sentence-transformers/all-MiniLM-L6-v2 ai-forever/ru-en-RoSBERTa intfloat/multilingual-e5-small"}

[ -x "$tool" ] || { echo "run.sh: $tool is missing; build with -DSONOTRIM_BUILD_BENCH=ON" >&2; exit 1; }
mkdir -p "$work"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c "import sentence_transformers, onnxruntime, onnx" 2>/dev/null; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q torch==2.13.0
  "$venv/bin/pip" install -q sentence-transformers onnxruntime onnx
fi
py="$venv/bin/python"
cd "$here"

# shellcheck disable=SC2086
"$py" fetch.py "$work/hub" "$work/fetch.json" $models
mapfile -t served < <("$py" -c "import json,sys; [print(e['model'] + '\t' + e['folder']) for e in json.load(open(sys.argv[1])) if e['served']]" "$work/fetch.json")
[ ${#served[@]} -gt 0 ] || { echo "run.sh: the hub served no embedding model" >&2; exit 1; }

for entry in "${served[@]}"; do
  model=${entry%%$'\t'*}
  folder=${entry#*$'\t'}
  slug=${model//\//--}
  # A model the runner cannot load is reported in the table; the others go on.
  if ! "$tool" load "$folder" >"$work/load_$slug.json" 2>"$work/load_$slug.txt"; then
    echo "run.sh: $model: $(cat "$work/load_$slug.txt")" >&2
    continue
  fi
  "$py" reference.py "$model" "$folder" "$tool" "$work/reference_$slug.json"
  "$py" prompts.py "$folder" "$tool" "$work/prompts_$slug.json"
  "$py" speed.py "$folder" "$tool" "$work/onnx/$slug" "$work/speed_$slug.json"
done

"$py" summary.py "$work"
