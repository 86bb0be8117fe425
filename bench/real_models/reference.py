"""Holds SonoTrim's embedding runner against sentence-transformers on the same texts.

Usage: reference.py MODEL MODEL_DIR TOOL OUT_JSON

Runs `TOOL embed MODEL_DIR texts.json sonotrim.json`, embeds the same texts with the reference
(batches of 32, as SonoTrim runs them) and writes, per model, the number of texts whose token ids
are identical, the lowest cosine between the two vectors and the texts that differ.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from sentence_transformers import SentenceTransformer

from texts import all_texts


def main():
    name, model_dir, tool, out_path = sys.argv[1:5]
    texts = all_texts()
    with tempfile.TemporaryDirectory() as work:
        texts_path = os.path.join(work, "texts.json")
        ours_path = os.path.join(work, "sonotrim.json")
        with open(texts_path, "w", encoding="utf-8") as f:
            json.dump(texts, f, ensure_ascii=False)
        subprocess.run([tool, "embed", model_dir, texts_path, ours_path], check=True)
        with open(ours_path, encoding="utf-8") as f:
            ours = json.load(f)

    model = SentenceTransformer(model_dir, device="cpu")
    reference = model.encode(texts, batch_size=32, convert_to_numpy=True, show_progress_bar=False)
    mismatched, cosines = [], []
    for i, text in enumerate(texts):
        ids = model.tokenize([text])["input_ids"][0].tolist()
        mine = ours["items"][i]
        if ids != mine["ids"]:
            mismatched.append({"text": text, "reference": ids, "sonotrim": mine["ids"]})
        a = np.asarray(mine["vector"], dtype=np.float64)
        b = reference[i].astype(np.float64)
        cosines.append(float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b))))
    worst = int(np.argmin(cosines))
    result = {
        "model": name,
        "texts": len(texts),
        "idsIdentical": len(texts) - len(mismatched),
        "minCosine": min(cosines),
        "minCosineText": texts[worst],
        "maxSeqLength": model.max_seq_length,
        "sonotrimMaxLength": ours["maxLength"],
        "mismatches": mismatched[:20],
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=2)
    print(f"reference {result['model']}: ids identical {result['idsIdentical']}/{len(texts)}, "
          f"min cosine {result['minCosine']:.7f}", file=sys.stderr)


if __name__ == "__main__":
    main()
