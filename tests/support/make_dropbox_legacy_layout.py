#!/usr/bin/env python3
"""Writes the objects folder of one computer as older versions of the system
left it at a Dropbox destination, straight into a Dropbox fake's storage
folder: objects named by the SHA-1 of their bytes, some flat
("objects/<40>"), some in the older two-level layout ("objects/<2>/<2>/<36>"),
some already current ("objects/<2>/<38>"), plus a stray file of 39
characters. Prints a JSON manifest {"objects": {sha1: layout}} on standard
output. Standard library only.

  make_dropbox_legacy_layout.py --root DIR --prefix /vogbackups --computer UUID
      [--flat N] [--two-level N] [--current N] [--bad-item] [--marker TEXT]
"""
import argparse
import hashlib
import json
import os


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--computer", required=True)
    ap.add_argument("--flat", type=int, default=2)
    ap.add_argument("--two-level", type=int, default=5)
    ap.add_argument("--current", type=int, default=1)
    ap.add_argument("--bad-item", action="store_true",
                    help="also a 37-character name inside a two-level folder")
    ap.add_argument("--marker", help="text of objectsversion.json, when there is one")
    args = ap.parse_args()

    computer_dir = os.path.join(args.root, args.prefix.strip("/"), args.computer)
    objects = os.path.join(computer_dir, "objects")
    os.makedirs(objects, exist_ok=True)
    manifest = {}
    counter = 0

    def blob():
        nonlocal counter
        counter += 1
        data = ("object %d of %s\n" % (counter, args.computer)).encode() * (counter % 7 + 1)
        return hashlib.sha1(data).hexdigest(), data

    def put(relative, data):
        path = os.path.join(objects, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    for _ in range(args.flat):
        sha1, data = blob()
        put(sha1, data)
        manifest[sha1] = "flat"
    for _ in range(args.two_level):
        sha1, data = blob()
        put(os.path.join(sha1[:2], sha1[2:4], sha1[4:]), data)
        manifest[sha1] = "two-level"
    for _ in range(args.current):
        sha1, data = blob()
        put(os.path.join(sha1[:2], sha1[2:]), data)
        manifest[sha1] = "current"
    put("x" * 39, b"stray\n")
    if args.bad_item:
        put(os.path.join("ff", "ee", "y" * 37), b"bad\n")
    if args.marker is not None:
        with open(os.path.join(computer_dir, "objectsversion.json"), "w") as f:
            f.write(args.marker)
    print(json.dumps({"objects": manifest}))


if __name__ == "__main__":
    main()
