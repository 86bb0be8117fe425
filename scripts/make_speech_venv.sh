#!/usr/bin/env bash
# The Python venv of the recogniser conversion, the reference checks and the real-model
# benchmarks (never needed by `make test`). torch is the CPU wheel 2.13.0; any other version would
# pull a multi-GB CUDA build. A venv that already has every pin is left as it is.
set -euo pipefail
venv="${1:?usage: make_speech_venv.sh VENV_DIR}"
pins=(
  torch==2.13.0
  transformers==5.27.1
  huggingface_hub==2.8.0
  safetensors==0.8.0
  onnx==1.24.0
  onnxscript==0.7.2
  onnxruntime==1.24.3
  numpy==2.4.6
  soundfile==0.14.0
  jiwer==4.0.0
  piper-tts==1.8.0
)
stamp="$venv/.sonotrim-pins"
if [[ -f "$stamp" && "$(cat "$stamp")" == "${pins[*]}" ]]; then exit 0; fi
if [[ ! -x "$venv/bin/python" ]]; then python3 -m venv "$venv"; fi
"$venv/bin/pip" install -q torch==2.13.0
"$venv/bin/pip" install -q "${pins[@]}"
printf '%s' "${pins[*]}" > "$stamp"
