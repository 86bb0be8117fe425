#!/usr/bin/env bash
# Reads the cut lists of an analysis with OpenTimelineIO itself (its .otio reader and the FCPXML
# and CMX 3600 adapters of opentimelineio-plugins) and checks that every clip's source range is the
# kept range the answer names, within one frame. The lists come from the cut-list end-to-end test:
# a talk with silence, retake, filler and bleep cuts, once at 29.97 fps with drop-frame timecode
# from 01:00:00;00 ("ntsc") and once at the default 25 fps from 00:00:00:00 ("pal"). The FCPXML
# adapter counts frames at a whole-number rate (29 for 29.97, truncating), so it is held to one
# frame at 25 fps; at 29.97 the end-to-end test itself checks the FCPXML's exact rational times.
# Needs a built tree and PyPI (through the machine's cache); not part of `make test`.
# Usage: scripts/check_cut_lists.sh [build-dir]   (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
VENV="$ROOT/.venv-otio"
OUT="$BUILD/cut_list_check"

if ! "$VENV/bin/python" -c "import otio_fcpx_xml_adapter" 2>/dev/null; then
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install --quiet opentimelineio==0.18.1 opentimelineio-plugins==0.18.1 otio-fcpx-xml-adapter==1.0.0
fi

rm -rf "$OUT"
SONOTRIM_CUT_LIST_KEEP_DIR="$OUT" "$BUILD/test_e2e" \
  --gtest_filter='CutLists.EveryCutKindGivesOneClipPerKeptRangeInAllThreeFormats' >/dev/null

"$VENV/bin/python" - "$OUT" <<'PY'
import json, sys
from pathlib import Path

import opentimelineio as otio

root = Path(sys.argv[1])

def check(label, timeline, kept, rate):
    # An EDL's AA events are read as two audio tracks with the same clips: each is checked.
    # The FCPXML adapter answers a collection (its library) that holds the project's timeline.
    tracks = list(timeline.tracks) if isinstance(timeline, otio.schema.Timeline) else []
    if len(tracks) > 1:
        return [check_clips(f"{label} {t.name}", list(t.find_clips()), kept, rate) for t in tracks][0]
    return check_clips(label, list(timeline.find_clips()), kept, rate)

def check_clips(label, clips, kept, rate):
    frame = 1.0 / rate
    assert len(clips) == len(kept), f"{label}: {len(clips)} clips for {len(kept)} kept ranges"
    worst = 0.0
    for clip, (start, end) in zip(clips, kept):
        r = clip.source_range
        s = r.start_time.to_seconds()
        e = s + r.duration.to_seconds()
        worst = max(worst, abs(s - start), abs(e - end))
        assert abs(s - start) <= frame + 1e-9 and abs(e - end) <= frame + 1e-9, f"{label}: {s:.4f}-{e:.4f} vs {start:.4f}-{end:.4f}"
    print(f"{label}: {len(clips)} clips, largest difference {worst * rate:.3f} frames")
    return clips

for name in ("ntsc", "pal"):
    out = root / name
    expected = json.loads((out / "expected.json").read_text())
    rate, drop, kept = expected["fps"], expected["dropFrame"], expected["keptMixdownRanges"]
    assert len(kept) >= 3, kept
    tl = otio.adapters.read_from_file(str(out / "talk.otio"))
    clips = check(f"{name} otio", tl, kept, rate)
    reasons = sorted({k for c in clips for k in ((c.metadata.get("sonotrim") or {}).get("cutBefore") or {}).get("reasons", [])})
    assert {"silence", "retake", "filler"} <= set(reasons), reasons
    markers = [m.name for t in tl.tracks for m in t.markers]
    assert "bleep" in markers, markers
    start_tc = otio.opentime.to_timecode(tl.global_start_time, rate, drop_frame=drop)
    assert start_tc == ("01:00:00;00" if drop else "00:00:00:00"), start_tc
    print(f"{name} otio: cut reasons {reasons}, markers {markers}, starts at {start_tc}")
    check(f"{name} edl", otio.adapters.read_from_file(str(out / "talk.edl"), adapter_name="cmx_3600", rate=rate), kept, rate)
    if not drop:
        check(f"{name} fcpxml", otio.adapters.read_from_file(str(out / "talk.fcpxml"), adapter_name="fcpx_xml"), kept, rate)
print(f"check_cut_lists: OpenTimelineIO {otio.__version__} reads the lists; every clip is its kept range within one frame")
PY
