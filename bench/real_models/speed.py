"""Tokens per second of SonoTrim's encoder, the reference (torch) and ONNX Runtime on an ONNX export
of the same model, on one thread and on all threads, on the same texts; load time and peak memory
of SonoTrim's encoder.

Usage: speed.py MODEL_DIR TOOL ONNX_DIR OUT_JSON

Every runner sorts the texts by token count and runs batches of 32 padded to their longest text, as
SonoTrim does; tokens are counted without the padding.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnxruntime as ort
import torch
from sentence_transformers import SentenceTransformer

from texts import all_texts

BATCH = 32


def batches(model, texts):
    """Tokenised batches in SonoTrim's order, with the unpadded token count."""
    features = [model.tokenize([t]) for t in texts]
    order = sorted(range(len(texts)), key=lambda i: features[i]["input_ids"].shape[1])
    out, tokens = [], 0
    for start in range(0, len(order), BATCH):
        chunk = [texts[i] for i in order[start:start + BATCH]]
        encoded = model.tokenize(chunk)
        tokens += int(encoded["attention_mask"].sum())
        out.append(encoded)
    return out, tokens


def time_torch(model, prepared, threads, repeats):
    torch.set_num_threads(threads)
    with torch.inference_mode():
        for encoded in prepared:  # warm-up
            model(dict(encoded))
        started = time.perf_counter()
        for _ in range(repeats):
            for encoded in prepared:
                model(dict(encoded))
        return time.perf_counter() - started


def export_onnx(model, path):
    """The transformer alone (ids and mask in, token vectors out); pooling runs outside."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    class Transformer(torch.nn.Module):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, input_ids, attention_mask):
            return self.inner(input_ids=input_ids, attention_mask=attention_mask).last_hidden_state

    transformer = Transformer(model[0].auto_model.eval())
    sample = model.tokenize(["пример текста", "another sample text here"])
    torch.onnx.export(
        transformer, (sample["input_ids"], sample["attention_mask"]), path,
        input_names=["input_ids", "attention_mask"], output_names=["last_hidden_state"],
        dynamic_axes={"input_ids": {0: "batch", 1: "sequence"}, "attention_mask": {0: "batch", 1: "sequence"},
                      "last_hidden_state": {0: "batch", 1: "sequence"}},
        opset_version=17, dynamo=False)


def time_onnx(path, prepared, threads, repeats):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    feeds = [{"input_ids": e["input_ids"].numpy().astype(np.int64),
              "attention_mask": e["attention_mask"].numpy().astype(np.int64)} for e in prepared]
    for feed in feeds:
        session.run(None, feed)
    started = time.perf_counter()
    for _ in range(repeats):
        for feed in feeds:
            session.run(None, feed)
    return time.perf_counter() - started


def ours(tool, model_dir, texts_path, threads, repeats):
    out = subprocess.run([tool, "speed", model_dir, texts_path, str(threads), str(repeats)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    model_dir, tool, onnx_dir, out_path = sys.argv[1:5]
    repeats = int(os.environ.get("REAL_MODELS_REPEATS", "2"))
    # "All threads": every core unless REAL_MODELS_THREADS says how many to use (a shared machine).
    everything = int(os.environ.get("REAL_MODELS_THREADS", "0")) or os.cpu_count() or 1
    texts = all_texts()
    model = SentenceTransformer(model_dir, device="cpu")
    prepared, tokens = batches(model, texts)
    onnx_path = os.path.join(onnx_dir, "model.onnx")
    export_onnx(model, onnx_path)
    rows = []
    with tempfile.TemporaryDirectory() as work:
        texts_path = os.path.join(work, "texts.json")
        with open(texts_path, "w", encoding="utf-8") as f:
            json.dump(texts, f, ensure_ascii=False)
        for threads in (1, everything):
            mine = ours(tool, model_dir, texts_path, threads, repeats)
            print(f"speed threads {threads}: sonotrim done", file=sys.stderr, flush=True)
            torch_seconds = time_torch(model, prepared, threads, repeats)
            print(f"speed threads {threads}: torch done", file=sys.stderr, flush=True)
            onnx_seconds = time_onnx(onnx_path, prepared, threads, repeats)
            row = {
                "threads": threads,
                "tokens": tokens,
                "sonotrimTokens": mine["tokens"],
                "sonotrimTokensPerSecond": mine["tokensPerSecond"],
                "torchTokensPerSecond": tokens * repeats / torch_seconds,
                "onnxTokensPerSecond": tokens * repeats / onnx_seconds,
                "loadSeconds": mine["loadSeconds"],
                "weightsMb": mine["weightsMb"],
                "peakRssMb": mine["peakRssMb"],
                "peakRssAfterLoadMb": mine["peakRssAfterLoadMb"],
            }
            row["vsTorch"] = row["sonotrimTokensPerSecond"] / row["torchTokensPerSecond"]
            row["vsOnnx"] = row["sonotrimTokensPerSecond"] / row["onnxTokensPerSecond"]
            rows.append(row)
            print(f"speed {os.path.basename(model_dir)} threads {threads}: sonotrim "
                  f"{row['sonotrimTokensPerSecond']:.0f} tok/s, torch {row['torchTokensPerSecond']:.0f}, "
                  f"onnx {row['onnxTokensPerSecond']:.0f}", file=sys.stderr, flush=True)
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
