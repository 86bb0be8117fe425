"""Marker search and topic boundaries with and without task prefixes, on SonoTrim's own vectors.

Usage: prompts.py MODEL_DIR TOOL OUT_JSON

Search: each of the forty Russian queries against the two hundred sentences of the labelled set,
ranked by cosine as the marker search ranks them; recall@1 and recall@5. Topics: the sentences read
in order as a transcript (six seconds each, so that a topic lasts two minutes) through the topic colour map's detection; the boundary
error is the mean distance in seconds from each true topic start to the nearest detected one, with
the number of topics found (ten are there).

Prefixes: the model's own prompts (config_sentence_transformers.json) when it defines them, else
the default model's ("search_query: ", "search_document: ", "clustering: ").
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from labelled_ru import QUERIES, TOPICS

SECONDS_PER_SENTENCE = 6.0
DEFAULT_PROMPTS = {"search_query": "search_query: ", "search_document": "search_document: ",
                   "clustering": "clustering: "}


def prompts_of(model_dir):
    path = os.path.join(model_dir, "config_sentence_transformers.json")
    own = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            own = json.load(f).get("prompts") or {}
    if all(k in own for k in DEFAULT_PROMPTS):
        return {k: own[k] for k in DEFAULT_PROMPTS}, "model"
    return dict(DEFAULT_PROMPTS), "default model's"


def embed(tool, model_dir, texts, work):
    texts_path, out_path = os.path.join(work, "t.json"), os.path.join(work, "o.json")
    with open(texts_path, "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    subprocess.run([tool, "embed", model_dir, texts_path, out_path], check=True)
    with open(out_path, encoding="utf-8") as f:
        return np.asarray([item["vector"] for item in json.load(f)["items"]], dtype=np.float64)


def search(tool, model_dir, query_prefix, document_prefix, work):
    sentences = [s for _, group in TOPICS for s in group]
    offsets = np.cumsum([0] + [len(group) for _, group in TOPICS])
    docs = embed(tool, model_dir, [document_prefix + s for s in sentences], work)
    queries = embed(tool, model_dir, [query_prefix + q for q, _, _ in QUERIES], work)
    hits1 = hits5 = 0
    for row, (_, topic, index) in zip(queries, QUERIES):
        ranking = np.argsort(-(docs @ row), kind="stable")
        right = offsets[topic] + index
        hits1 += int(ranking[0] == right)
        hits5 += int(right in ranking[:5])
    return {"recallAt1": hits1 / len(QUERIES), "recallAt5": hits5 / len(QUERIES)}


def topics(tool, model_dir, prefix, work):
    segments, starts, t = [], [], 0.0
    for _, group in TOPICS:
        starts.append(t)
        for sentence in group:
            segments.append({"start": t, "end": t + SECONDS_PER_SENTENCE, "text": sentence})
            t += SECONDS_PER_SENTENCE
    segments_path, out_path = os.path.join(work, "s.json"), os.path.join(work, "topics.json")
    with open(segments_path, "w", encoding="utf-8") as f:
        json.dump(segments, f, ensure_ascii=False)
    subprocess.run([tool, "topics", model_dir, segments_path, prefix, out_path], check=True)
    with open(out_path, encoding="utf-8") as f:
        found = [topic["startSeconds"] for topic in json.load(f)["topics"]]
    truth = starts[1:]
    detected = [s for s in found if s > 0.0] or [0.0]
    error = float(np.mean([min(abs(b - d) for d in detected) for b in truth]))
    return {"topicsFound": len(found), "topicsTrue": len(TOPICS), "boundaryErrorSeconds": error}


def main():
    model_dir, tool, out_path = sys.argv[1:4]
    prompts, source = prompts_of(model_dir)
    with tempfile.TemporaryDirectory() as work:
        result = {
            "promptSource": source,
            "prompts": prompts,
            "searchPlain": search(tool, model_dir, "", "", work),
            "searchPrompted": search(tool, model_dir, prompts["search_query"], prompts["search_document"], work),
            "topicsPlain": topics(tool, model_dir, "", work),
            "topicsPrompted": topics(tool, model_dir, prompts["clustering"], work),
        }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=2)
    print(f"prompts {os.path.basename(model_dir)}: {json.dumps(result, ensure_ascii=False)}", file=sys.stderr)


if __name__ == "__main__":
    main()
