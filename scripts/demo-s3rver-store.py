#!/usr/bin/env python3
"""Checks and repairs the store of the demo's private s3rver.

  demo-s3rver-store.py check DIR
  demo-s3rver-store.py repair DIR [SINCE]

s3rver writes an object in place while it reads the request (keeping the
MD5 of what arrived), then writes that MD5 beside it (NAME._S3rver_object.md5)
and its record (NAME._S3rver_metadata.json), and answers; the last bytes of
the object may reach the disk after the answer. A server stopped in the
middle leaves an object without a record, or with a partial one (a record it
cannot read fails every listing of the destination), or an object cut short
under a whole record and MD5: it lists the size on disk and the MD5 of what
arrived, and serves the bytes on disk.

"check" prints the first object whose record cannot be read or that has no
record, or whose bytes are not those the MD5 beside it names (or that has no
MD5 beside it), with the reason, and exits 1 (0 when there is none): a stray
record does no harm. "repair", for the demo that stopped the server itself,
removes every object that was never answered (one without a readable record,
with its MD5 and record), records and MD5s of no object, and every stored
object or pack (with its index) whose bytes are not those its MD5 names; it
prints the path of each answered object it removed, whose backup may count on
it and whose caches then list it as stored. With SINCE (a file made when
the server started, after the check of the run), "repair" reads again only
the bytes of objects written since: a whole read of every object at every
stop made a demo killed outright outlive its prompt by seconds."""
import hashlib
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


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def broken(path):
    """Why the answered object is not what the server answered for, or None."""
    try:
        with open(path[: -len(OBJECT)] + MD5, "rb") as f:
            kept = f.read().decode("ascii", "replace").strip().strip('"').lower()
    except FileNotFoundError:
        return "has no MD5 beside it"
    except OSError as e:
        return "has an MD5 beside it that cannot be read (%s)" % e.strerror
    try:
        held = md5_of(path)
    except OSError as e:
        return "cannot be read (%s)" % e.strerror
    if held != kept:
        return "holds %d bytes whose MD5 is %s, not the %s kept beside it" % (os.path.getsize(path), held, kept)
    return None


def older_than(stem, since):
    """Whether the object, its MD5 and its record were all written before the
    time since (None: never)."""
    if since is None:
        return False
    try:
        return all(os.stat(stem + end).st_mtime_ns < since for end in (OBJECT, MD5, RECORD))
    except OSError:
        return False


def damaged(root, since=None):
    """(path, reason) of each object that was never answered or that its
    server broke since, then (path, None) of records and MD5s of no object.
    An object written before since is not read again: the check when the
    run began read it whole."""
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if name.endswith(OBJECT):
                if not readable(path[: -len(OBJECT)] + RECORD):
                    yield path, "has no readable record"
                elif not older_than(path[: -len(OBJECT)], since):
                    why = broken(path)
                    if why:
                        yield path, why
            elif name.endswith(RECORD) or name.endswith(MD5):
                stem = path[: -len(RECORD)] if name.endswith(RECORD) else path[: -len(MD5)]
                if not os.path.exists(stem + OBJECT):
                    yield path, None


def remove(paths):
    for victim in paths:
        try:
            os.remove(victim)
        except FileNotFoundError:
            pass


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("check", "repair") or \
            (len(sys.argv) == 4 and sys.argv[1] != "repair"):
        raise SystemExit(__doc__)
    command, root = sys.argv[1:3]
    since = os.stat(sys.argv[3]).st_mtime_ns if len(sys.argv) == 4 else None
    if command == "check":
        for path, why in damaged(root):
            if why:
                print("%s %s" % (path, why))
                sys.exit(1)
        return
    for path, why in list(damaged(root, since)):
        if not why:
            remove([path])
            continue
        stem = path[: -len(OBJECT)]
        if why != "has no readable record":
            # Only what the object lists and the pack listings track is removed;
            # a broken head or record is left for the next run's check.
            if "/objects/" not in stem and "/packsets/" not in stem:
                continue
            print(path)
            if stem.endswith(".pack"):
                index = stem[: -len(".pack")] + ".index"
                remove([index + OBJECT, index + MD5, index + RECORD])
        remove([stem + OBJECT, stem + MD5, stem + RECORD])


if __name__ == "__main__":
    main()
