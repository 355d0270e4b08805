#!/usr/bin/env python3
"""Checks and repairs the store of the demo's private s3rver.

  demo-s3rver-store.py check|repair DIR

s3rver writes an object in place, then its MD5 and then its record
(NAME._S3rver_metadata.json), and answers the request only after that. An
upload cut short leaves an object without a record, or with a partial one;
a record it cannot read fails every listing of the destination.

"check" prints the first object whose record cannot be read, or that has no
record, and exits 1 (0 when there is none): a stray record does no harm. "repair", for the demo that
stopped the server itself once the backup had ended, removes every object
that was never answered: one without a readable record, with its MD5 and
record, and records and MD5s of no object."""
import json
import os
import sys

OBJECT = "._S3rver_object"
RECORD = "._S3rver_metadata.json"
MD5 = "._S3rver_object.md5"


def readable(path):
    try:
        with open(path, "rb") as f:
            return isinstance(json.loads(f.read()), dict)
    except (OSError, ValueError):
        return False


def unanswered(root):
    """Objects whose record cannot be read, then records and MD5s of no object."""
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.endswith(OBJECT):
                if not readable(path[: -len(OBJECT)] + RECORD):
                    yield path
            elif name.endswith(RECORD) or name.endswith(MD5):
                stem = path[: -len(RECORD)] if name.endswith(RECORD) else path[: -len(MD5)]
                if not os.path.exists(stem + OBJECT):
                    yield path


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "repair"):
        raise SystemExit(__doc__)
    command, root = sys.argv[1:]
    if command == "check":
        for path in unanswered(root):
            if path.endswith(OBJECT):
                print(path)
                sys.exit(1)
        return
    for path in list(unanswered(root)):
        stem = path[: -len(OBJECT)] if path.endswith(OBJECT) else None
        for victim in ([stem + OBJECT, stem + MD5, stem + RECORD] if stem else [path]):
            try:
                os.remove(victim)
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    main()
