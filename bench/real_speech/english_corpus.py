#!/usr/bin/env python3
"""Synthesises the English utterances that the real-recogniser checks use: each sentence below
spoken by espeak-ng (two English voices) and by the Piper voices that the hub serves (run with
the piper-tts package on ONNX Runtime). Every utterance is written as 16 kHz mono 16-bit WAV, so
the runtime and the reference hear the same samples, and listed in OUT/manifest.json with its
text and voice.

    english_corpus.py OUT_DIR [--no-piper]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave

SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "please call stella and ask her to bring these things with her from the store",
    "we will cut the long pauses and keep the good takes",
    "this is the second take of the opening line",
    "the budget for the project was approved on monday",
    "she sells sea shells by the sea shore",
    "a large fraction of the audience left before the end",
    "open the window and let the fresh air in",
    "our editor removes the boring parts of every interview",
    "the weather today is cold and windy with some rain",
    "he read the report twice before he signed it",
    "thank you all for watching and see you next week",
    "the train leaves the station at half past seven",
    "music plays quietly in the background of the scene",
    "keep your sentences short when you speak to the camera",
    "the children played football in the park after school",
    "nobody knew where the old map had been hidden",
    "we recorded three hours of audio for a ten minute video",
]

ESPEAK_VOICES = ["en-us", "en-gb"]
PIPER_VOICES = {
    "en_US-ljspeech-medium": "en/en_US/ljspeech/medium/en_US-ljspeech-medium",
    "en_US-john-medium": "en/en_US/john/medium/en_US-john-medium",
    "en_GB-cori-high": "en/en_GB/cori/high/en_GB-cori-high",
}
PIPER_REPO = "rhasspy/piper-voices"


def to_16k_mono(src, dst):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-ac", "1", "-ar", "16000",
                    "-c:a", "pcm_s16le", dst], check=True)


def espeak(text, voice, dst):
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", raw.name, text], check=True)
        to_16k_mono(raw.name, dst)


def piper_voice(name):
    from huggingface_hub import hf_hub_download
    from piper import PiperVoice
    base = PIPER_VOICES[name]
    model = hf_hub_download(PIPER_REPO, base + ".onnx")
    hf_hub_download(PIPER_REPO, base + ".onnx.json")
    return PiperVoice.load(model)


def piper(voice, text, dst):
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        with wave.open(raw.name, "wb") as out:
            voice.synthesize_wav(text, out)
        to_16k_mono(raw.name, dst)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--no-piper", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    items = []
    for voice in ESPEAK_VOICES:
        for n, text in enumerate(SENTENCES):
            path = os.path.join(args.out, f"espeak_{voice}_{n:02d}.wav")
            espeak(text, voice, path)
            items.append({"file": path, "text": text, "voice": "espeak-ng " + voice})
    if not args.no_piper:
        for name in PIPER_VOICES:
            try:
                voice = piper_voice(name)
            except Exception as error:  # a voice the hub does not serve is left out, and said so
                print(f"piper voice {name} unavailable: {error}", file=sys.stderr)
                continue
            for n, text in enumerate(SENTENCES):
                path = os.path.join(args.out, f"piper_{name}_{n:02d}.wav")
                piper(voice, text, path)
                items.append({"file": path, "text": text, "voice": "piper " + name})
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as fh:
        json.dump(items, fh, indent=1)
    print(f"{len(items)} utterances in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
