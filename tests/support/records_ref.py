#!/usr/bin/env python3
"""Independent reference writer and reader of the repository's binary records.

Written from the records' field lists with nothing but struct and hashlib, so
that the C++ readers and writers can be checked against a second, unrelated
implementation. Records are described as JSON (one object per record):

  python3 records_ref.py write tree|commit VERSION IN.json OUT.bin
  python3 records_ref.py write pack IN.json OUT.pack
  python3 records_ref.py write index PACK OUT.index   (index with trailer, real offsets)
  python3 records_ref.py read tree|commit|pack|index FILE   -> JSON on stdout

Keys are {"sha1", "stretch", "storageType", "archiveId", "archiveSize",
"archiveUploadedDate", "compressed"} or null; byte values are hex text; dates
are milliseconds since 1970.
"""
import hashlib
import json
import struct
import sys

# ---------------------------------------------------------------- encodings


# Texts that hold arbitrary bytes (tree child names, failed-file paths, the
# commit location) are stored as valid UTF-8: a byte outside a valid UTF-8
# sequence, and each byte of a code point in U+F780..U+F7FF, becomes the
# code point U+F700 + byte. In JSON such a value is its text when the bytes
# are UTF-8 that needs no escape, else "hex:" and the bytes in hex.
ESCAPES = range(0xF780, 0xF800)


def bytetext_encode(raw):
    out = []
    i = 0
    while i < len(raw):
        for n in (1, 2, 3, 4):
            try:
                ch = raw[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                break
        else:
            ch = None
            n = 1
        if ch is None or ord(ch) in ESCAPES:
            out.extend(chr(0xF700 + b) for b in raw[i:i + n])
        else:
            out.append(ch)
        i += n
    return "".join(out)


def bytetext_decode(text):
    return b"".join(bytes([ord(ch) - 0xF700]) if ord(ch) in ESCAPES else ch.encode("utf-8") for ch in text)


def raw_of(value):
    """The bytes that a JSON value names."""
    if value.startswith("hex:"):
        return bytes.fromhex(value[4:])
    return value.encode("utf-8")


def json_of(raw):
    try:
        text = raw.decode("utf-8")
        if bytetext_encode(raw) == text:
            return text
    except UnicodeDecodeError:
        pass
    return "hex:" + raw.hex()


def write_bytetext(w, value):
    w.string(None if value is None else bytetext_encode(raw_of(value)))


def read_bytetext(r):
    text = r.string()  # strict: the stored form must be valid UTF-8
    return None if text is None else json_of(bytetext_decode(text))



class Writer:
    def __init__(self):
        self.b = bytearray()

    def bool(self, v):
        self.b += b"\x01" if v else b"\x00"

    def u32(self, v):
        self.b += struct.pack(">I", v & 0xFFFFFFFF)

    def i32(self, v):
        self.b += struct.pack(">i", v)

    def u64(self, v):
        self.b += struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)

    def i64(self, v):
        self.b += struct.pack(">q", v)

    def string(self, s):
        if s is None:
            self.b += b"\x00"
            return
        raw = s.encode("utf-8")
        self.b += b"\x01" + struct.pack(">Q", len(raw)) + raw

    def data(self, d):
        d = d or b""
        self.b += struct.pack(">Q", len(d)) + d

    def date(self, ms):
        if ms is None:
            self.b += b"\x00"
        else:
            self.b += b"\x01" + struct.pack(">q", ms)

    def raw(self, d):
        self.b += d


class Reader:
    def __init__(self, data):
        self.d = bytes(data)
        self.p = 0

    def take(self, n):
        if n < 0 or self.p + n > len(self.d):
            raise ValueError("end of record at %d wanting %d" % (self.p, n))
        v = self.d[self.p:self.p + n]
        self.p += n
        return v

    def bool(self):
        return self.take(1)[0] != 0

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def i64(self):
        return struct.unpack(">q", self.take(8))[0]

    def string(self):
        if not self.bool():
            return None
        return self.take(self.u64()).decode("utf-8")

    def data(self):
        return self.take(self.u64())

    def date(self):
        return self.i64() if self.bool() else None

    def at_end(self):
        return self.p == len(self.d)


# ---------------------------------------------------------------- blob keys


def write_key(w, key, version):
    # No key: absent String, NO, 0, absent String, 0, absent Date.
    key = key or {"storageType": 0}
    w.string(key.get("sha1"))
    if version >= 14:
        w.bool(key.get("stretch", False))
    if version >= 17:
        w.u32(key.get("storageType", 1))
        w.string(key.get("archiveId"))
        w.u64(key.get("archiveSize", 0))
        w.date(key.get("archiveUploadedDate"))


def read_key(r, version, compressed):
    sha1 = r.string()
    stretch = r.bool() if version >= 14 else False
    storage, archive_id, archive_size, uploaded = 1, None, 0, None
    if version >= 17:
        storage = r.u32()
        archive_id = r.string()
        archive_size = r.u64()
        uploaded = r.date()
    if sha1 is None:
        return None
    return {"sha1": sha1.lower(), "stretch": stretch, "storageType": storage, "archiveId": archive_id,
            "archiveSize": archive_size, "archiveUploadedDate": uploaded, "compressed": compressed}


# ---------------------------------------------------------------- nodes

NODE_I32_A = ["uid", "gid", "mode"]
NODE_I64_A = ["mtime_sec", "mtime_nsec", "flags"]
NODE_I32_B = ["finderFlags", "extendedFinderFlags"]


def compressed_of(key):
    return bool(key and key.get("compressed"))


def write_node(w, n, version):
    keys = n.get("dataBlobKeys", [])
    w.bool(n.get("isTree", False))
    if version >= 18:
        w.bool(n.get("treeContainsMissingItems", False))
    if version >= 12:
        w.bool(compressed_of(keys[0]) if keys else False)
        w.bool(compressed_of(n.get("xattrsBlobKey")))
        w.bool(compressed_of(n.get("aclBlobKey")))
    w.i32(len(keys))
    for k in keys:
        write_key(w, k, version)
    w.u64(n.get("uncompressedDataSize", 0))
    if version <= 17:
        # Two keys older versions carried; readers discard them.
        write_key(w, {"sha1": "ab" * 20, "stretch": True}, version)
        write_key(w, None, version)
    write_key(w, n.get("xattrsBlobKey"), version)
    w.u64(n.get("xattrsSize", 0))
    write_key(w, n.get("aclBlobKey"), version)
    for f in NODE_I32_A:
        w.i32(n.get(f, 0))
    for f in NODE_I64_A:
        w.i64(n.get(f, 0))
    for f in NODE_I32_B:
        w.i32(n.get(f, 0))
    w.string(n.get("finderFileType"))
    w.string(n.get("finderFileCreator"))
    w.bool(n.get("isFileExtensionHidden", False))
    w.i32(n.get("st_dev", 0))
    w.i32(n.get("st_ino", 0))
    w.u32(n.get("st_nlink", 0))
    w.i32(n.get("st_rdev", 0))
    for f in ["ctime_sec", "ctime_nsec", "createTime_sec", "createTime_nsec", "st_blocks"]:
        w.i64(n.get(f, 0))
    w.u32(n.get("st_blksize", 0))


def read_node(r, version):
    n = {"treeVersion": version}
    n["isTree"] = r.bool()
    n["treeContainsMissingItems"] = r.bool() if version >= 18 else False
    dc = xc = ac = False
    if version >= 12:
        dc, xc, ac = r.bool(), r.bool(), r.bool()
    count = r.i32()
    n["dataBlobKeys"] = [read_key(r, version, dc) for _ in range(max(count, 0))]
    n["uncompressedDataSize"] = r.u64()
    if version <= 17:
        read_key(r, version, False)
        read_key(r, version, False)
    n["xattrsBlobKey"] = read_key(r, version, xc)
    n["xattrsSize"] = r.u64()
    n["aclBlobKey"] = read_key(r, version, ac)
    for f in NODE_I32_A:
        n[f] = r.i32()
    for f in NODE_I64_A:
        n[f] = r.i64()
    for f in NODE_I32_B:
        n[f] = r.i32()
    n["finderFileType"] = r.string()
    n["finderFileCreator"] = r.string()
    n["isFileExtensionHidden"] = r.bool()
    n["st_dev"] = r.i32()
    n["st_ino"] = r.i32()
    n["st_nlink"] = r.u32()
    n["st_rdev"] = r.i32()
    for f in ["ctime_sec", "ctime_nsec", "createTime_sec", "createTime_nsec", "st_blocks"]:
        n[f] = r.i64()
    n["st_blksize"] = r.u32()
    return n


# ---------------------------------------------------------------- trees


def write_tree(t, version):
    w = Writer()
    w.raw(("TreeV%03d" % version).encode("ascii"))
    if version >= 12:
        w.bool(t.get("xattrsAreCompressed", False))
        w.bool(t.get("aclIsCompressed", False))
    write_key(w, t.get("xattrsBlobKey"), version)
    w.u64(t.get("xattrsSize", 0))
    write_key(w, t.get("aclBlobKey"), version)
    for f in ["uid", "gid", "mode"]:
        w.i32(t.get(f, 0))
    for f in ["mtime_sec", "mtime_nsec", "flags"]:
        w.i64(t.get(f, 0))
    for f in ["finderFlags", "extendedFinderFlags", "st_dev", "st_ino"]:
        w.i32(t.get(f, 0))
    w.u32(t.get("st_nlink", 0))
    w.i32(t.get("st_rdev", 0))
    for f in ["ctime_sec", "ctime_nsec", "st_blocks"]:
        w.i64(t.get(f, 0))
    w.u32(t.get("st_blksize", 0))
    if 11 <= version <= 16:
        w.u64(0x0123456789ABCDEF)  # a value older versions carried; discarded
    if version >= 15:
        w.i64(t.get("createTime_sec", 0))
        w.i64(t.get("createTime_nsec", 0))
    if version >= 18:
        missing = t.get("missingNodes", {})
        w.u32(len(missing))
        for name in sorted(missing, key=raw_of):
            write_bytetext(w, name)
            write_node(w, missing[name], version)
    nodes = t.get("nodes", {})
    w.u32(len(nodes))
    for name in sorted(nodes, key=raw_of):
        write_bytetext(w, name)
        write_node(w, nodes[name], version)
    return bytes(w.b)


def read_tree(data):
    r = Reader(data)
    header = r.take(8).decode("ascii")
    if not header.startswith("TreeV"):
        raise ValueError("invalid Tree header: " + header)
    version = int(header[5:])
    if version <= 9 or version == 13:
        raise ValueError("invalid Tree version %d" % version)
    t = {"treeVersion": version}
    xc = ac = False
    if version >= 12:
        xc, ac = r.bool(), r.bool()
    t["xattrsAreCompressed"] = xc
    t["aclIsCompressed"] = ac
    t["xattrsBlobKey"] = read_key(r, version, xc)
    t["xattrsSize"] = r.u64()
    t["aclBlobKey"] = read_key(r, version, ac)
    for f in ["uid", "gid", "mode"]:
        t[f] = r.i32()
    for f in ["mtime_sec", "mtime_nsec", "flags"]:
        t[f] = r.i64()
    for f in ["finderFlags", "extendedFinderFlags", "st_dev", "st_ino"]:
        t[f] = r.i32()
    t["st_nlink"] = r.u32()
    t["st_rdev"] = r.i32()
    for f in ["ctime_sec", "ctime_nsec", "st_blocks"]:
        t[f] = r.i64()
    t["st_blksize"] = r.u32()
    if 11 <= version <= 16:
        r.u64()
    t["createTime_sec"] = r.i64() if version >= 15 else 0
    t["createTime_nsec"] = r.i64() if version >= 15 else 0
    t["missingNodes"] = {}
    t["missingOrder"] = []
    if version >= 18:
        for _ in range(r.u32()):
            name = read_bytetext(r)
            t["missingNodes"][name] = read_node(r, version)
            t["missingOrder"].append(name)
    t["nodes"] = {}
    t["order"] = []
    for _ in range(r.u32()):
        name = read_bytetext(r)
        t["nodes"][name] = read_node(r, version)
        t["order"].append(name)
    if not r.at_end():
        raise ValueError("trailing bytes after tree")
    return t


# ---------------------------------------------------------------- commits


def write_commit(c, version):
    w = Writer()
    w.raw(("CommitV%03d" % version).encode("ascii"))
    w.string(c.get("author"))
    w.string(c.get("comment"))
    parents = c.get("parents", [])
    w.u64(len(parents))
    for p in parents:
        w.string(p["sha1"])
        if version >= 4:
            w.bool(p.get("stretch", False))
    tree = c["tree"]
    w.string(tree["sha1"])
    if version >= 4:
        w.bool(tree.get("stretch", False))
    if version >= 8:
        w.bool(tree.get("compressed", False))
    write_bytetext(w, c.get("location"))
    if version <= 7:
        w.string("merge-common-ancestor")  # text older versions carried
    if 4 <= version <= 7:
        w.bool(True)  # flag older versions carried
    w.date(c.get("creationDate"))
    if version >= 3:
        failed = c.get("failedFiles") or []
        w.u64(len(failed))
        for f in failed:
            write_bytetext(w, f["path"])
            w.string(f["errorMessage"])
    if version >= 8:
        w.bool(c.get("hasMissingNodes", False))
    if version >= 9:
        w.bool(c.get("isComplete", True))
    if version >= 5:
        xml = c.get("bucketXMLData")
        w.data(bytes.fromhex(xml) if xml is not None else b"")
    return bytes(w.b)


def read_commit(data):
    r = Reader(data)
    header = r.take(10).decode("ascii")
    if not header.startswith("CommitV"):
        raise ValueError("invalid header " + header)
    version = int(header[7:])
    if not 2 <= version <= 9:
        raise ValueError("invalid Commit version %d" % version)
    c = {"commitVersion": version, "author": r.string(), "comment": r.string()}
    parents = []
    for _ in range(r.u64()):
        sha1 = r.string()
        stretch = r.bool() if version >= 4 else False
        parents.append({"sha1": sha1, "stretch": stretch})
    c["parents"] = parents
    tree = {"sha1": r.string()}
    tree["stretch"] = r.bool() if version >= 4 else False
    tree["compressed"] = r.bool() if version >= 8 else False
    c["tree"] = tree
    c["location"] = read_bytetext(r)
    if version <= 7:
        r.string()
    if 4 <= version <= 7:
        r.bool()
    c["creationDate"] = r.date()
    failed = None
    if version >= 3:
        failed = []
        for _ in range(r.u64()):
            failed.append({"path": read_bytetext(r), "errorMessage": r.string()})
    c["failedFiles"] = failed
    c["hasMissingNodes"] = r.bool() if version >= 8 else False
    c["isComplete"] = r.bool() if version >= 9 else True
    c["bucketXMLData"] = r.data().hex() if version >= 5 else None
    if not r.at_end():
        raise ValueError("trailing bytes after commit")
    return c


# ---------------------------------------------------------------- packs


def write_pack(spec):
    """objects: [{"data": hex, "sha1"?: hex, "mime"?: str, "name"?: str}]; "sorted" (default
    true) writes them in ascending SHA-1 order like our builder, false keeps the given order."""
    objs = []
    for o in spec["objects"]:
        d = bytes.fromhex(o["data"])
        objs.append((o.get("sha1") or hashlib.sha1(d).hexdigest(), d, o.get("mime"), o.get("name")))
    if spec.get("sorted", True):
        objs.sort(key=lambda o: o[0])
    w = Writer()
    w.u32(0x5041434B)
    w.u32(spec.get("version", 2))
    w.u64(len(objs))
    for _, d, mime, name in objs:
        w.string(mime)
        w.string(name)
        w.u64(len(d))
        w.raw(d)
    w.raw(hashlib.sha1(bytes(w.b)).digest())
    return bytes(w.b)


def read_pack(data):
    r = Reader(data)
    if r.u32() != 0x5041434B:
        raise ValueError("bad pack signature")
    version = r.u32()
    count = r.u64()
    objects = []
    for _ in range(count):
        offset = r.p
        r.string()
        r.string()
        d = r.take(r.u64())
        objects.append({"offset": offset, "length": len(d), "sha1": hashlib.sha1(d).hexdigest()})
    trailer = r.take(20)
    if trailer != hashlib.sha1(data[:-20]).digest() or not r.at_end():
        raise ValueError("bad pack trailer")
    return {"version": version, "count": count, "objects": objects,
            "packSHA1": hashlib.sha1(data).hexdigest()}


def write_index(pack):
    entries = {}
    for o in read_pack(pack)["objects"]:
        entries.setdefault(o["sha1"], o)
    w = Writer()
    w.u32(0xFF744F63)
    w.u32(2)
    counts = [0] * 256
    for s in entries:
        counts[int(s[:2], 16)] += 1
    total = 0
    for c in counts:
        total += c
        w.u32(total)
    for s in sorted(entries):
        o = entries[s]
        w.u64(o["offset"])
        w.u64(o["length"])
        w.raw(bytes.fromhex(s))
        w.u32(0)
    w.raw(hashlib.sha1(bytes(w.b)).digest())
    return bytes(w.b)


def read_index(data):
    r = Reader(data)
    magic, version = r.u32(), r.u32()
    fanout = [r.u32() for _ in range(256)]
    n = fanout[255]
    entries = []
    for _ in range(n):
        offset, length = r.u64(), r.u64()
        sha1 = r.take(20).hex()
        zero = r.u32()
        entries.append({"offset": offset, "length": length, "sha1": sha1, "zero": zero})
    rest = data[r.p:]
    trailer_ok = len(rest) == 20 and rest == hashlib.sha1(data[:r.p]).digest()
    running = 0
    fan_ok = True
    for i in range(256):
        running += sum(1 for e in entries if int(e["sha1"][:2], 16) == i)
        fan_ok = fan_ok and fanout[i] == running
    return {"magic": magic, "version": version, "count": n, "entries": entries,
            "fanoutOK": fan_ok, "sorted": [e["sha1"] for e in entries] == sorted(e["sha1"] for e in entries),
            "trailer": "valid" if trailer_ok else ("none" if not rest else "invalid")}


# ---------------------------------------------------------------- command line


def main(argv):
    if argv[1] == "write":
        kind = argv[2]
        if kind in ("tree", "commit"):
            version, src, out = int(argv[3]), argv[4], argv[5]
            with open(src, encoding="utf-8") as f:
                spec = json.load(f)
            data = write_tree(spec, version) if kind == "tree" else write_commit(spec, version)
        elif kind == "pack":
            with open(argv[3], encoding="utf-8") as f:
                data = write_pack(json.load(f))
            out = argv[4]
        elif kind == "index":
            with open(argv[3], "rb") as f:
                data = write_index(f.read())
            out = argv[4]
        else:
            raise SystemExit("unknown kind " + kind)
        with open(out, "wb") as f:
            f.write(data)
        return 0
    if argv[1] == "read":
        with open(argv[3], "rb") as f:
            data = f.read()
        reader = {"tree": read_tree, "commit": read_commit, "pack": read_pack, "index": read_index}[argv[2]]
        json.dump(reader(data), sys.stdout, ensure_ascii=False, sort_keys=True)
        sys.stdout.write("\n")
        return 0
    raise SystemExit("usage: records_ref.py write|read ...")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
