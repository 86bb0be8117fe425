#!/usr/bin/env python3
"""Converts facebook/wav2vec2-base-960h (English, character CTC, raw waveform) into the runtime's
model-folder form: config.json, v3_ctc.onnx, v3_vocab.txt.

The ONNX graph takes `features` float32 [batch, samples] (the waveform at 16 kHz, normalised to zero
mean and unit variance per utterance, as the model's preprocessor does) and gives `log_probs`
float32 [batch, frames_out, 32] (log-softmax of the CTC logits, one frame per 20 ms). It is built by
scripts/wav2vec2_graph.py with the feature encoder run in windows and attention one head at a time,
so that a long chunk's activations stay small. The folder's config.json tells the runtime its
front end, rate, vocabulary size, blank, word delimiter and frame duration.

Only the weights (safetensors) and the JSON configuration of the pinned revision are downloaded, and
the network is built by the `transformers` package itself: no code from the model repository runs.

Run through scripts/convert_wav2vec2_ctc.sh, which makes the venv. Writes into the model cache, in
the hub layout, as the repository sonotrim-local/wav2vec2-base-960h-ctc (refs/main = the SHA-1 of
the exported ONNX file), and with --int8 also sonotrim-local/wav2vec2-base-960h-ctc-int8, the same
model with its weights dynamically quantised to int8. --out DIR also writes plain folders.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys
import tempfile

import numpy as np

from wav2vec2_graph import conv_geometry, export_windowed

SOURCE_REPO = "facebook/wav2vec2-base-960h"
SOURCE_REVISION = "22aad52d435eb6dbaf354bdad9b0da84ce7d6156"
LOCAL_REPO = "sonotrim-local/wav2vec2-base-960h-ctc"
SOURCE_FILES = ["config.json", "preprocessor_config.json", "vocab.json", "tokenizer_config.json",
                "special_tokens_map.json", "model.safetensors"]
# Output frames per window of the feature encoder (3 s): the first convolution's output for one
# window is 20 MB, against 164 MB for a whole 25 s chunk. Shorter windows ran slower on many
# threads and lowered the peak no further.
WINDOW_FRAMES = 150
# The chunk length the runtime hears long audio in: the runtime's own. With the windowed feature
# encoder and attention one head at a time, 25 s chunks peak at 1.42-1.44 times the model file on
# a 60-minute mixdown, where the plain export took 2.1-2.5 times.
CHUNK_SECONDS = 25.0


def model_cache_dir():
    """The runtime's model cache: SONOTRIM_MODEL_CACHE, else APPDATA/SonoTrim/hf_cache, else
    ~/.cache/huggingface/hub."""
    if os.environ.get("SONOTRIM_MODEL_CACHE"):
        return os.environ["SONOTRIM_MODEL_CACHE"]
    if os.environ.get("APPDATA"):
        return os.path.join(os.environ["APPDATA"], "SonoTrim", "hf_cache")
    return os.path.join(os.path.expanduser("~"), ".cache", "huggingface", "hub")


def download_source():
    from huggingface_hub import snapshot_download
    return snapshot_download(SOURCE_REPO, revision=SOURCE_REVISION, allow_patterns=SOURCE_FILES)


def export_onnx(model, path, work):
    """The windowed graph (scripts/wav2vec2_graph.py) and, for the check, the network itself."""
    import torch

    class LogProbs(torch.nn.Module):
        def __init__(self, ctc):
            super().__init__()
            self.ctc = ctc

        def forward(self, features):
            return torch.log_softmax(self.ctc(features).logits, dim=-1)

    export_windowed(model, path, work, WINDOW_FRAMES)
    return LogProbs(model).eval()


def check_export(wrapper, path, processor):
    """The ONNX graph must give the network's own log-probabilities on a test signal."""
    import onnxruntime as ort
    import torch
    rng = np.random.default_rng(7)
    # Several feature windows and a part-filled last one.
    signal = (0.1 * rng.standard_normal(16000 * 4 + 1234)).astype(np.float32)
    values = processor(signal, sampling_rate=16000, return_tensors="np").input_values.astype(np.float32)
    with torch.no_grad():
        expected = wrapper(torch.from_numpy(values)).numpy()
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    got = session.run(["log_probs"], {"features": values})[0]
    diff = float(np.max(np.abs(got - expected)))
    print(f"export check: max |onnx - torch| = {diff:.2e} over {got.shape}")
    if diff > 1e-3:
        sys.exit(f"the exported graph differs from the network by {diff}")


def vocabulary_lines(vocab, blank, delimiter):
    """One 'text id' line per token, ids 0..n-1. Letters are lower-cased so that transcripts read as
    prose; the special tokens are already lower-case."""
    by_id = sorted((i, t) for t, i in vocab.items())
    if [i for i, _ in by_id] != list(range(len(by_id))):
        sys.exit("the source vocabulary has gaps in its ids")
    lines = []
    for i, token in by_id:
        text = token if token in (blank, delimiter) or token.startswith("<") else token.lower()
        if not text or " " in text:
            sys.exit(f"token {i} ({token!r}) cannot be written as a vocabulary line")
        lines.append(f"{text} {i}\n")
    return "".join(lines)


def digest_of(path, algorithm):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_folder(folder, onnx_path, config, vocab_text):
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(onnx_path, os.path.join(folder, "v3_ctc.onnx"))
    with open(os.path.join(folder, "v3_vocab.txt"), "w", encoding="utf-8") as fh:
        fh.write(vocab_text)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as fh:
        json.dump(config, fh, indent=2, ensure_ascii=False)
        fh.write("\n")


def write_text_atomic(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(tmp, path)


def write_manifest(repo_dir, repo, revision, snapshot):
    """The snapshot's manifest beside it (sonotrim-manifests/<rev>.json): every file with its size and
    SHA-256, as the model manager records for a download, so that its `check` can tell a complete
    snapshot from a damaged one."""
    paths = [(name, os.path.join(snapshot, name)) for name in sorted(os.listdir(snapshot))]
    files = [{"path": name, "size": os.path.getsize(path), "sha256": digest_of(path, "sha256")}
             for name, path in paths]
    manifest = {"format": "sonotrim-snapshot-manifest/1", "repoId": repo, "revision": revision, "files": files}
    write_text_atomic(os.path.join(repo_dir, "sonotrim-manifests", revision + ".json"),
                      json.dumps(manifest, indent=2) + "\n")


def write_snapshot(cache, repo, onnx_path, config, vocab_text):
    """The hub layout the runtime reads: models--owner--name/snapshots/<rev>/, its manifest, and
    refs/main = rev. The snapshot is filled in a temporary folder beside it and renamed into place,
    so a reader never sees half a model; refs/main moves last."""
    revision = digest_of(onnx_path, "sha1")
    repo_dir = os.path.join(cache, "models--" + repo.replace("/", "--"))
    snapshot = os.path.join(repo_dir, "snapshots", revision)
    os.makedirs(os.path.dirname(snapshot), exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".staging-", dir=os.path.dirname(snapshot))
    try:
        write_folder(staging, onnx_path, config, vocab_text)
        if os.path.isdir(snapshot):
            shutil.rmtree(snapshot)
        os.rename(staging, snapshot)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    write_manifest(repo_dir, repo, revision, snapshot)
    write_text_atomic(os.path.join(repo_dir, "refs", "main"), revision)
    return snapshot


def quantize_int8(fp32_path, int8_path):
    """Dynamic int8 weights for the transformer's matrix products only. The convolutional feature
    encoder stays float: quantised (ConvInteger), it ran twice as slowly as float and lost 15 points
    of WER on the English check corpus."""
    import onnx
    from onnxruntime.quantization import QuantType, quantize_dynamic
    # The transformer's products; the frame moments' double products are not quantisable.
    products = [node.name for node in onnx.load(fp32_path, load_external_data=False).graph.node
                if node.op_type == "MatMul" and node.name.startswith("head/")]
    quantize_dynamic(fp32_path, int8_path, weight_type=QuantType.QInt8, op_types_to_quantize=["MatMul"],
                     nodes_to_quantize=products)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", default=model_cache_dir(), help="model cache to write (default: %(default)s)")
    parser.add_argument("--out", help="also write plain model folders under this directory")
    parser.add_argument("--int8", action="store_true", help="also write the int8 dynamically quantised variant")
    args = parser.parse_args()

    from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor
    source = download_source()
    processor = Wav2Vec2Processor.from_pretrained(source)
    model = Wav2Vec2ForCTC.from_pretrained(source, use_safetensors=True).eval()
    extractor = processor.feature_extractor
    tokenizer = processor.tokenizer
    if model.config.feat_extract_norm != "group" or extractor.return_attention_mask:
        sys.exit("this model takes an attention mask; the export handles only wav2vec2-base models")
    window, hop = conv_geometry(model.config)
    vocab = tokenizer.get_vocab()
    blank = tokenizer.pad_token
    delimiter = tokenizer.word_delimiter_token
    if model.config.pad_token_id != vocab[blank]:
        sys.exit("the CTC blank of the model is not the tokenizer's pad token")
    config = {
        "model_type": "wav2vec2",
        "front_end": "waveform",
        "sample_rate": extractor.sampling_rate,
        "do_normalize": bool(extractor.do_normalize),
        "min_samples": window,
        "frame_seconds": hop / extractor.sampling_rate,
        "vocab_size": len(vocab),
        "blank_id": vocab[blank],
        "word_delimiter": delimiter,
        "report_blank_runs": True,
        "chunk_seconds": CHUNK_SECONDS,
        "source": {"repo": SOURCE_REPO, "revision": SOURCE_REVISION},
    }
    vocab_text = vocabulary_lines(vocab, blank, delimiter)

    with tempfile.TemporaryDirectory(prefix="sonotrim-convert-") as work:
        fp32 = os.path.join(work, "v3_ctc.onnx")
        wrapper = export_onnx(model, fp32, work)
        check_export(wrapper, fp32, processor)
        variants = [(LOCAL_REPO, fp32, config)]
        if args.int8:
            int8 = os.path.join(work, "v3_ctc_int8.onnx")
            quantize_int8(fp32, int8)
            variants.append((LOCAL_REPO + "-int8", int8, dict(config, quantization="int8 dynamic")))
        for repo, onnx_path, cfg in variants:
            snapshot = write_snapshot(args.cache, repo, onnx_path, cfg, vocab_text)
            print(f"{repo}: {snapshot} ({os.path.getsize(onnx_path)} bytes)")
            if args.out:
                folder = os.path.join(args.out, repo.split("/")[1])
                write_folder(folder, onnx_path, cfg, vocab_text)
                print(f"{repo}: {folder}")


if __name__ == "__main__":
    main()
