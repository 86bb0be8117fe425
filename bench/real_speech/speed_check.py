#!/usr/bin/env python3
"""Speed and memory of the runtime's recogniser with a real model:

- network time: the runtime's model run (asr_dump's run_seconds) against a bare ONNX Runtime Python
  session of the same ONNX file on the same features (the runtime's own, read back from asr_dump),
  both with the same intra-op threads, the fastest run of each on one CLIP_SECONDS clip;
- `sonotrim subtitles` on a MIX_MINUTES mixdown (the corpus's utterances one after another with
  pauses, 48 kHz stereo): wall time, real-time factor, peak RSS against the ONNX file's size, and
  the share of the audio that the chunk overlaps make it hear twice;
each for every thread count given (default: 2 and all cores).

    speed_check.py CORPUS_DIR SONOTRIM ASR_DUMP MODEL_DIR [--threads 2,all] [--minutes 60] [--json F]
                   [--network-only]
"""
import argparse
import json
import os
import re
import subprocess
import tempfile
import time

import numpy as np
import onnxruntime as ort
import soundfile

CLIP_SECONDS = 25.0  # one chunk of the runtime's long-audio recognition
REPEATS = 3
ROUNDS = 3
RATE = 16000


def build_mixdown(items, minutes, path):
    """The corpus's utterances in order, again and again, with pauses of 0.3-2.0 s, up to `minutes`."""
    rng = np.random.default_rng(28)
    pieces, total, target = [], 0, int(minutes * 60 * RATE)
    clips = [soundfile.read(i["file"], dtype="float32")[0] for i in items]
    n = 0
    while total < target:
        pause = np.zeros(int(rng.uniform(0.3, 2.0) * RATE), dtype=np.float32)
        clip = clips[n % len(clips)]
        pieces += [pause, clip]
        total += len(pause) + len(clip)
        n += 1
    mono = np.concatenate(pieces)[:target]
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        soundfile.write(raw.name, mono, RATE, subtype="PCM_16")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw.name, "-ac", "2", "-ar", "48000",
                        "-c:a", "pcm_s16le", path], check=True)
    return len(mono) / RATE, mono


def thread_counts(listed):
    cores = len(os.sched_getaffinity(0))
    return [cores if t == "all" else int(t) for t in listed.split(",")]


def network_times(asr_dump, model_dir, clip_path, threads, work):
    """The fastest of ROUNDS x REPEATS network runs on each side. The rounds alternate between the
    runtime and the bare session, so that a machine shared with other work slows both alike; the
    minimum is the run least disturbed by it."""
    env = dict(os.environ, SONOTRIM_THREADS=str(threads))
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(os.path.join(model_dir, "v3_ctc.onnx"), options,
                                   providers=["CPUExecutionProvider"])
    ours, theirs, features, frames = [], [], None, None
    for _ in range(ROUNDS):
        done = subprocess.run([asr_dump, model_dir, work] + [clip_path] * (REPEATS + 1), env=env, check=True,
                              capture_output=True, text=True)
        records = [json.loads(line) for line in done.stdout.splitlines()]
        ours += [r["run_seconds"] for r in records[1:]]  # the first run warms up
        if features is None:
            features = np.fromfile(records[0]["features"], dtype=np.float32)[None, :]
            frames = records[0]["frames"]
            session.run(["log_probs"], {"features": features})  # warm-up
        for _ in range(REPEATS):
            started = time.perf_counter()
            out = session.run(["log_probs"], {"features": features})[0]
            theirs.append(time.perf_counter() - started)
        if out.shape[1] != frames:
            raise SystemExit(f"frame counts differ: runtime {frames}, bare session {out.shape[1]}")
    return min(ours), min(theirs)


def run_subtitles(sonotrim, model_dir, mix_path, threads, work):
    """Wall time, peak RSS (bytes) and chunk count of one `sonotrim subtitles` run with empty caches."""
    appdata = tempfile.mkdtemp(prefix="appdata-", dir=work)
    env = dict(os.environ, SONOTRIM_THREADS=str(threads), APPDATA=appdata)
    payload = json.dumps({"mixdown": {"path": mix_path}, "options": {"subtitleModel": model_dir}, "progress": True})
    started = time.perf_counter()
    proc = subprocess.Popen([sonotrim, "subtitles", payload], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate()
    wall = time.perf_counter() - started
    if proc.returncode != 0:
        raise SystemExit(f"sonotrim subtitles failed ({proc.returncode}): {err[-2000:]}")
    # communicate() has reaped the child; its peak RSS is in the children's usage of this process,
    # so each run goes through a fresh interpreter (see main).
    answer = json.loads(out.strip().splitlines()[-1])
    # The progress markers of the recognition stage count its chunks.
    chunks = [int(m) for line in (out + err).splitlines() if '"recognize"' in line
              for m in re.findall(r'"total":\s*(\d+)', line)]
    return wall, answer, max(chunks, default=0), err


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus")
    parser.add_argument("sonotrim")
    parser.add_argument("asr_dump")
    parser.add_argument("model")
    parser.add_argument("--threads", default="2,all")
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--json")
    parser.add_argument("--network-only", action="store_true", help="only the network times, no subtitles run")
    parser.add_argument("--one-subtitles-run", nargs=2, metavar=("MIX", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="sonotrim-speed-")

    if args.one_subtitles_run:  # a child run: prints its figures, the parent reads its peak RSS
        import resource
        wall, answer, chunks, _ = run_subtitles(args.sonotrim, args.model, args.one_subtitles_run[0],
                                                int(args.one_subtitles_run[1]), work)
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        print(json.dumps({"wall": wall, "rss": rss, "chunks": chunks, "cues": len(answer.get("cues", []))}))
        return

    with open(os.path.join(args.corpus, "manifest.json"), encoding="utf-8") as fh:
        items = json.load(fh)
    mix_path = os.path.join(work, "mix.wav")
    duration, mono = build_mixdown(items, args.minutes, mix_path)
    clip_path = os.path.join(work, "clip.wav")
    soundfile.write(clip_path, mono[: int(CLIP_SECONDS * RATE)], RATE, subtype="PCM_16")
    model_bytes = os.path.getsize(os.path.join(args.model, "v3_ctc.onnx"))

    figures = {"model": args.model, "model_bytes": model_bytes, "mix_seconds": duration, "runs": []}
    print(f"model {args.model} ({model_bytes / 1e6:.1f} MB); mixdown {duration / 60:.1f} min, 48 kHz stereo")
    print(f"{'threads':>7} {'net ours s':>10} {'net bare s':>10} {'ratio':>6} {'subs wall s':>11} "
          f"{'RTF':>7} {'peak RSS MB':>11} {'RSS/model':>9} {'chunks':>6} {'overlap %':>9}")
    for threads in thread_counts(args.threads):
        ours, bare = network_times(args.asr_dump, args.model, clip_path, threads, os.path.join(work, "dump"))
        if args.network_only:
            figures["runs"].append({"threads": threads, "network_seconds": ours, "bare_session_seconds": bare,
                                    "ratio": ours / bare})
            print(f"{threads:7d} {ours:10.3f} {bare:10.3f} {ours / bare:6.3f}")
            continue
        child = subprocess.run([os.sys.executable, __file__, args.corpus, args.sonotrim, args.asr_dump, args.model,
                                "--one-subtitles-run", mix_path, str(threads)], check=True, capture_output=True,
                               text=True)
        sub = json.loads(child.stdout.strip().splitlines()[-1])
        # Each seam makes two chunks hear 0.3 s beyond it: 0.6 s of audio heard twice per seam.
        overlap = max(sub["chunks"] - 1, 0) * 0.6 / duration
        run = {"threads": threads, "network_seconds": ours, "bare_session_seconds": bare, "ratio": ours / bare,
               "subtitles_seconds": sub["wall"], "rtf": sub["wall"] / duration, "peak_rss": sub["rss"],
               "rss_per_model": sub["rss"] / model_bytes, "chunks": sub["chunks"], "overlap_share": overlap,
               "cues": sub["cues"]}
        figures["runs"].append(run)
        print(f"{threads:7d} {ours:10.3f} {bare:10.3f} {ours / bare:6.3f} {sub['wall']:11.1f} {run['rtf']:7.4f} "
              f"{sub['rss'] / 1e6:11.1f} {run['rss_per_model']:9.2f} {sub['chunks']:6d} {100 * overlap:9.2f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as fh:
            json.dump(figures, fh, indent=1)


if __name__ == "__main__":
    main()
