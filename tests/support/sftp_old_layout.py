#!/usr/bin/env python3
"""Makes, or checks, the standalone objects of one computer at an SFTP
destination as older versions of the system laid them out, straight on the
server's disk (the test server is on this machine).

  sftp_old_layout.py make OBJECTS_DIR COUNT   -> prints one "sha1 layout" line per object
  sftp_old_layout.py check OBJECTS_DIR        -> prints "sha1 size" for every object in
                                                 the current layout, one per line

"make" writes COUNT objects named by the SHA-1 of their bytes, alternating
between the flat layout (objects/<40>) and the two-level layout
(objects/<2>/<2>/<36>), plus one object already in the current layout
(objects/<2>/<38>) and a 39-character file that is no object.
"""
import hashlib
import os
import sys


def make(objects, count):
    os.makedirs(objects, exist_ok=True)
    for i in range(count + 1):
        data = ("object %d " % i).encode() * (i + 1)
        sha1 = hashlib.sha1(data).hexdigest()
        if i == count:
            layout, path = "current", os.path.join(objects, sha1[:2], sha1[2:])
        elif i % 2 == 0:
            layout, path = "flat", os.path.join(objects, sha1)
        else:
            layout, path = "two-level", os.path.join(objects, sha1[:2], sha1[2:4], sha1[4:])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        print(sha1, layout)
    with open(os.path.join(objects, "x" * 39), "wb") as f:
        f.write(b"not an object")


def check(objects):
    for first in sorted(os.listdir(objects)):
        folder = os.path.join(objects, first)
        if len(first) != 2 or not os.path.isdir(folder):
            continue
        for rest in sorted(os.listdir(folder)):
            path = os.path.join(folder, rest)
            if len(rest) != 38 or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            # Each object must still be named by the SHA-1 of its bytes.
            ok = hashlib.sha1(data).hexdigest() == first + rest
            print(first + rest, len(data) if ok else "CORRUPT")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    else:
        check(sys.argv[2])
