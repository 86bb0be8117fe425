"""Prints the real-model checks as tables from the JSON files that run.sh left in WORK_DIR.

Usage: summary.py WORK_DIR
"""
import json
import os
import sys


def load(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)] if rows else [len(h) for h in header]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))


def main():
    work = sys.argv[1]
    fetched = load(os.path.join(work, "fetch.json")) or []
    table("Hub answers", ["model", "status", "answer"],
          [[e["model"], e["status"], e.get("revision") if e["served"] else e.get("reason", "")] for e in fetched])

    reference, prompts, speed = [], [], []
    for entry in fetched:
        if not entry["served"]:
            continue
        model = entry["model"]
        slug = model.replace("/", "--")
        failure = os.path.join(work, f"load_{slug}.txt")
        if os.path.exists(failure) and os.path.getsize(failure) > 0:
            with open(failure, encoding="utf-8") as f:
                reason = f.read().strip().splitlines()[-1]
            reference.append([model, "not loaded", "-", reason])
            continue
        r = load(os.path.join(work, f"reference_{slug}.json"))
        if r:
            reference.append([model, f"{r['idsIdentical']}/{r['texts']}", f"{r['minCosine']:.12f}",
                              f"max length {r['sonotrimMaxLength']} (reference {r['maxSeqLength']})"])
        p = load(os.path.join(work, f"prompts_{slug}.json"))
        if p:
            for label, search, topics in (("none", p["searchPlain"], p["topicsPlain"]),
                                          ("prefixed", p["searchPrompted"], p["topicsPrompted"])):
                prompts.append([model, label, f"{search['recallAt1']:.3f}", f"{search['recallAt5']:.3f}",
                                f"{topics['topicsFound']}/{topics['topicsTrue']}",
                                f"{topics['boundaryErrorSeconds']:.1f}"])
        s = load(os.path.join(work, f"speed_{slug}.json"))
        for row in s or []:
            speed.append([model, row["threads"], row["tokens"], f"{row['sonotrimTokensPerSecond']:.0f}",
                          f"{row['torchTokensPerSecond']:.0f}", f"{row['onnxTokensPerSecond']:.0f}",
                          f"{row['vsTorch']:.2f}x", f"{row['vsOnnx']:.2f}x", f"{row['loadSeconds']:.2f}",
                          f"{row['weightsMb']:.0f}", f"{row['peakRssMb']:.0f}",
                          f"{row['peakRssMb'] / row['weightsMb']:.2f}x"])

    table("Reference (sentence-transformers, torch CPU)", ["model", "ids identical", "min cosine", "note"], reference)
    table("Task prefixes (40 Russian queries among 200 sentences; a 10-topic transcript)",
          ["model", "prefixes", "recall@1", "recall@5", "topics found", "boundary error s"], prompts)
    table("Speed and memory (same texts; batches of 32)",
          ["model", "threads", "tokens", "sonotrim tok/s", "torch tok/s", "onnxruntime tok/s", "vs torch",
           "vs onnxruntime", "load s", "weights MB", "peak RSS MB", "RSS/weights"], speed)


if __name__ == "__main__":
    main()
