#!/usr/bin/env python3
"""Keeps the demo's private S3 server's bucket between runs: moto_server holds
its objects in memory only, so scripts/demo saves the bucket into its state
folder after a run and loads it into the fresh server before the next one.

  demo-s3-mirror.py save|load SERVER_URL BUCKET DIR

The key id and secret come from the environment variables VOG_DEMO_S3_KEY_ID
and VOG_DEMO_S3_SECRET. "save" makes DIR an exact copy of the bucket (objects
whose size and MD5 already match are not fetched again; DIR.etags beside it
keeps what a save wrote, so that an unchanged copy is not read again); "load" creates the
bucket when missing and uploads every file of DIR."""
import hashlib
import json
import os
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import BotoCoreError, ClientError


def client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        aws_access_key_id=os.environ["VOG_DEMO_S3_KEY_ID"],
                        aws_secret_access_key=os.environ["VOG_DEMO_S3_SECRET"],
                        config=Config(s3={"addressing_style": "path"}))


def local_path(root, key):
    parts = key.split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise SystemExit(f"demo-s3-mirror: refusing object key {key!r}")
    return os.path.join(root, *parts)


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def saved_copies(root):
    """What the last whole save wrote (DIR.etags beside DIR): key -> [size,
    ETag, the file's mtime in ns]. A copy whose file is still the one it
    wrote is not read again to learn its MD5: reading every saved object at
    every save made a demo killed outright outlive its prompt by seconds."""
    try:
        with open(root.rstrip("/") + ".etags", encoding="utf-8") as f:
            known = json.load(f)
        return known if isinstance(known, dict) else {}
    except (OSError, ValueError):
        return {}


def save(s3, bucket, root):
    wanted = set()
    known = saved_copies(root)
    copies = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for obj in page.get("Contents", []):
            path = local_path(root, obj["Key"])
            wanted.add(path)
            etag = obj["ETag"].strip('"')
            try:
                held = os.stat(path)
            except FileNotFoundError:
                held = None
            if held is not None and held.st_size == obj["Size"] and (
                    known.get(obj["Key"]) == [obj["Size"], etag, held.st_mtime_ns] or md5_of(path) == etag):
                copies[obj["Key"]] = [obj["Size"], etag, held.st_mtime_ns]
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            s3.download_file(bucket, obj["Key"], path + ".part")
            os.replace(path + ".part", path)
            copies[obj["Key"]] = [obj["Size"], etag, os.stat(path).st_mtime_ns]
    for dirpath, _, files in os.walk(root, topdown=False):
        for name in files:
            path = os.path.join(dirpath, name)
            if path not in wanted:
                os.remove(path)
        if dirpath != root and not os.listdir(dirpath):
            os.rmdir(dirpath)
    with open(root.rstrip("/") + ".etags.part", "w", encoding="utf-8") as f:
        json.dump(copies, f)
    os.replace(root.rstrip("/") + ".etags.part", root.rstrip("/") + ".etags")


def load(s3, bucket, root):
    try:
        s3.head_bucket(Bucket=bucket)
    except Exception:
        s3.create_bucket(Bucket=bucket)
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            key = os.path.relpath(path, root).replace(os.sep, "/")
            s3.upload_file(path, bucket, key)


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("save", "load"):
        raise SystemExit(__doc__)
    command, url, bucket, root = sys.argv[1:]
    os.makedirs(root, exist_ok=True)
    try:
        (save if command == "save" else load)(client(url), bucket, root)
    except (BotoCoreError, ClientError, OSError) as e:
        # The demo says what this means for its state; one line says why.
        raise SystemExit(f"demo-s3-mirror: could not {command} the bucket {bucket}: {' '.join(str(e).split())}")


if __name__ == "__main__":
    main()
