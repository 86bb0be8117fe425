#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from the repository's own
fixtures and a few hand-made inputs. Run from anywhere; the corpora are committed."""
import json
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def read(*parts):
    with open(os.path.join(ROOT, *parts), "rb") as f:
        return f.read()


def wav(channels=1, rate=16000, bits=16, frames=8, extensible=False, extra_chunk=False, data_size=None):
    width = (bits + 7) // 8
    body = bytes((i * 37) & 0xFF for i in range(frames * channels * width))
    if extensible:
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, (rate * channels * width) & 0xFFFFFFFF, channels * width, bits,
                          22, bits, 0)
        fmt += bytes([0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
    else:
        fmt = struct.pack("<HHIIHH", 1, channels, rate, (rate * channels * width) & 0xFFFFFFFF, channels * width, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if extra_chunk:
        chunks += b"LIST" + struct.pack("<I", 5) + b"abcde\x00"
    size = len(body) if data_size is None else data_size
    chunks += b"data" + struct.pack("<I", size) + body
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def main():
    payloads = {
        "defaults.json": {},
        "options.json": {"options": {"thresholdDb": "-35", "minSilenceMs": 400, "removeRetakes": "On ",
                                     "retakeOnnxProviders": "CPUExecutionProvider,", "timebase": {"fps": 25}}},
        "transport.json": {"runtimeTransport": {"mode": "file", "outputJsonPath": "/nonexistent/r.json",
                                                "reportProfile": "full", "reportSampleLimit": "7"},
                           "analysisRange": {"startSeconds": 3.5, "durationSeconds": 0}},
        "mixdown.json": {"mixdown": {"path": "mix.wav", "analysisRange": {"startSeconds": 1}},
                         "options": {"profile": "fast"}},
    }
    for name, value in payloads.items():
        put("payload", name, json.dumps(value, ensure_ascii=False))
    put("payload", "truncated.json", '{"options":{"minSilenceMs":2000},"runtimeTransport":{"mode":"file"}')
    put("payload", "overflow.json", '{"options":{"minSilenceMs":1e400}}')
    put("payload", "deep.json", '{"options":{"deep":' + "[" * 600 + "]" * 600 + "}}")

    put("wav", "mono16.wav", wav())
    put("wav", "stereo24.wav", wav(channels=2, bits=24, rate=44100))
    put("wav", "extensible.wav", wav(extensible=True, extra_chunk=True))
    put("wav", "huge_rate.wav", wav(rate=0xFFFFFFF0))
    put("wav", "long_data.wav", wav(data_size=0xFFFFFFFF))

    logs = os.path.join(ROOT, "tests", "fixtures", "ffmpeg_logs")
    for name in sorted(os.listdir(logs)):
        if name.endswith(".log"):
            put("ffmpeg_log", name, read("tests", "fixtures", "ffmpeg_logs", name))
    put("ffmpeg_log", "out_of_range.log", "Duration: 00:00:02.00, start\nsilence_start: 1e400\nsilence_end: 1e-400\n")

    fixture = os.path.join("tests", "fixtures", "embed")
    put("tokenizer", "text_ru", b"\x00" + "Привет, мир! Это тест 123 hello  world\t\n".encode())
    put("tokenizer", "tokenizer_json", b"\x01" + read(fixture, "tiny_roberta_cls_f32", "tokenizer.json"))
    put("tokenizer", "vocab_merges", b"\x02" + read(fixture, "tiny_bert_mean_bf16", "vocab.json") + b"\x00" +
        read(fixture, "tiny_bert_mean_bf16", "merges.txt"))

    header = json.dumps({"__metadata__": {"format": "pt"},
                         "a": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]},
                         "b": {"dtype": "F16", "shape": [2], "data_offsets": [16, 20]},
                         "c": {"dtype": "BF16", "shape": [1, 2], "data_offsets": [20, 24]}}).encode()
    put("safetensors", "three.safetensors", struct.pack("<Q", len(header)) + header + bytes(range(24)))
    overflow = json.dumps({"w": {"dtype": "F32", "shape": [1152921504606846980, 4], "data_offsets": [0, 16]}}).encode()
    put("safetensors", "shape_overflow.safetensors", struct.pack("<Q", len(overflow)) + overflow + bytes(16))

    meta = json.dumps({"sha": "0123456789abcdef0123456789abcdef01234567",
                       "siblings": [{"rfilename": "model.onnx", "size": 12}, {"rfilename": "vocab.txt"}]})
    put("hub", "metadata", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
        % (len(meta), meta))
    put("hub", "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    put("hub", "not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
    put("hub", "short_body", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc")

    put("dictionary", "profanity_dict.json", read("data", "profanity_dict.json"))
    put("dictionary", "filler_dict.json", read("data", "filler_dict.json"))
    put("dictionary", "odd_values.json", '{"roots": [1, null, "", "  блин "], "exact": "x", "sounds": [["э"]]}')


if __name__ == "__main__":
    main()
