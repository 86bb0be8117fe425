#!/usr/bin/env python3
"""Checks with the hub's own Python client that a model cache written by SonoTrim is a valid hub cache.

Usage: check_hub_cache.py CACHE_DIR REPO_ID [REVISION]

For every file of the snapshot (refs/main unless REVISION is given) `try_to_load_from_cache` must return
the file's path, and `scan_cache_dir` must list the repository with that revision and report no warnings.
Prints one line per check and exits non-zero on the first failure.
"""
import sys
import warnings
from pathlib import Path

from huggingface_hub import scan_cache_dir, try_to_load_from_cache


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cache = Path(sys.argv[1]).resolve()
    repo_id = sys.argv[2]
    repo_dir = cache / ("models--" + repo_id.replace("/", "--"))
    revision = sys.argv[3] if len(sys.argv) == 4 else (repo_dir / "refs" / "main").read_text().strip()
    snapshot = repo_dir / "snapshots" / revision
    files = sorted(p.relative_to(snapshot).as_posix() for p in snapshot.rglob("*") if p.is_file())
    if not files:
        print(f"FAIL no files in {snapshot}")
        return 1
    for name in files:
        found = try_to_load_from_cache(repo_id, name, cache_dir=cache, revision=revision)
        if not isinstance(found, str) or Path(found).resolve() != (snapshot / name).resolve():
            print(f"FAIL try_to_load_from_cache({repo_id!r}, {name!r}, revision={revision!r}) -> {found!r}")
            return 1
        print(f"ok   try_to_load_from_cache {name} -> {found}")
    if revision != "main" and (repo_dir / "refs" / "main").is_file():
        found = try_to_load_from_cache(repo_id, files[0], cache_dir=cache)
        if not isinstance(found, str):
            print(f"FAIL try_to_load_from_cache({repo_id!r}, {files[0]!r}) without a revision -> {found!r}")
            return 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        info = scan_cache_dir(cache)
    if info.warnings or caught:
        for warning in list(info.warnings) + [str(w.message) for w in caught]:
            print(f"FAIL scan_cache_dir warning: {warning}")
        return 1
    repos = [r for r in info.repos if r.repo_id == repo_id]
    if not repos or revision not in {rev.commit_hash for rev in repos[0].revisions}:
        print(f"FAIL scan_cache_dir does not list {repo_id} at {revision}")
        return 1
    revision_info = next(rev for rev in repos[0].revisions if rev.commit_hash == revision)
    print(f"ok   scan_cache_dir: {repo_id} at {revision}, {revision_info.nb_files} files, "
          f"{revision_info.size_on_disk} bytes, refs {sorted(revision_info.refs)}, no warnings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
