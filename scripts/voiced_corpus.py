#!/usr/bin/env python3
"""The voiced corpus: scripted talks spoken by synthetic voices, with every word's time known.

Each talk is spoken word by word: every distinct word is synthesised once per voice, trimmed to
where it sounds (5 ms windows above 40 dB below the word's peak), and placed on the talk's
timeline, so each word's start and end are known to a few milliseconds. A talk mixes unique
sentences with retakes (a sentence abandoned and said again, several takes, a full repeat, a
corrected take, a take abandoned after the good one), filler sounds, profanity and innocent
look-alikes of it, and pauses of 0.2 to 3 s. Every talk is rendered as 48 kHz stereo WAV, clean and
over synthetic noise and music beds (made with sox) at 20 and 10 dB SNR, with its ground truth
beside it in a JSON file of the same name.

Voices: Debian's espeak-ng voices and the Piper voices of the model hub (run with the piper-tts
package; the voice files are fetched by name at a pinned revision).

Usage: voiced_corpus.py OUTDIR [--voices a,b,...] [--beds clean,noise20,...] [--sentences N]
                                [--seed S] [--jobs N]
Needs: espeak-ng, sox, numpy; for Piper voices also piper-tts and huggingface_hub.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import wave
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data" / "real_speech"
RATE = 48000
PIPER_REPO = "rhasspy/piper-voices"
PIPER_REVISION = "787e2bde51f316fdd6727dbe37b765f37c766413"

# name -> (engine, engine voice, language)
VOICES = {
    "espeak-en-us": ("espeak", "en-us", "en"),
    "espeak-en-gb": ("espeak", "en-gb", "en"),
    "espeak-en-us-f3": ("espeak", "en-us+f3", "en"),
    "espeak-en-gb-scotland": ("espeak", "en-gb-scotland", "en"),
    "piper-en_US-ljspeech-medium": ("piper", "en/en_US/ljspeech/medium/en_US-ljspeech-medium", "en"),
    "piper-en_US-john-medium": ("piper", "en/en_US/john/medium/en_US-john-medium", "en"),
    "piper-en_GB-cori-high": ("piper", "en/en_GB/cori/high/en_GB-cori-high", "en"),
    "espeak-ru": ("espeak", "ru", "ru"),
}
DEFAULT_VOICES = [v for v in VOICES]
BEDS = {"clean": None, "noise20": ("noise", 20.0), "noise10": ("noise", 10.0),
        "music20": ("music", 20.0), "music10": ("music", 10.0)}

FILLER_SOUNDS = {"en": ["um", "uh", "er", "hmm"], "ru": ["ну", "э", "эм"]}
# Multi-word fillers of Russian speech, spoken as words and marked as fillers.
FILLER_PHRASES = {"en": [], "ru": [["как", "бы"], ["это", "самое"]]}


# ---- the script material -------------------------------------------------------------------

@dataclass
class Sentence:
    words: list[str]
    topic: str
    marked: set[int] = field(default_factory=set)  # positions of the capitalised word(s)
    kind: str = "plain"  # plain, profanity or lookalike


def read_sentences(path: Path) -> list[Sentence]:
    out: list[Sentence] = []
    topic = ""
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("# "):
            continue
        if line.startswith("## "):
            topic = line[3:].strip()
            continue
        kind = "plain"
        if line[0] in "!~":
            kind = "profanity" if line[0] == "!" else "lookalike"
            line = line[1:].strip()
        words, marked = [], set()
        for i, w in enumerate(line.split()):
            if w.upper() == w and w.lower() != w:
                marked.add(i)
            words.append(w.lower())
        out.append(Sentence(words, topic, marked, kind))
    return out


# ---- the talk plan -------------------------------------------------------------------------

@dataclass
class Word:
    text: str
    kind: str  # speech, filler, profanity, lookalike
    take: int  # index into the take list, -1 for fillers outside a take
    gap_before: float  # silence before this word, seconds


@dataclass
class Take:
    sentence: int  # index into the talk's sentence list
    kind: str  # unique, good, false_start, repeat, corrected, abandoned_after
    bad: bool


def words_of(sentence: Sentence, take: int, upto: int | None = None,
             replace: dict[int, str] | None = None) -> list[tuple[str, str, int]]:
    n = len(sentence.words) if upto is None else upto
    out = []
    for i in range(n):
        text = (replace or {}).get(i, sentence.words[i])
        kind = "speech"
        if i in sentence.marked and sentence.kind in ("profanity", "lookalike") and not (replace and i in replace):
            kind = sentence.kind
        out.append((text, kind, take))
    return out


def plan_talk(sentences: list[Sentence], language: str, rng: random.Random, count: int):
    """Orders the sentences and adds retakes, fillers and pauses. Gives (words, takes)."""
    order = list(range(len(sentences)))
    rng.shuffle(order)
    while len(order) < count:
        extra = list(range(len(sentences)))
        rng.shuffle(extra)
        order += extra
    order = order[:count]
    content = [w for s in sentences for w in s.words if len(w) > 3]

    takes: list[Take] = []
    words: list[Word] = []

    def sentence_pause() -> float:
        r = rng.random()
        if r < 0.15:
            return rng.uniform(0.2, 0.35)
        if r < 0.85:
            return rng.uniform(0.45, 1.4)
        return rng.uniform(1.8, 3.0)

    def say(items, pause_before: float, filler_inside: bool):
        """Appends one take's words; the first word follows a pause, the rest short gaps."""
        first = True
        at_filler = rng.randrange(1, len(items)) if filler_inside and len(items) > 3 else -1
        for pos, (text, kind, take) in enumerate(items):
            if pos == at_filler:
                add_filler(rng.uniform(0.12, 0.3), take)
                gap = rng.uniform(0.12, 0.3)
            elif first:
                gap = pause_before
            else:
                gap = rng.uniform(0.12, 0.2) if rng.random() < 0.08 else rng.uniform(0.01, 0.05)
            words.append(Word(text, kind, take, gap))
            first = False

    def add_filler(pause_before: float, take: int):
        phrases = [[s] for s in FILLER_SOUNDS[language]] + FILLER_PHRASES[language]
        phrase = rng.choice(phrases)
        for i, text in enumerate(phrase):
            words.append(Word(text, "filler", -1, pause_before if i == 0 else rng.uniform(0.01, 0.04)))

    for index, s_index in enumerate(order):
        s = sentences[s_index]
        pause = sentence_pause() if words else 0.8
        r = rng.random()
        n = len(s.words)
        filler_before = rng.random() < 0.18
        filler_inside = rng.random() < 0.12
        if filler_before:
            add_filler(pause, -1)
            pause = rng.uniform(0.15, 0.5)

        def new_take(kind: str, bad: bool) -> int:
            takes.append(Take(index, kind, bad))
            return len(takes) - 1

        if r < 0.10 and n >= 5:  # a false start
            t = new_take("false_start", True)
            say(words_of(s, t, rng.randint(2, min(4, n - 2))), pause, False)
            t = new_take("good", False)
            say(words_of(s, t), rng.uniform(0.3, 1.0), filler_inside)
        elif r < 0.16 and n >= 6:  # several takes: two abandoned, then the whole sentence
            t = new_take("false_start", True)
            first = rng.randint(2, 3)
            say(words_of(s, t, first), pause, False)
            t = new_take("false_start", True)
            say(words_of(s, t, rng.randint(first + 1, min(first + 3, n - 1))), rng.uniform(0.3, 1.0), False)
            t = new_take("good", False)
            say(words_of(s, t), rng.uniform(0.3, 1.0), filler_inside)
        elif r < 0.21:  # a full repeat: the first of two identical takes goes
            t = new_take("repeat", True)
            say(words_of(s, t), pause, False)
            t = new_take("good", False)
            say(words_of(s, t), rng.uniform(0.4, 1.5), filler_inside)
        elif r < 0.26 and n >= 5:  # a corrected take: one word differs
            candidates = [i for i, w in enumerate(s.words) if len(w) > 3 and i not in s.marked]
            if candidates:
                pos = rng.choice(candidates)
                t = new_take("corrected", True)
                say(words_of(s, t, replace={pos: rng.choice([w for w in content if w != s.words[pos]])}),
                    pause, False)
                t = new_take("good", False)
                say(words_of(s, t), rng.uniform(0.4, 1.2), filler_inside)
            else:
                t = new_take("unique", False)
                say(words_of(s, t), pause, filler_inside)
        elif r < 0.29 and n >= 6:  # the good take, then a later take abandoned
            t = new_take("good", False)
            say(words_of(s, t), pause, filler_inside)
            t = new_take("abandoned_after", True)
            say(words_of(s, t, rng.randint(2, 3)), rng.uniform(0.4, 1.0), False)
        else:
            t = new_take("unique", False)
            say(words_of(s, t), pause, filler_inside)
    return words, takes, order


# ---- synthesis -----------------------------------------------------------------------------

def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(w.getnframes())
    if width != 2:
        raise RuntimeError(f"{path}: expected 16-bit PCM")
    x = np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0
    if channels > 1:
        x = x.reshape(-1, channels).mean(axis=1)
    return x, rate


def write_wav(path: Path, x: np.ndarray, rate: int) -> None:
    """x: (frames,) or (frames, channels) float in [-1, 1]."""
    if x.ndim == 1:
        x = x[:, None]
    pcm = np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2")
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".part")
    with wave.open(str(tmp), "wb") as w:
        w.setnchannels(x.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    os.replace(tmp, path)


def trim_word(x: np.ndarray, rate: int) -> np.ndarray:
    """The part of a word's audio that sounds: from the first to the last 5 ms window whose
    energy is within 40 dB of the loudest window, with 3 ms fades."""
    win = max(1, int(rate * 0.005))
    n = len(x) // win
    if n == 0:
        return x
    energy = (x[: n * win].reshape(n, win) ** 2).mean(axis=1)
    loud = np.nonzero(energy >= energy.max() * 1e-4)[0]
    if len(loud) == 0:
        return x[:0]
    y = x[loud[0] * win: (loud[-1] + 1) * win].copy()
    fade = min(len(y) // 2, int(rate * 0.003))
    if fade > 0:
        ramp = np.linspace(0.0, 1.0, fade, dtype=np.float32)
        y[:fade] *= ramp
        y[-fade:] *= ramp[::-1]
    return y


class Espeak:
    def __init__(self, voice: str):
        self.voice = voice
        self.rate = None

    def words(self, texts: list[str], jobs: int) -> dict[str, np.ndarray]:
        def one(text: str):
            with tempfile.NamedTemporaryFile(suffix=".wav") as f:
                subprocess.run(["espeak-ng", "-v", self.voice, "-s", "165", "-w", f.name, "--", text],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return text, read_wav(Path(f.name))
        out = {}
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for text, (x, rate) in pool.map(one, texts):
                self.rate = rate
                out[text] = trim_word(x, rate)
        return out


class Piper:
    def __init__(self, path_stem: str):
        from huggingface_hub import hf_hub_download  # only Piper voices need the hub
        from piper import PiperVoice, SynthesisConfig
        model = hf_hub_download(PIPER_REPO, path_stem + ".onnx", revision=PIPER_REVISION)
        config = hf_hub_download(PIPER_REPO, path_stem + ".onnx.json", revision=PIPER_REVISION)
        self.voice = PiperVoice.load(model, config_path=config)
        # No generator noise: the same word sounds the same on every run.
        self.config = SynthesisConfig(noise_scale=0.0, noise_w_scale=0.0)
        self.rate = self.voice.config.sample_rate

    def words(self, texts: list[str], jobs: int) -> dict[str, np.ndarray]:
        out = {}
        for text in texts:
            chunks = list(self.voice.synthesize(text, self.config))
            x = np.concatenate([c.audio_int16_array.astype(np.float32) / 32768.0 for c in chunks])
            out[text] = trim_word(x, self.rate)
        return out


def synthesiser(voice: str):
    engine, name, _ = VOICES[voice]
    return Espeak(name) if engine == "espeak" else Piper(name)


# ---- rendering -----------------------------------------------------------------------------

def sox(*args: str) -> None:
    subprocess.run(["sox", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def assemble(words: list[Word], audio: dict[str, np.ndarray], rate: int, lead: float, tail: float):
    """The talk at the voice's rate and each word's [start, end] in seconds."""
    pieces, times = [np.zeros(int(round(lead * rate)), np.float32)], []
    at = len(pieces[0])
    for w in words:
        gap = int(round(w.gap_before * rate))
        pieces.append(np.zeros(gap, np.float32))
        at += gap
        clip = audio[w.text]
        times.append((at / rate, (at + len(clip)) / rate))
        pieces.append(clip)
        at += len(clip)
    pieces.append(np.zeros(int(round(tail * rate)), np.float32))
    return np.concatenate(pieces), times


def make_bed(kind: str, seconds: float, work: Path, seed: int) -> np.ndarray:
    """A synthetic bed as 48 kHz stereo: pink and brown noise, or a loop of plucked chords."""
    out = work / f"bed-{kind}.wav"
    if kind == "noise":
        sox("-R", "-n", "-r", str(RATE), "-c", "2", "-b", "16", str(out), "synth", f"{seconds:.3f}",
            "pinknoise", "brownnoise", "remix", "1,2", "1,2", "gain", "-n", "-6")
    else:
        chords = [["C3", "E3", "G3", "C4"], ["A2", "C3", "E3", "A3"], ["F2", "A2", "C3", "F3"],
                  ["G2", "B2", "D3", "G3"]]
        parts = []
        for i, notes in enumerate(chords * 2):
            part = work / f"chord{i}.wav"
            voices = []
            for note in notes:
                voices += ["pluck", note]
            sox("-R", "-n", "-r", str(RATE), "-c", str(len(notes)), "-b", "16", str(part), "synth", "1.0",
                *voices, "remix", "-", "fade", "0", "1.0", "0.3")
            parts.append(str(part))
        loop = work / "music-loop.wav"
        sox(*parts, str(loop))
        repeats = int(seconds / 8.0) + 1
        sox(str(loop), "-c", "2", str(out), "repeat", str(repeats), "trim", "0", f"{seconds:.3f}",
            "gain", "-n", "-6")
    with wave.open(str(out), "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    return data.reshape(-1, 2)


def to_48k_stereo(x: np.ndarray, rate: int, work: Path) -> np.ndarray:
    src, dst = work / "talk-native.wav", work / "talk-48k.wav"
    write_wav(src, x, rate)
    sox(str(src), "-r", str(RATE), "-c", "2", str(dst), "rate", "-v")
    with wave.open(str(dst), "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    return data.reshape(-1, 2)


def speech_power(x: np.ndarray, times: list[tuple[float, float]]) -> float:
    mono = x.mean(axis=1)
    total, n = 0.0, 0
    for start, end in times:
        seg = mono[int(start * RATE): int(end * RATE)]
        total += float((seg.astype(np.float64) ** 2).sum())
        n += len(seg)
    return total / max(1, n)


def ground_truth(voice, bed, snr, words, times, takes, order, sentences, duration, wav_name):
    out_words = []
    for i, (w, (start, end)) in enumerate(zip(words, times)):
        take = takes[w.take] if w.take >= 0 else None
        out_words.append({
            "i": i, "word": w.text, "start": round(start, 4), "end": round(end, 4), "kind": w.kind,
            "take": w.take, "bad": bool(take and take.bad),
        })
    out_takes = []
    for t_index, t in enumerate(takes):
        idx = [w["i"] for w in out_words if w["take"] == t_index]
        out_takes.append({"take": t_index, "sentence": t.sentence, "kind": t.kind, "bad": t.bad,
                          "start": out_words[idx[0]]["start"], "end": out_words[idx[-1]]["end"],
                          "text": " ".join(out_words[i]["word"] for i in idx)})
    return {
        "schema": "sonotrim-voiced-corpus-v1",
        "audio": wav_name, "voice": voice, "engine": VOICES[voice][0], "engineVoice": VOICES[voice][1],
        "language": VOICES[voice][2], "bed": bed, "snrDb": snr, "sampleRate": RATE, "channels": 2,
        "durationSeconds": round(duration, 4),
        "text": " ".join(w.text for w in words),
        "sentences": [" ".join(sentences[s].words) for s in order],
        "takes": out_takes, "words": out_words,
    }


def build_voice(voice: str, args, out: Path) -> list[Path]:
    engine, name, language = VOICES[voice]
    sentences = read_sentences(DATA / f"sentences_{language}.txt")
    seed = int(hashlib.sha1(f"{args.seed}:{voice}".encode()).hexdigest()[:8], 16)
    rng = random.Random(seed)
    count = args.sentences if language == "en" else max(1, args.sentences // 2)
    words, takes, order = plan_talk(sentences, language, rng, count)
    synth = synthesiser(voice)
    audio = synth.words(sorted({w.text for w in words}), args.jobs)
    talk, times = assemble(words, audio, synth.rate, lead=1.0, tail=1.5)
    # Speech at -20 dBFS RMS over its words, so every voice meets the same silence threshold.
    rms = np.sqrt(np.mean(np.concatenate([talk[int(s * synth.rate): int(e * synth.rate)] for s, e in times]) ** 2))
    talk *= (10 ** (-20 / 20)) / max(rms, 1e-9)
    written = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        stereo = to_48k_stereo(talk, synth.rate, work)
        duration = len(stereo) / RATE
        power = speech_power(stereo, times)
        beds: dict[str, np.ndarray] = {}
        for bed in args.beds:
            mix = stereo.copy()
            snr = None
            if BEDS[bed] is not None:
                kind, snr = BEDS[bed]
                if kind not in beds:
                    beds[kind] = make_bed(kind, duration, work, seed)[: len(stereo)]
                noise = beds[kind]
                scale = np.sqrt(power / (10 ** (snr / 10)) / max(float((noise.astype(np.float64) ** 2).mean()), 1e-12))
                mix[: len(noise)] += noise * scale
            peak = float(np.abs(mix).max())
            if peak > 0.99:
                mix *= 0.99 / peak  # the SNR is kept; only the level drops
            stem = f"{voice}.{bed}"
            write_wav(out / f"{stem}.wav", mix, RATE)
            truth = ground_truth(voice, bed, snr, words, times, takes, order, sentences, duration, f"{stem}.wav")
            (out / f"{stem}.json").write_text(json.dumps(truth, ensure_ascii=False, indent=1), encoding="utf-8")
            written.append(out / f"{stem}.wav")
    return written


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir", type=Path)
    parser.add_argument("--voices", default=",".join(DEFAULT_VOICES))
    parser.add_argument("--beds", default=",".join(BEDS))
    parser.add_argument("--sentences", type=int, default=70, help="sentences per English talk")
    parser.add_argument("--seed", type=int, default=28)
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    args = parser.parse_args()
    args.voices = [v for v in args.voices.split(",") if v]
    args.beds = [b for b in args.beds.split(",") if b]
    for v in args.voices:
        if v not in VOICES:
            parser.error(f"unknown voice {v!r}; known: {', '.join(VOICES)}")
    for b in args.beds:
        if b not in BEDS:
            parser.error(f"unknown bed {b!r}; known: {', '.join(BEDS)}")
    args.outdir.mkdir(parents=True, exist_ok=True)
    manifest = {"schema": "sonotrim-voiced-corpus-v1", "seed": args.seed, "sentences": args.sentences,
                "piperRepo": PIPER_REPO, "piperRevision": PIPER_REVISION, "renders": []}
    total = 0.0
    for voice in args.voices:
        paths = build_voice(voice, args, args.outdir)
        for p in paths:
            truth = json.loads(p.with_suffix(".json").read_text(encoding="utf-8"))
            manifest["renders"].append({"audio": p.name, "truth": p.with_suffix(".json").name,
                                        "voice": voice, "bed": truth["bed"],
                                        "durationSeconds": truth["durationSeconds"]})
            total += truth["durationSeconds"]
        clean = json.loads(paths[0].with_suffix(".json").read_text(encoding="utf-8"))
        print(f"voiced corpus: {voice}: {clean['durationSeconds'] / 60:.1f} min, {len(clean['words'])} words, "
              f"{len(paths)} renders", file=sys.stderr)
    manifest["totalSeconds"] = round(total, 3)
    (args.outdir / "manifest.json").write_text(json.dumps(manifest, indent=1), encoding="utf-8")
    print(f"voiced corpus: {len(manifest['renders'])} renders, {total / 60:.1f} min in all -> {args.outdir}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
