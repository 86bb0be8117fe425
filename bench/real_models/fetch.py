"""Downloads the real embedding models with the hub's own Python client into a hub-layout cache.

Usage: fetch.py CACHE_DIR OUT_JSON MODEL...

Every model is asked for by name at its main branch; what the hub answers (the revision it
served, or the HTTP status and reason it refused with) is written to OUT_JSON, one entry per model,
so that the summary table can show it. A model that is not served is reported, not fatal.
"""
import json
import sys

from huggingface_hub import snapshot_download

# What the runner reads, plus the repository's own ONNX export for the ONNX Runtime comparison.
# The other weight formats (PyTorch, TensorFlow, OpenVINO, quantised ONNX) are left on the hub.
PATTERNS = [
    "config.json",
    "model.safetensors",
    "tokenizer.json",
    "tokenizer_config.json",
    "special_tokens_map.json",
    "sentencepiece.bpe.model",
    "vocab.txt",
    "vocab.json",
    "merges.txt",
    "modules.json",
    "sentence_bert_config.json",
    "config_sentence_transformers.json",
    "1_Pooling/config.json",
    "onnx/model.onnx",
]


def status_of(error):
    """The HTTP status and reason of a refusal; the client may wrap the hub's answer in another error."""
    seen = error
    while seen is not None:
        response = getattr(seen, "response", None)
        code = getattr(response, "status_code", None)
        if code is not None:
            return code, f"{code} {getattr(response, 'reason_phrase', '') or ''}".strip()
        seen = seen.__cause__ or seen.__context__
    return None, f"{type(error).__name__}: {error}".splitlines()[0]


def main():
    cache_dir, out_path, models = sys.argv[1], sys.argv[2], sys.argv[3:]
    answers = []
    for model in models:
        entry = {"model": model}
        try:
            folder = snapshot_download(model, cache_dir=cache_dir, allow_patterns=PATTERNS)
            entry.update(status=200, served=True, folder=folder, revision=folder.rstrip("/").split("/")[-1])
        except Exception as error:  # refusals, network failures and the like: report and go on
            code, reason = status_of(error)
            entry.update(status=code, served=False, reason=reason)
        print(f"fetch {model}: {entry['status']} {'served' if entry['served'] else entry.get('reason', '')}",
              file=sys.stderr, flush=True)
        answers.append(entry)
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(answers, out, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
