#!/usr/bin/env python3
"""Checks the runtime's recogniser on a converted wav2vec2 model against the reference
implementation (transformers' Wav2Vec2Processor and Wav2Vec2ForCTC at the pinned revision):

- features: the runtime's normalised waveform against the processor's input_values (max |diff|);
- network output: the runtime's log-probabilities against the log-softmax of the reference's
  logits (max |diff|, reported);
- transcript: the runtime's greedy text against the reference's greedy decode (identical, letters
  compared lower-case because the converted vocabulary is lower-cased);
- word times: the speech adapter's words against the reference's word offsets (start and end
  within one output frame).

Also prints the word and character error rate of the runtime's transcripts against the spoken
texts, per voice, for each model given (e.g. the fp32 model and its int8 variant).

    reference_check.py CORPUS_DIR ASR_DUMP MODEL [MODEL...]
Exits 1 when a check fails on the first MODEL (the one converted from the reference).
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

import jiwer
import numpy as np
import soundfile
import torch
from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from convert_wav2vec2_ctc import SOURCE_REPO, SOURCE_REVISION  # noqa: E402

FEATURE_TOLERANCE = 1e-4


def run_dump(asr_dump, model, files, out_dir):
    done = subprocess.run([asr_dump, model, out_dir] + files, check=True, capture_output=True, text=True)
    return {r["file"]: r for r in map(json.loads, done.stdout.splitlines())}


def reference(processor, model, path):
    audio, rate = soundfile.read(path, dtype="float32")
    values = processor(audio, sampling_rate=rate, return_tensors="pt").input_values
    with torch.no_grad():
        logits = model(values).logits
    log_probs = torch.log_softmax(logits, dim=-1)[0].numpy()
    ids = torch.argmax(logits, dim=-1)[0].numpy()
    decoded = processor.tokenizer.decode(ids, output_word_offsets=True)
    frame = model.config.inputs_to_logits_ratio / rate
    words = [(w["word"].lower(), w["start_offset"] * frame, w["end_offset"] * frame)
             for w in decoded["word_offsets"]]
    return values[0].numpy(), log_probs, decoded["text"].lower(), words, frame


def error_rates(items, texts):
    by_voice = collections.defaultdict(lambda: ([], []))
    for item in items:
        truth, heard = by_voice[item["voice"]]
        truth.append(item["text"])
        heard.append(texts[item["file"]] or "<empty>")
    rows = []
    for voice in sorted(by_voice):
        truth, heard = by_voice[voice]
        rows.append((voice, len(truth), jiwer.wer(truth, heard), jiwer.cer(truth, heard)))
    truth = [i["text"] for i in items]
    heard = [texts[i["file"]] or "<empty>" for i in items]
    rows.append(("all", len(truth), jiwer.wer(truth, heard), jiwer.cer(truth, heard)))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("asr_dump")
    parser.add_argument("models", nargs="+")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    with open(os.path.join(args.corpus, "manifest.json"), encoding="utf-8") as fh:
        items = json.load(fh)
    files = [i["file"] for i in items]

    from huggingface_hub import snapshot_download
    source = snapshot_download(SOURCE_REPO, revision=SOURCE_REVISION,
                               allow_patterns=["*.json", "model.safetensors"])
    processor = Wav2Vec2Processor.from_pretrained(source)
    ref_model = Wav2Vec2ForCTC.from_pretrained(source, use_safetensors=True).eval()

    figures = {"utterances": len(items), "seconds": 0.0, "models": {}}
    failed = False
    with tempfile.TemporaryDirectory(prefix="sonotrim-refcheck-") as work:
        for n, model in enumerate(args.models):
            dumped = run_dump(args.asr_dump, model, files, os.path.join(work, str(n)))
            texts = {f: dumped[f]["text"] for f in files}
            record = {"error_rates": [dict(zip(("voice", "utterances", "wer", "cer"), r))
                                      for r in error_rates(items, texts)]}
            if n == 0:
                feature_diff, logit_diff = 0.0, 0.0
                text_mismatch, word_checked, word_bad, start_err, end_err = [], 0, [], [], []
                for item in items:
                    got = dumped[item["file"]]
                    values, ref_log_probs, text, words, frame = reference(processor, ref_model, item["file"])
                    figures["seconds"] += len(values) / 16000
                    ours = np.fromfile(got["features"], dtype=np.float32)
                    if ours.shape != values.shape:
                        feature_diff = float("inf")
                    else:
                        feature_diff = max(feature_diff, float(np.max(np.abs(ours - values))))
                    ours_lp = np.fromfile(got["log_probs"], dtype=np.float32).reshape(got["frames"], -1)
                    if ours_lp.shape != ref_log_probs.shape:
                        logit_diff = float("inf")
                    else:
                        logit_diff = max(logit_diff, float(np.max(np.abs(ours_lp - ref_log_probs))))
                    if got["text"] != text:
                        text_mismatch.append((item["file"], got["text"], text))
                        continue
                    ours_words = [(w["word"], w["start"], w["end"]) for w in got["words"]]
                    if [w[0] for w in ours_words] != [w[0] for w in words]:
                        word_bad.append((item["file"], "words differ"))
                        continue
                    for (word, s, e), (_, rs, re_) in zip(ours_words, words):
                        word_checked += 1
                        start_err.append(abs(s - rs))
                        end_err.append(abs(e - re_))
                        if abs(s - rs) > frame + 1e-6 or abs(e - re_) > frame + 1e-6:
                            word_bad.append((item["file"], word, (s, e), (rs, re_)))
                record.update({
                    "max_feature_diff": feature_diff,
                    "max_log_prob_diff": logit_diff,
                    "transcripts_identical": len(items) - len(text_mismatch),
                    "transcript_mismatches": text_mismatch,
                    "words_compared": word_checked,
                    "words_outside_one_frame": word_bad,
                    "max_word_start_error": max(start_err, default=0.0),
                    "max_word_end_error": max(end_err, default=0.0),
                })
                failed = feature_diff > FEATURE_TOLERANCE or bool(text_mismatch) or bool(word_bad)
            record["recognize_seconds"] = sum(dumped[f]["recognize_seconds"] for f in files)
            figures["models"][model] = record

    first = figures["models"][args.models[0]]
    print(f"reference: {SOURCE_REPO}@{SOURCE_REVISION[:12]} (transformers Wav2Vec2Processor + "
          f"Wav2Vec2ForCTC), {len(items)} utterances, {figures['seconds']:.1f} s of audio")
    print(f"  features (normalised waveform): max |runtime - reference| = {first['max_feature_diff']:.2e} "
          f"(tolerance {FEATURE_TOLERANCE:g})")
    print(f"  log-probabilities: max |runtime - reference log_softmax(logits)| = {first['max_log_prob_diff']:.2e}")
    print(f"  greedy transcripts identical: {first['transcripts_identical']} of {len(items)}")
    for file, ours, theirs in first["transcript_mismatches"]:
        print(f"    {os.path.basename(file)}: runtime {ours!r} reference {theirs!r}")
    print(f"  word times: {first['words_compared']} words, max start error {first['max_word_start_error']:.3f} s, "
          f"max end error {first['max_word_end_error']:.3f} s, {len(first['words_outside_one_frame'])} "
          f"outside one frame (20 ms)")
    for bad in first["words_outside_one_frame"][:10]:
        print(f"    {bad}")
    print()
    print(f"{'model':48} {'voice':30} {'utts':>5} {'WER %':>7} {'CER %':>7}")
    for model, record in figures["models"].items():
        for row in record["error_rates"]:
            print(f"{model:48} {row['voice']:30} {row['utterances']:5d} {100 * row['wer']:7.2f} "
                  f"{100 * row['cer']:7.2f}")
        print(f"{model:48} recognition time of the corpus: {record['recognize_seconds']:.2f} s")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as fh:
            json.dump(figures, fh, indent=1)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
