#!/usr/bin/env python3
"""The editor's figures on voiced speech: runs the built `sonotrim` over the voiced corpus
(scripts/voiced_corpus.py) with a real recogniser and scores every answer against the corpus's
ground truth.

For each render it runs
  1. `analysis` with retakes, censor and filler words (acoustic pass off): transcript, retake,
     censor and filler ranges;
  2. `analysis` with the filler remover and its acoustic pass: the ranges it adds to run 1 are
     the acoustic pass's ranges with a transcript;
  3. `analysis` with the filler remover and its acoustic pass and no recogniser: the acoustic
     pass without a transcript;
  4. `subtitles`: cue times against the true word times.
and prints the tables: WER and CER per voice and bed; word start/end error; bad-take time cut,
good speech cut and good words lost (retake ranges); filler and profanity recall and precision;
words split at chunk seams; subtitle cue start/end error; the acoustic filler pass's precision
with and without a transcript. The figures and every listed fault are also written as JSON.

English renders use bench/data/real_speech/profanity_dict_en.json as the profanity dictionary
(through SONOTRIM_DATA_DIR, beside the shipped filler dictionary, which lists the English filler
sounds); Russian renders use the shipped dictionaries.

Usage: real_speech.py --sonotrim BIN --model DIR --corpus DIR [--out FILE] [--jobs N] [--threads N]
"""
from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent

# The pass-1 chunk plan with the default options (20 s chunks, 0.6 s overlap, 5 s minimum).
CHUNK_SEC, OVERLAP_SEC, MIN_CHUNK_SEC = 20.0, 0.6, 5.0


# ---- text and alignment --------------------------------------------------------------------

def norm_word(text: str) -> str:
    text = text.lower().replace("ё", "е")
    return re.sub(r"[^0-9a-z'\u0400-\u04ff]", "", text)


def tokens(text: str) -> list[str]:
    return [w for w in (norm_word(t) for t in text.split()) if w]


def edit_rows(ref: list, hyp: list) -> np.ndarray:
    """The full Levenshtein table (len(ref)+1, len(hyp)+1), one row at a time with numpy."""
    n, m = len(ref), len(hyp)
    table = np.zeros((n + 1, m + 1), dtype=np.int32)
    table[0] = np.arange(m + 1)
    hyp_arr = np.array(hyp, dtype=object)
    j = np.arange(m + 1)
    for i in range(1, n + 1):
        prev = table[i - 1]
        cand = np.empty(m + 1, dtype=np.int32)
        cand[0] = i
        cost = (hyp_arr != ref[i - 1]).astype(np.int32)
        cand[1:] = np.minimum(prev[1:] + 1, prev[:-1] + cost)
        # Insertions: d[j] = min over k <= j of cand[k] + (j - k).
        table[i] = np.minimum.accumulate(cand - j) + j
    return table


def edit_distance(ref: list, hyp: list) -> int:
    if not ref:
        return len(hyp)
    if not hyp:
        return len(ref)
    prev = np.arange(len(hyp) + 1, dtype=np.int32)
    hyp_arr = np.array(hyp, dtype=object)
    j = np.arange(len(hyp) + 1)
    for i in range(1, len(ref) + 1):
        cand = np.empty(len(hyp) + 1, dtype=np.int32)
        cand[0] = i
        cost = (hyp_arr != ref[i - 1]).astype(np.int32)
        cand[1:] = np.minimum(prev[1:] + 1, prev[:-1] + cost)
        prev = np.minimum.accumulate(cand - j) + j
    return int(prev[-1])


def align(ref: list[str], hyp: list[str]) -> list[tuple[int | None, int | None]]:
    """Pairs (ref index or None, hyp index or None) of a minimal edit script, in order."""
    table = edit_rows(ref, hyp)
    i, j, out = len(ref), len(hyp), []
    while i > 0 or j > 0:
        if i > 0 and j > 0 and table[i, j] == table[i - 1, j - 1] + (ref[i - 1] != hyp[j - 1]):
            out.append((i - 1, j - 1))
            i, j = i - 1, j - 1
        elif i > 0 and table[i, j] == table[i - 1, j] + 1:
            out.append((i - 1, None))
            i -= 1
        else:
            out.append((None, j - 1))
            j -= 1
    out.reverse()
    return out


# ---- ranges --------------------------------------------------------------------------------

def merged(ranges) -> list[tuple[float, float]]:
    out: list[list[float]] = []
    for s, e in sorted((float(a), float(b)) for a, b in ranges if float(b) > float(a)):
        if out and s <= out[-1][1]:
            out[-1][1] = max(out[-1][1], e)
        else:
            out.append([s, e])
    return [(s, e) for s, e in out]


def overlap(start: float, end: float, ranges: list[tuple[float, float]]) -> float:
    return sum(max(0.0, min(end, e) - max(start, s)) for s, e in ranges if s < end and e > start)


def minus(a: list[tuple[float, float]], b: list[tuple[float, float]]) -> list[tuple[float, float]]:
    """The parts of ranges a outside ranges b (both merged)."""
    out = []
    for s, e in a:
        cur = s
        for bs, be in b:
            if be <= cur or bs >= e:
                continue
            if bs > cur:
                out.append((cur, bs))
            cur = max(cur, be)
        if cur < e:
            out.append((cur, e))
    return [(s, e) for s, e in out if e - s > 1e-3]


def covered(word: dict, ranges) -> bool:
    """A word counts as cut when more than half of it is covered."""
    d = word["end"] - word["start"]
    return d > 0 and overlap(word["start"], word["end"], ranges) > 0.5 * d


def best_word(start: float, end: float, words: list[dict]):
    best, amount = None, 0.0
    for w in words:
        if w["end"] <= start or w["start"] >= end:
            continue
        o = min(end, w["end"]) - max(start, w["start"])
        if o > amount:
            best, amount = w, o
    return best


def bad_runs(words: list[dict]) -> list[tuple[float, float]]:
    """The stretches an editor wants gone: from the first to the last word of each run of
    bad-take words that no kept speech word interrupts (fillers between them do not)."""
    runs, current = [], None
    for w in words:
        if w["bad"]:
            current = [w["start"], w["end"]] if current is None else [current[0], w["end"]]
        elif w["kind"] != "filler" and current is not None:
            runs.append(tuple(current))
            current = None
    if current is not None:
        runs.append(tuple(current))
    return runs


# An edge closer than this to a word's start or end is on the word's boundary, not inside it.
EDGE_SLACK_SEC = 0.02


def edge_scores(ranges, targets: list[tuple[float, float]], words: list[dict]) -> dict:
    """Where the cut edges land. Each range is paired with the target it overlaps most; its
    start is scored against the target's start and its end against the target's end (signed:
    negative is early). An edge inside a word outside every target, by more than the slack,
    clips a word the editor keeps."""
    ranges = merged(ranges)
    starts, ends, clips = [], [], []
    for s, e in ranges:
        best, amount = None, 0.0
        for ts, te in targets:
            o = min(e, te) - max(s, ts)
            if o > amount:
                best, amount = (ts, te), o
        if best is not None:
            starts.append(s - best[0])
            ends.append(e - best[1])
    inside_target = lambda t: any(ts - EDGE_SLACK_SEC <= t <= te + EDGE_SLACK_SEC for ts, te in targets)
    for s, e in ranges:
        for edge in (s, e):
            if inside_target(edge):
                continue
            for w in words:
                if w["start"] + EDGE_SLACK_SEC < edge < w["end"] - EDGE_SLACK_SEC:
                    clips.append(f"{w['word']}@{w['start']:.2f}")
                    break
    return {"startErrors": starts, "endErrors": ends, "edges": 2 * len(ranges), "clippedWords": clips}


def chunk_plan(total: float) -> list[tuple[float, float]]:
    out, cursor, step = [], 0.0, max(0.1, CHUNK_SEC - OVERLAP_SEC)
    if total < MIN_CHUNK_SEC:
        return [(0.0, total)]
    while cursor < total:
        end = min(total, cursor + CHUNK_SEC)
        if end - cursor < MIN_CHUNK_SEC:
            # A tail too short for a chunk of its own belongs to the chunk before it.
            if out:
                out[-1] = (out[-1][0], total)
            break
        out.append((cursor, end))
        cursor += step
    return out


# ---- running sonotrim ----------------------------------------------------------------------

def run_json(cmd: list[str], env: dict, timings: dict | None = None, label: str = "") -> dict:
    began = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if timings is not None:
        timings[label] = time.monotonic() - began
    try:
        answer = json.loads(proc.stdout)
    except json.JSONDecodeError:
        raise RuntimeError(f"{cmd[1]} printed no JSON (exit {proc.returncode}): {proc.stderr[-400:]}")
    if not answer.get("ok"):
        raise RuntimeError(f"{cmd[1]} failed: {answer.get('message')}")
    return answer


def analyse_render(wav: Path, truth: dict, args, data_dir: Path | None) -> dict:
    env = dict(os.environ)
    # A fresh application folder per render: the first analysis recognises the audio from scratch
    # (no transcript or recognition cache from an earlier run), so its run time is the one an
    # editor sees on a new recording.
    appdata = args.appdata / wav.stem
    shutil.rmtree(appdata, ignore_errors=True)
    appdata.mkdir(parents=True)
    env["APPDATA"] = str(appdata)
    env["SONOTRIM_THREADS"] = str(args.threads)
    if data_dir is not None:
        env["SONOTRIM_DATA_DIR"] = str(data_dir)
    model = str(args.model)
    language = truth["language"]
    common = {"retakeModel": model, "retakeLanguage": language}
    if args.semantic_model:
        common["retakeSemanticModel"] = str(args.semantic_model)
    timings: dict[str, float] = {}
    full = run_json([str(args.sonotrim), "analysis", str(wav), json.dumps({"options": {
        **common, "removeRetakes": True, "censor": True, "fillerKiller": True,
        "retakeFailFastOnBackendUnavailable": False,
        "fillerAcousticEnabled": False}})], env, timings, "analysis")
    acoustic = run_json([str(args.sonotrim), "analysis", str(wav), json.dumps({"options": {
        **common, "fillerKiller": True, "fillerAcousticEnabled": True}})], env)
    bare = run_json([str(args.sonotrim), "analysis", str(wav), json.dumps(bare_filler_options(args))], env)
    # The subtitles follow the analysis in the same application folder, as an editor would run them.
    subtitles = run_json([str(args.sonotrim), "subtitles", json.dumps({
        "mixdown": {"path": str(wav)}, "options": {"subtitleModel": model, "subtitleLanguage": language}})], env,
        timings, "subtitles")
    shutil.rmtree(appdata, ignore_errors=True)
    return {"full": full, "acoustic": acoustic, "bare": bare, "subtitles": subtitles, "timings": timings}


# ---- scoring -------------------------------------------------------------------------------

def kind_scores(ranges, kind: str, words: list[dict]) -> dict:
    """Recall over the true words of a kind; precision over the ranges (each range belongs to the
    word it covers most); the other words that more than half lie in the ranges."""
    ranges = merged(ranges)
    targets = [w for w in words if w["kind"] == kind]
    hit = sum(1 for w in targets if covered(w, ranges))
    right = 0
    for s, e in ranges:
        w = best_word(s, e, words)
        right += int(w is not None and w["kind"] == kind)
    others = [f"{w['word']}@{w['start']:.2f}" for w in words if w["kind"] != kind and covered(w, ranges)]
    return {"targets": len(targets), "found": hit, "ranges": len(ranges), "rightRanges": right,
            "otherWordsCut": others, "seconds": sum(e - s for s, e in ranges)}


def bare_filler_options(args) -> dict:
    """The filler remover with its acoustic pass and no recogniser (a model that is not there)."""
    return {"options": {"retakeModel": str(args.appdata / "no-such-model"), "fillerKiller": True,
                        "fillerAcousticEnabled": True, "fillerFailFastOnPass1Failure": False}}


def acoustic_only(renders, args) -> int:
    """The acoustic filler pass without a transcript on every render: needs no model at all."""
    rows = []
    env = dict(os.environ)
    env["APPDATA"] = str(args.appdata / "acoustic-only")
    for render in renders:
        truth = json.loads((args.corpus / render["truth"]).read_text(encoding="utf-8"))
        answer = run_json([str(args.sonotrim), "analysis", str(args.corpus / render["audio"]),
                           json.dumps(bare_filler_options(args))], env)
        score = kind_scores(answer.get("fillerRanges", []), "filler", truth["words"])
        speech = sum(1 for w in truth["words"] if w["kind"] != "filler")
        rows.append([render["audio"], pct(score["rightRanges"], score["ranges"]), str(score["ranges"]),
                     pct(score["found"], score["targets"]), f"{len(score['otherWordsCut'])} of {speech}",
                     f"{score['seconds']:.1f}"])
    print(table("Acoustic filler pass without a transcript", ["render", "precision", "ranges", "filler recall",
                                                              "other words cut", "seconds"], rows))
    return 0


def score_render(truth: dict, answers: dict) -> dict:
    words = truth["words"]
    for w in words:
        w["norm"] = norm_word(w["word"])
    ref = [w["norm"] for w in words]
    full = answers["full"]
    hyp_words = [h for h in full.get("fillerTranscript", {}).get("words", []) if norm_word(str(h["word"]))]
    hyp = [norm_word(str(h["word"])) for h in hyp_words]
    pairs = align(ref, hyp)
    errors = sum(1 for r, h in pairs if r is None or h is None or ref[r] != hyp[h])
    ref_chars, hyp_chars = list(" ".join(ref)), list(" ".join(hyp))
    out: dict = {
        "words": len(ref), "wordErrors": errors,
        "chars": len(ref_chars), "charErrors": edit_distance(ref_chars, hyp_chars),
        "recognisedWords": len(hyp),
    }
    # Word times of the words recognised exactly.
    starts, ends, matched = [], [], {}
    for r, h in pairs:
        if r is not None and h is not None and ref[r] == hyp[h]:
            matched[r] = h
            starts.append(float(hyp_words[h]["start"]) - words[r]["start"])
            ends.append(float(hyp_words[h]["end"]) - words[r]["end"])
    out["startErrors"], out["endErrors"] = starts, ends

    # Retakes, over the answer's retake ranges.
    retake = merged(full.get("retakeRanges", []))
    bad = [w for w in words if w["bad"]]
    good = [w for w in words if not w["bad"] and w["kind"] != "filler"]
    dur = lambda ws: sum(w["end"] - w["start"] for w in ws)
    out["badSeconds"] = dur(bad)
    out["badCutSeconds"] = sum(overlap(w["start"], w["end"], retake) for w in bad)
    out["goodSeconds"] = dur(good)
    out["goodCutSeconds"] = sum(overlap(w["start"], w["end"], retake) for w in good)
    out["goodWordsLost"] = [f"{w['word']}@{w['start']:.2f}" for w in good if covered(w, retake)]
    out["badWordsKept"] = sum(1 for w in bad if not covered(w, retake))
    out["badWords"] = len(bad)
    out["retakeRanges"] = len(retake)
    out["retakeEdges"] = edge_scores(retake, bad_runs(words), words)
    intervals = lambda kind: [(w["start"], w["end"]) for w in words if w["kind"] == kind]
    out["fillerEdges"] = edge_scores(full.get("fillerRanges", []), intervals("filler"), words)
    out["censorEdges"] = edge_scores(full.get("censorRanges", []), intervals("profanity"), words)
    out["timings"] = answers["timings"]

    range_scores = lambda ranges, kind: kind_scores(ranges, kind, words)

    out["filler"] = range_scores(full.get("fillerRanges", []), "filler")
    out["censor"] = range_scores(full.get("censorRanges", []), "profanity")
    out["lookalikesCensored"] = [f"{w['word']}@{w['start']:.2f}" for w in words
                                 if w["kind"] == "lookalike" and covered(w, merged(full.get("censorRanges", [])))]
    acoustic_added = minus(merged(answers["acoustic"].get("fillerRanges", [])),
                           merged(full.get("fillerRanges", [])))
    out["acousticWithTranscript"] = range_scores(acoustic_added, "filler")
    out["acousticWithoutTranscript"] = range_scores(answers["bare"].get("fillerRanges", []), "filler")
    out["acousticWithoutTranscript"]["warnings"] = answers["bare"].get("warnings", [])

    # Chunk seams: a word across a chunk's start or end; intact when recognised exactly once.
    total = truth["durationSeconds"]
    plan = chunk_plan(total)
    points = sorted({s for s, _ in plan[1:]} | {e for _, e in plan[:-1]})
    intact = set(matched)
    # A word followed or preceded by an inserted word that overlaps it in time is not intact.
    for k, (r, h) in enumerate(pairs):
        if r is None and h is not None:
            hs, he = float(hyp_words[h]["start"]), float(hyp_words[h]["end"])
            for w in words:
                if w["start"] < he and w["end"] > hs:
                    intact.discard(w["i"])
    seam_words = [w for w in words if any(w["start"] < p < w["end"] for p in points)]
    out["seamWords"] = len(seam_words)
    out["seamWordsSplit"] = [f"{w['word']}@{w['start']:.2f}" for w in seam_words if w["i"] not in intact]
    other = [w for w in words if w not in seam_words]
    out["otherWords"] = len(other)
    out["otherWordsNotIntact"] = sum(1 for w in other if w["i"] not in intact)
    last_end = plan[-1][1] if plan else 0.0
    out["wordsAfterLastChunk"] = [f"{w['word']}@{w['start']:.2f}" for w in words if w["end"] > last_end]

    # Subtitle cues: a cue's start against the true start of the word its first token stands
    # for, its end against the true end of the word of its last token (a token aligned to a word,
    # recognised exactly or not). A cue whose first or last token is an inserted word is not
    # scored on that edge: matching it to a later word would count a recognition error as a
    # cue time error.
    cues = answers["subtitles"].get("subtitleSegments", [])
    cue_tokens, cue_of = [], []
    for c_index, cue in enumerate(cues):
        for t in tokens(str(cue["text"])):
            cue_tokens.append(t)
            cue_of.append(c_index)
    ref_of = {h: r for r, h in align(ref, cue_tokens) if r is not None and h is not None}
    first_token, last_token = {}, {}
    for h, c in enumerate(cue_of):
        first_token.setdefault(c, h)
        last_token[c] = h
    out["cueStartErrors"] = [float(cues[c]["start"]) - words[ref_of[h]]["start"]
                             for c, h in first_token.items() if h in ref_of]
    out["cueEndErrors"] = [float(cues[c]["end"]) - words[ref_of[h]]["end"]
                           for c, h in last_token.items() if h in ref_of]
    out["cues"] = len(cues)
    out["subtitleWarnings"] = answers["subtitles"].get("warnings", [])
    out["analysisWarnings"] = full.get("warnings", [])
    return out


# ---- tables --------------------------------------------------------------------------------

def pct(a: float, b: float) -> str:
    return f"{100.0 * a / b:.1f}%" if b else "n/a"


def ms_stats(values: list[float]) -> str:
    if not values:
        return "n/a"
    a = np.abs(np.array(values))
    return f"{1000 * np.median(a):.0f} / {1000 * np.percentile(a, 95):.0f} (bias {1000 * statistics.median(values):+.0f})"


def table(title: str, header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = lambda r: "| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |"
    out = [f"\n{title}", line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out)


def report(results: list[dict], threads: int, jobs: int, model_language: str = "en") -> str:
    out = []
    voices = sorted({r["voice"] for r in results})
    beds = ["clean", "noise20", "noise10", "music20", "music10"]
    by = {(r["voice"], r["bed"]): r["score"] for r in results}
    present_beds = [b for b in beds if any((v, b) in by for v in voices)]
    # A voice in another language than the model's is scored as well, and says so.
    def label(voice: str) -> str:
        spoken = {r["language"] for r in results if r["voice"] == voice}
        other = sorted(spoken - {model_language})
        return voice + (f" ({'/'.join(other)} speech, {model_language} model)" if other else "")
    rows = []
    for v in voices:
        row = [label(v)]
        for b in present_beds:
            s = by.get((v, b))
            row.append(f"{pct(s['wordErrors'], s['words'])} / {pct(s['charErrors'], s['chars'])}" if s else "-")
        rows.append(row)
    out.append(table("WER / CER per voice and bed (bed: noise or music at 20 or 10 dB SNR)",
                     ["voice"] + present_beds, rows))

    def group_rows(fn, header):
        rows = []
        for b in present_beds:
            group = [r["score"] for r in results if r["bed"] == b and r["language"] == "en"]
            if group:
                rows.append([b] + fn(group))
        return table(header[0], ["bed"] + header[1:], rows)

    out.append(group_rows(lambda g: [
        ms_stats([x for s in g for x in s["startErrors"]]), ms_stats([x for s in g for x in s["endErrors"]]),
        str(sum(len(s["startErrors"]) for s in g))],
        ["Word times, words recognised exactly (ms, |error| median / p95, signed median)", "start", "end", "words"]))

    out.append(group_rows(lambda g: [
        pct(sum(s["badCutSeconds"] for s in g), sum(s["badSeconds"] for s in g)),
        pct(sum(s["goodCutSeconds"] for s in g), sum(s["goodSeconds"] for s in g)),
        str(sum(len(s["goodWordsLost"]) for s in g)),
        f"{sum(s['badWordsKept'] for s in g)} of {sum(s['badWords'] for s in g)}",
        str(sum(s["retakeRanges"] for s in g))],
        ["Retakes, English (goals: bad-take time cut >= 95%, good speech cut <= 1%, good words lost 0)",
         "bad-take time cut", "good speech cut", "good words lost", "bad words kept", "retake ranges"]))

    def edges(key):
        return lambda g: [
            ms_stats([x for s in g for x in s[key]["startErrors"]]),
            ms_stats([x for s in g for x in s[key]["endErrors"]]),
            f"{sum(len(s[key]['clippedWords']) for s in g)} of {sum(s[key]['edges'] for s in g)}"]
    for key, label in (("retakeEdges", "retake cuts against the bad-take stretch (first bad word start, last bad word end)"),
                       ("fillerEdges", "filler cuts against the filler word"),
                       ("censorEdges", "censor ranges against the profane word")):
        out.append(group_rows(edges(key), [f"Cut edges, English: {label} (ms, |error| median / p95, signed median)",
                                           "start", "end", "edges inside a kept word"]))

    def rp(key):
        return lambda g: [
            pct(sum(s[key]["found"] for s in g), sum(s[key]["targets"] for s in g)),
            pct(sum(s[key]["rightRanges"] for s in g), sum(s[key]["ranges"] for s in g)),
            f"{sum(s[key]['targets'] for s in g)}", f"{sum(s[key]['ranges'] for s in g)}",
            str(sum(len(s[key]["otherWordsCut"]) for s in g))]
    out.append(group_rows(rp("filler"), ["Filler words (sounds um/uh/er/hmm; shipped filler dictionary), English",
                                         "recall", "precision", "fillers", "ranges", "other words cut"]))
    out.append(group_rows(lambda g: rp("censor")(g) + [str(sum(len(s["lookalikesCensored"]) for s in g))],
                          ["Profanity (English dictionary), English", "recall", "precision", "profane words",
                           "ranges", "other words cut", "look-alikes censored"]))
    out.append(group_rows(lambda g: [
        str(sum(s["seamWords"] for s in g)), str(sum(len(s["seamWordsSplit"]) for s in g)),
        pct(sum(len(s["seamWordsSplit"]) for s in g), sum(s["seamWords"] for s in g)),
        pct(sum(s["otherWordsNotIntact"] for s in g), sum(s["otherWords"] for s in g)),
        str(sum(len(s["wordsAfterLastChunk"]) for s in g))],
        ["Chunk seams (goal: 0 words split)", "words across a seam", "split or lost",
         "share", "not intact elsewhere", "words after the last chunk"]))
    out.append(group_rows(lambda g: [
        ms_stats([x for s in g for x in s["cueStartErrors"]]), ms_stats([x for s in g for x in s["cueEndErrors"]]),
        str(sum(s["cues"] for s in g))],
        ["Subtitle cues against the true word times (ms, |error| median / p95, signed median)",
         "cue start", "cue end", "cues"]))
    rows = []
    for b in present_beds:
        for lang in ("en", "ru"):
            g = [r["score"] for r in results if r["bed"] == b and r["language"] == lang]
            if not g:
                continue
            for key, label in (("acousticWithTranscript", "with transcript"),
                               ("acousticWithoutTranscript", "without transcript")):
                if lang == "ru" and key == "acousticWithTranscript":
                    continue
                rows.append([b, lang, label,
                             pct(sum(s[key]["rightRanges"] for s in g), sum(s[key]["ranges"] for s in g)),
                             str(sum(s[key]["ranges"] for s in g)),
                             pct(sum(s[key]["found"] for s in g), sum(s[key]["targets"] for s in g)),
                             str(sum(len(s[key]["otherWordsCut"]) for s in g)),
                             f"{sum(s[key]['seconds'] for s in g):.1f}"])
    out.append(table("Acoustic filler pass (ranges it adds; precision: ranges on a filler; words cut: other words more than half cut)",
                     ["bed", "lang", "pass", "precision", "ranges", "filler recall", "other words cut", "seconds"], rows))
    time_rows = []
    for b in present_beds:
        for lang in ("en", "ru"):
            g = [r for r in results if r["bed"] == b and r["language"] == lang]
            if not g:
                continue
            audio = sum(r["durationSeconds"] for r in g)
            row = [b, lang, f"{audio / 60:.1f}"]
            for label in ("analysis", "subtitles"):
                spent = sum(r["score"]["timings"].get(label, 0.0) for r in g)
                row += [f"{spent:.1f}", f"{spent / audio:.3f}" if audio else "n/a"]
            time_rows.append(row)
    out.append(table(f"Run time: analysis on a new render (no caches), then subtitles after it; {threads} recogniser threads, {jobs} renders at once",
                     ["bed", "lang", "audio min", "analysis s", "analysis RTF", "subtitles s", "subtitles RTF"], time_rows))
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sonotrim", type=Path, required=True)
    parser.add_argument("--model", type=Path, required=True)
    parser.add_argument("--corpus", type=Path, required=True)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "real-speech" / "work")
    parser.add_argument("--semantic-model", type=Path, help="the sentence-embedding model folder of the retake stage")
    parser.add_argument("--model-language", default="en",
                        help="the language the recogniser was trained on (renders in another are labelled so)")
    parser.add_argument("--voices", help="only these voices (comma-separated)")
    parser.add_argument("--beds", help="only these beds (comma-separated)")
    parser.add_argument("--acoustic-only", action="store_true",
                        help="only the acoustic filler pass without a transcript (no model needed)")
    parser.add_argument("--rescore", action="store_true",
                        help="score the answers an earlier run kept in WORK/answers instead of running sonotrim")
    parser.add_argument("--tables-from", type=Path, help="print the tables of an earlier --out file and stop")
    args = parser.parse_args()
    if args.tables_from:
        saved = json.loads(args.tables_from.read_text(encoding="utf-8"))
        print(saved["summary"] + "\n" + report(saved["results"], saved["threads"], saved["jobs"],
                                               saved.get("modelLanguage", "en")))
        return 0
    manifest = json.loads((args.corpus / "manifest.json").read_text(encoding="utf-8"))
    chosen = lambda value, allowed: not allowed or value in allowed.split(",")
    renders = [r for r in manifest["renders"] if chosen(r["voice"], args.voices) and chosen(r["bed"], args.beds)]
    if not renders:
        parser.error("no render of the corpus matches --voices and --beds")
    args.work.mkdir(parents=True, exist_ok=True)
    args.appdata = args.work / "appdata"
    if args.acoustic_only:
        return acoustic_only(renders, args)
    data_en = args.work / "data-en"
    data_en.mkdir(exist_ok=True)
    shipped = args.sonotrim.resolve().parent
    shutil.copy(shipped / "filler_dict.json", data_en / "filler_dict.json")
    shutil.copy(ROOT / "bench" / "data" / "real_speech" / "profanity_dict_en.json", data_en / "profanity_dict.json")

    def one(render):
        truth = json.loads((args.corpus / render["truth"]).read_text(encoding="utf-8"))
        data_dir = data_en if truth["language"] == "en" else None
        kept = args.work / "answers" / (Path(render["audio"]).stem + ".json")
        if args.rescore and kept.exists():
            answers = json.loads(kept.read_text(encoding="utf-8"))
        else:
            answers = analyse_render(args.corpus / render["audio"], truth, args, data_dir)
            kept.parent.mkdir(parents=True, exist_ok=True)
            kept.write_text(json.dumps(answers, ensure_ascii=False), encoding="utf-8")
        score = score_render(truth, answers)
        print(f"real-speech: {render['audio']}: WER {pct(score['wordErrors'], score['words'])}", file=sys.stderr)
        return {"audio": render["audio"], "voice": truth["voice"], "bed": truth["bed"],
                "language": truth["language"], "durationSeconds": truth["durationSeconds"], "score": score}

    def summary(results) -> str:
        minutes = sum(r["durationSeconds"] for r in results) / 60
        clean = sum(r["durationSeconds"] for r in results if r["bed"] == "clean") / 60
        voices = ", ".join(sorted({r["voice"] for r in results}))
        return (f"Voiced corpus: {len(results)} renders, {minutes:.1f} min in all ({clean:.1f} min clean); "
                f"voices {voices}; model {args.model}")

    def save(results) -> None:
        """Written after every render, so an interrupted run keeps what it measured."""
        if args.out:
            data = {"summary": summary(results), "threads": args.threads, "jobs": args.jobs,
                    "modelLanguage": args.model_language, "results": results}
            tmp = args.out.with_name(args.out.name + ".part")
            tmp.write_text(json.dumps(data, ensure_ascii=False, indent=1), encoding="utf-8")
            os.replace(tmp, args.out)

    results = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for done in concurrent.futures.as_completed([pool.submit(one, r) for r in renders]):
            results.append(done.result())
            results.sort(key=lambda r: [x["audio"] for x in renders].index(r["audio"]))
            save(results)
    print(summary(results) + "\n" + report(results, args.threads, args.jobs, args.model_language))
    if args.out:
        print(f"\nper-render figures and listed faults: {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
