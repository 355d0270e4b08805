#!/usr/bin/env python3
"""Independent restore check of one backed-up folder.

Reads what a backup stored at a destination with nothing but the record
formats (this file, records_ref.py, hashlib, zlib and the system libcrypto
through ctypes), restores every file in memory one chunk at a time and
compares it with the source folder. It shares no code with the writer, so a
fault on the writing side cannot hide behind the same fault here.

  restore_check.py --local ROOT | --s3 URL [--s3-key-id ID]
                   --endpoint-path /bucket[/prefix] --computer UUID --bucket UUID
                   --source DIR [--exclude REL]... [--commit SHA1[Y]]
                   [--allow-incomplete] [--expect-failed REL]... [--not-backed-up REL]...
                   [--report FILE]

The encryption password comes from the environment variable
RESTORE_CHECK_PASSWORD or from --password-file (never from the command line,
where other users could read it). The S3 secret comes from
RESTORE_CHECK_S3_SECRET (any value for a local test server).

What is checked:
  - every pack that an index names is named by the SHA-1 of its bytes; pack
    trailers, pack indexes and every packed object's SHA-1 agree; every
    object the checked commit needs is named by the SHA-1 of its bytes. A
    standalone object or a pack without an index whose bytes are not its
    name (what a write that failed left; no reader takes anything from it)
    is noted, not failed, unless the commit needs it;
  - the head (or the given commit) names a readable commit; it must be
    complete unless --allow-incomplete is given;
  - the commit's tree matches the source folder: names in every directory
    (nothing missing, nothing extra; with --allow-incomplete names may be
    missing but what is there must match), file bytes and sizes, modes,
    uid/gid, nanosecond mtimes, symbolic-link targets, file types of FIFOs,
    devices and sockets, "user." extended attributes, ACL entries where the
    source has an extended ACL, and no failed files in the commit other than
    those given with --expect-failed, each of which the commit must list
    (their entries are checked against the source like any other: a test
    that puts the previous version back proves the previous backup kept).
    Entries that say a file was stored while another program could write
    it, or kept unread, and is read again by the next backup are no
    failures: their files are checked like any other.
    A path given with --not-backed-up must be listed as a failed file too,
    but its entry (and what lies below it) is not compared with the source:
    the backup said it could not store it, and may hold an older version or
    nothing at all.

Exit status 0 when everything matches, 1 with a list of mismatches, 2 when
the check could not run (bad arguments, unreadable destination).
"""
import argparse
import ctypes
import ctypes.util
import gzip
import hashlib
import json
import os
import stat
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records_ref  # noqa: E402

# ------------------------------------------------------------------ errors


class CheckError(Exception):
    """A fault in what is stored (reported as a mismatch)."""


class SetupError(Exception):
    """The check cannot run at all."""


# ------------------------------------------------------------------ names


def decode_name(text):
    """Reverses the writer's name form: code points U+F780..U+F7FF stand for
    the single bytes 0x80..0xFF; everything else is plain UTF-8."""
    out = bytearray()
    for ch in text:
        cp = ord(ch)
        if 0xF780 <= cp <= 0xF7FF:
            out.append(cp - 0xF700)
        else:
            out += ch.encode("utf-8")
    return bytes(out)


def show(path_bytes):
    return os.fsdecode(path_bytes).encode("unicode_escape", "backslashreplace").decode("ascii")


# ------------------------------------------------------------------ crypto


class AES256CBC:
    """AES-256-CBC with PKCS#7 padding over the system libcrypto (EVP)."""

    _lib = None

    @classmethod
    def lib(cls):
        if cls._lib is None:
            try:
                lib = ctypes.CDLL("libcrypto.so.3")
            except OSError:  # another OpenSSL generation: ask the linker's cache
                lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
            lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
            lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
            lib.EVP_aes_256_cbc.restype = ctypes.c_void_p
            lib.EVP_DecryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                               ctypes.c_char_p, ctypes.c_char_p]
            lib.EVP_DecryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                              ctypes.c_char_p, ctypes.c_int]
            lib.EVP_DecryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
            cls._lib = lib
        return cls._lib

    def __init__(self, key, iv):
        assert len(key) == 32 and len(iv) == 16
        self.key, self.iv = key, iv

    def decrypt(self, data):
        if not data:
            return b""  # the empty value is stored as an empty ciphertext
        if len(data) % 16:
            raise CheckError("ciphertext length %d is not a multiple of 16" % len(data))
        lib = self.lib()
        ctx = lib.EVP_CIPHER_CTX_new()
        if not ctx:
            raise SetupError("EVP_CIPHER_CTX_new failed")
        try:
            out = ctypes.create_string_buffer(len(data) + 16)
            n1, n2 = ctypes.c_int(0), ctypes.c_int(0)
            if lib.EVP_DecryptInit_ex(ctx, lib.EVP_aes_256_cbc(), None, self.key, self.iv) != 1:
                raise SetupError("EVP_DecryptInit_ex failed")
            if lib.EVP_DecryptUpdate(ctx, out, ctypes.byref(n1), data, len(data)) != 1:
                raise CheckError("decryption failed")
            tail = ctypes.cast(ctypes.addressof(out) + n1.value, ctypes.c_char_p)
            if lib.EVP_DecryptFinal_ex(ctx, tail, ctypes.byref(n2)) != 1:
                raise CheckError("decryption failed (bad padding: wrong key or damaged object)")
            return out.raw[:n1.value + n2.value]
        finally:
            lib.EVP_CIPHER_CTX_free(ctx)


def bytes_to_key(digest, data, salt, count, key_len=32, iv_len=16):
    """OpenSSL's EVP_BytesToKey: D_i = H^count(D_{i-1} || data || salt)."""
    out, prev = b"", b""
    while len(out) < key_len + iv_len:
        d = hashlib.new(digest, prev + data + (salt or b"")).digest()
        for _ in range(count - 1):
            d = hashlib.new(digest, d).digest()
        out += d
        prev = d
    return out[:key_len], out[key_len:key_len + iv_len]


def stretched_key(password, salt):
    derived = hashlib.pbkdf2_hmac("sha1", password, salt, 1000, 48)
    return AES256CBC(*bytes_to_key("sha1", derived, salt, 1000))


def legacy_key(password):
    return AES256CBC(*bytes_to_key("md5", password, None, 1))


# ------------------------------------------------------------------ destinations


def path_components(path):
    parts = [p for p in path.split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise SetupError("destination path %r has a '.' or '..' component" % path)
    return parts


class LocalDestination:
    """The local-folder test double: destination path "/a/b" is ROOT/a/b."""

    def __init__(self, root):
        self.root = os.path.abspath(root)

    def _local(self, path):
        return os.path.join(self.root, *path_components(path))

    def get(self, path):
        try:
            with open(self._local(path), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def list(self, prefix):
        """Full destination paths of every file whose path begins with the prefix."""
        parts = path_components(prefix)
        base = "/" + "/".join(parts[:-1]) if not prefix.endswith("/") else "/" + "/".join(parts)
        start = self._local(base) if base != "/" else self.root
        out = []
        for dirpath, _, files in os.walk(start):
            for name in files:
                full = os.path.join(dirpath, name)
                dest = "/" + os.path.relpath(full, self.root).replace(os.sep, "/")
                if dest.startswith(prefix):
                    out.append(dest)
        return sorted(out)

    def sha1_of(self, path):
        h = hashlib.sha1()
        with open(self._local(path), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        return h.hexdigest()


def object_name(path, objects_dir):
    """The SHA-1 an object's path names: "<40>" directly under the objects
    folder, or split into folders as "<2>/<38>" or "<2>/<2>/<36>"."""
    parts = path[len(objects_dir):].split("/")
    name = "".join(parts)
    if [len(p) for p in parts] not in ([40], [2, 38], [2, 2, 36]):
        return None
    if any(c not in "0123456789abcdef" for c in name):
        return None
    return name


class S3Destination:
    """An S3 endpoint (loopback test servers): destination path "/bucket/key".

    Speaks S3's REST requests itself, signed with signature version 4, over
    http.client: a client library would take longer to load its model of
    the service than a whole check of a test's folder takes."""

    def __init__(self, url, key_id, secret):
        import urllib.parse
        u = urllib.parse.urlsplit(url)
        if u.scheme != "http" or not u.hostname:
            raise SetupError("not an http:// endpoint: %r" % url)
        self.host, self.port = u.hostname, u.port or 80
        self.netloc = u.netloc.rsplit("@", 1)[-1]
        self.key_id, self.secret = key_id, secret

    @staticmethod
    def _split(path):
        parts = path_components(path)
        if not parts:
            raise SetupError("no S3 bucket in %r" % path)
        key = "/".join(parts[1:])
        if path.endswith("/") and key:
            key += "/"
        return parts[0], key

    def _signed_headers(self, method, uri, query):
        import datetime
        import hmac
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
        payload = hashlib.sha256(b"").hexdigest()
        headers = {"host": self.netloc, "x-amz-content-sha256": payload, "x-amz-date": stamp}
        names = ";".join(sorted(headers))
        canonical = "\n".join([method, uri, query] + ["%s:%s" % (k, headers[k]) for k in sorted(headers)]
                              + ["", names, payload])
        scope = "%s/us-east-1/s3/aws4_request" % day
        to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + self.secret).encode()
        for part in (day, "us-east-1", "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
            self.key_id, scope, names, signature)
        return headers

    def _request(self, what, bucket, key="", params=None):
        """(status, body) of a GET, tried twice where the server cannot be
        reached, cuts its answer short or answers 5xx."""
        import http.client
        import urllib.parse
        quote = lambda text: urllib.parse.quote(text, safe="-_.~")
        uri = "/" + quote(bucket) + ("/" + "/".join(quote(p) for p in key.split("/")) if key else "")
        query = "&".join("%s=%s" % (quote(k), quote(v)) for k, v in sorted((params or {}).items()))
        failure = None
        for _ in range(2):
            connection = http.client.HTTPConnection(self.host, self.port, timeout=60)
            try:
                connection.request("GET", uri + ("?" + query if query else ""),
                                   headers=self._signed_headers("GET", uri, query))
                answer = connection.getresponse()
                body = answer.read()
            except (http.client.HTTPException, OSError) as e:
                failure = "%s: %s" % (what, e)
                continue
            finally:
                connection.close()
            if answer.status >= 500:
                failure = "%s: HTTP %d %s" % (what, answer.status, body[:200])
                continue
            return answer.status, body
        raise SetupError(failure)

    def get(self, path):
        bucket, key = self._split(path)
        status, body = self._request("GET %s" % path, bucket, key)
        if status == 404:
            return None
        if status != 200:
            raise SetupError("GET %s: HTTP %d %s" % (path, status, body[:200]))
        return body

    def list(self, prefix):
        import xml.etree.ElementTree as ET
        bucket, key = self._split(prefix)
        out, token = [], None
        while True:
            params = {"list-type": "2", "prefix": key}
            if token:
                params["continuation-token"] = token
            status, body = self._request("LIST %s" % prefix, bucket, params=params)
            if status != 200:
                raise SetupError("LIST %s: HTTP %d %s" % (prefix, status, body[:200]))
            try:
                root = ET.fromstring(body)
            except ET.ParseError as e:  # an answer cut short
                raise SetupError("LIST %s: %s" % (prefix, e))
            ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
            for contents in root.iter(ns + "Contents"):
                out.append("/" + bucket + "/" + contents.findtext(ns + "Key"))
            token = root.findtext(ns + "NextContinuationToken")
            if root.findtext(ns + "IsTruncated") != "true" or not token:
                break
        return sorted(out)

    def sha1_of(self, path):
        body = self.get(path)
        if body is None:
            raise SetupError("GET %s: listed but not found" % path)
        return hashlib.sha1(body).hexdigest()


# ------------------------------------------------------------------ repository


class Repository:
    """Finds, verifies and decrypts the stored objects of one folder."""

    def __init__(self, dest, endpoint_path, computer, bucket, password):
        self.dest = dest
        self.prefix = "" if endpoint_path in ("/", "") else endpoint_path.rstrip("/")
        self.computer, self.bucket = computer, bucket
        self.problems = []
        self.orphan_packs = []  # packs without an index, left by a stopped job
        self.damaged_strays = []  # objects and packs without an index whose bytes are not their name
        salt = dest.get("%s/%s/salt" % (self.prefix, computer))
        if salt is None:
            raise SetupError("no salt at %s/%s/salt" % (self.prefix, computer))
        if len(salt) != 8:
            raise CheckError("salt is %d bytes, not 8" % len(salt))
        self.stretched = stretched_key(password, salt)
        self.legacy = legacy_key(password)
        self.packed = {}       # sha1 -> (pack path, offset, length)
        self.standalone = {}   # sha1 -> path
        self._pack_cache = []  # [(path, bytes)], the two most recent packs
        self._index()

    def _areas(self):
        # storage type 1 and the Glacier storage class (3) under "glacier/"
        return ["%s/%s" % (self.prefix, self.computer), "%s/glacier/%s" % (self.prefix, self.computer)]

    def _index(self):
        for area in self._areas():
            for path in self.dest.list(area + "/objects/"):
                name = object_name(path, area + "/objects/")
                if name is None:
                    self.problems.append("object %s: not named by a SHA-1 in any object layout" % path)
                    continue
                digest = self.dest.sha1_of(path)
                if digest != name:
                    # Fails where a commit needs it (stored_bytes checks).
                    self.damaged_strays.append("object %s: SHA-1 of its bytes is %s" % (path, digest))
                self.standalone[name] = path
            for set_name in (self.bucket + "-trees", self.bucket + "-blobs"):
                paths = self.dest.list("%s/packsets/%s/" % (area, set_name))
                packs = sorted(p[:-5] for p in paths if p.endswith(".pack"))
                indexes = set(p[:-6] for p in paths if p.endswith(".index"))
                for base in sorted(indexes - set(packs)):
                    self.problems.append("index %s.index has no pack" % base)
                for base in packs:
                    self._verify_pack(base, base in indexes)

    def _verify_pack(self, base, has_index):
        pack_sha1 = base.rsplit("/", 1)[1]
        data = self.dest.get(base + ".pack")
        if hashlib.sha1(data).hexdigest() != pack_sha1:
            if not has_index:
                # Readers take nothing from a pack no index names.
                self.orphan_packs.append(base + ".pack")
                self.damaged_strays.append("pack %s.pack (no index names it): SHA-1 of its bytes is %s"
                                           % (base, hashlib.sha1(data).hexdigest()))
                return
            self.problems.append("pack %s.pack: SHA-1 of its bytes is %s" % (base, hashlib.sha1(data).hexdigest()))
            return
        try:
            pack = records_ref.read_pack(data)
        except (ValueError, UnicodeDecodeError) as e:
            self.problems.append("pack %s.pack unreadable: %s" % (base, e))
            return
        if pack["version"] != 2:
            self.problems.append("pack %s.pack has version %d" % (base, pack["version"]))
        by_sha1 = {o["sha1"]: o for o in pack["objects"]}
        if not has_index:
            # A job stopped between storing a pack and its index leaves the
            # pack alone; readers skip it, so its objects count as absent
            # (a commit that needs one of them fails as a missing object).
            self.orphan_packs.append(base + ".pack")
            return
        try:
            index = records_ref.read_index(self.dest.get(base + ".index"))
        except (ValueError, struct.error) as e:
            self.problems.append("index %s.index unreadable: %s" % (base, e))
            return
        if index["magic"] != 0xFF744F63 or index["version"] != 2 or not index["fanoutOK"] \
                or not index["sorted"] or index["trailer"] == "invalid":
            self.problems.append("index %s.index: bad header, fan-out, order or trailer" % base)
        listed = set()
        for e in index["entries"]:
            o = by_sha1.get(e["sha1"])
            if o is None or o["offset"] != e["offset"] or o["length"] != e["length"]:
                self.problems.append("index %s.index: entry %s does not match the pack" % (base, e["sha1"]))
                continue
            listed.add(e["sha1"])
            self.packed.setdefault(e["sha1"], (base + ".pack", e["offset"], e["length"]))
        for sha1 in set(by_sha1) - listed:
            self.problems.append("pack %s.pack holds %s, which its index does not list" % (base, sha1))

    def _pack_bytes(self, path):
        for p, d in self._pack_cache:
            if p == path:
                return d
        d = self.dest.get(path)
        self._pack_cache = [(path, d)] + self._pack_cache[:1]
        return d

    def stored_bytes(self, sha1):
        if sha1 in self.packed:
            path, offset, length = self.packed[sha1]
            r = records_ref.Reader(self._pack_bytes(path))
            r.p = offset
            r.string()
            r.string()
            data = r.take(r.u64())
        elif sha1 in self.standalone:
            data = self.dest.get(self.standalone[sha1])
        else:
            raise CheckError("object %s is stored nowhere" % sha1)
        if hashlib.sha1(data).hexdigest() != sha1:
            raise CheckError("object %s: SHA-1 of its bytes differs" % sha1)
        return data

    def plaintext(self, key):
        """The decrypted (and, for compressed keys, gunzipped) bytes of a key."""
        if key["storageType"] not in (1, 3):
            raise CheckError("object %s has storage type %d, which this check cannot read"
                             % (key["sha1"], key["storageType"]))
        cipher = self.stretched if key["stretch"] else self.legacy
        plain = cipher.decrypt(self.stored_bytes(key["sha1"]))
        if key.get("compressed") and plain:
            try:
                plain = gzip.decompress(plain)
            except (OSError, EOFError, zlib.error) as e:
                raise CheckError("object %s does not gunzip: %s" % (key["sha1"], e))
        return plain

    def head(self):
        path = "%s/%s/bucketdata/%s/refs/heads/master" % (self.prefix, self.computer, self.bucket)
        text = self.dest.get(path)
        if text is None:
            raise CheckError("no head at %s" % path)
        return parse_head(text.decode("ascii", "replace"))

    def commit(self, key):
        return self._record("commit", records_ref.read_commit,
                            dict(key, storageType=1, compressed=False))

    def tree(self, key):
        return self._record("tree", records_ref.read_tree, key)

    def _record(self, kind, reader, key):
        try:
            return reader(self.plaintext(key))
        except UnicodeDecodeError as e:
            raise CheckError("%s %s holds a string that is not valid UTF-8 (%s); names outside UTF-8 must be "
                             "stored in the reversible form" % (kind, key["sha1"], e))
        except ValueError as e:
            raise CheckError("%s %s unreadable: %s" % (kind, key["sha1"], e))


def parse_head(text):
    sha1, stretch = (text[:-1], True) if text.endswith("Y") else (text, False)
    if len(sha1) != 40 or any(c not in "0123456789abcdefABCDEF" for c in sha1):
        raise CheckError("head text %r is not a SHA-1" % text)
    return {"sha1": sha1.lower(), "stretch": stretch, "storageType": 1, "compressed": False}


# ------------------------------------------------------------------ metadata blobs


def parse_xattr_blob(data):
    r = records_ref.Reader(data)
    if r.take(12) != b"XAttrSetV002":
        raise CheckError("extended-attribute blob has no XAttrSetV002 header")
    out = {}
    for _ in range(r.u64()):
        name = r.string()
        if name is None:
            raise CheckError("extended-attribute blob holds an absent name")
        out[decode_name(name)] = r.data()
    if not r.at_end():
        raise CheckError("extended-attribute blob has trailing bytes")
    return out


def source_user_xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return {}
    out = {}
    for n in names:
        if n.startswith("user."):
            out[os.fsencode(n)] = os.getxattr(path, n, follow_symlinks=False)
    return out


ACL_TAGS = {0x01: "user", 0x02: "user", 0x04: "group", 0x08: "group", 0x10: "mask", 0x20: "other"}


def source_acl(path, attr):
    """Entries of a POSIX ACL from its extended attribute, as (tag, id or None, perms)."""
    try:
        raw = os.getxattr(path, attr, follow_symlinks=False)
    except OSError:
        return set()
    entries = set()
    for off in range(4, len(raw) - 7, 8):
        tag, perm, ident = struct.unpack_from("<HHI", raw, off)
        named = tag in (0x02, 0x08)
        entries.add((ACL_TAGS.get(tag, "?%d" % tag), ident if named else None, perm & 7))
    return entries


def is_extended(entries):
    return any(tag == "mask" or ident is not None for tag, ident, _ in entries)


def parse_acl_text(text):
    """acl_to_text's form: entries "tag:qualifier:rwx" split by newlines or
    commas, "#" comments, an optional "default:" prefix; names or numbers."""
    import grp
    import pwd
    access, default = set(), set()
    for line in text.replace(",", "\n").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        target = access
        if line.startswith("default:") or line.startswith("d:"):
            target, line = default, line.split(":", 1)[1]
        parts = line.split(":")
        if len(parts) != 3:
            raise CheckError("ACL text entry %r is not tag:qualifier:permissions" % line)
        tag = {"u": "user", "g": "group", "m": "mask", "o": "other"}.get(parts[0], parts[0])
        qual = parts[1] or None
        if qual is not None:
            if qual.isdigit():
                qual = int(qual)
            else:
                try:
                    qual = (pwd.getpwnam(qual).pw_uid if tag == "user" else grp.getgrnam(qual).gr_gid)
                except KeyError:
                    raise CheckError("ACL text names unknown %s %r" % (tag, qual))
        perms = 0
        for ch, bit in (("r", 4), ("w", 2), ("x", 1)):
            if ch in parts[2]:
                perms |= bit
        target.add((tag, qual, perms))
    return access, default


# ------------------------------------------------------------------ the walk


FILE_TYPES = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "symbolic link",
              stat.S_IFIFO: "FIFO", stat.S_IFCHR: "character device", stat.S_IFBLK: "block device",
              stat.S_IFSOCK: "socket"}


# The fixed messages of a commit's failed files that are no failures.
READ_AGAIN_MESSAGES = {
    "stored while another program could write it; read again by the next backup",
    "kept from an earlier backup without being read again; read again by the next backup",
}


class Checker:
    def __init__(self, repo, source, excludes, allow_incomplete, expect_failed=(), not_backed_up=()):
        self.repo = repo
        self.source = os.fsencode(os.path.abspath(source))
        self.not_backed_up = {os.fsencode(e.strip("/")) for e in not_backed_up}
        self.expect_failed = {os.fsencode(e.strip("/")) for e in expect_failed} | self.not_backed_up
        self.excludes = {os.fsencode(e.strip("/")) for e in excludes}
        self.partial = allow_incomplete
        self.mismatches = []
        self.files = []       # relative paths of every entry checked
        self.bytes = 0

    def bad(self, rel, message):
        self.mismatches.append("%s: %s" % (show(rel) or ".", message))

    def check_commit(self, key):
        commit = self.repo.commit(key)
        if not commit["isComplete"] and not self.partial:
            self.bad(b"", "commit %s is incomplete (a checkpoint)" % key["sha1"])
        listed_failed = set()
        for f in commit["failedFiles"] or []:
            # A file stored while another program could write it, or kept
            # unread from an earlier backup, is listed so that the next
            # backup reads it again; it is in the tree and checked like any
            # other entry.
            if f["errorMessage"] in READ_AGAIN_MESSAGES:
                continue
            path = records_ref.raw_of(f["path"] or "")
            rel = path[len(self.source) + 1:] if path.startswith(self.source + b"/") else None
            if rel is not None and rel in self.expect_failed:
                listed_failed.add(rel)
                continue
            self.bad(b"", "commit records a failed file %s: %s" % (show(path), f["errorMessage"]))
        for rel in sorted(self.expect_failed - listed_failed):
            self.bad(rel, "expected among the commit's failed files, but not listed")
        tree_key = dict(commit["tree"], storageType=1)
        root = self.repo.tree(tree_key)
        st = os.lstat(self.source)
        if stat.S_ISDIR(st.st_mode):
            self.walk([("folder", root, b"")])
        else:
            node = root["nodes"].get(".")
            if node is None or len(root["nodes"]) != 1:
                self.bad(b"", "a single-item folder's tree must hold exactly the entry '.'")
            else:
                self.walk([("entry", node, b".")])
        return commit

    def walk(self, pending):
        """Checks the work items in depth-first order with a list of its own
        rather than the call stack, so that a deep tree cannot exhaust it.
        An item is ("folder", tree, rel) or ("entry", node, rel); a source
        entry that cannot be read is reported and its subtree skipped."""
        while pending:
            what, record, rel = pending.pop()
            path = self.source if rel == b"." else self.full(rel)
            try:
                if what == "folder":
                    pending.extend(reversed(self.check_dir(record, rel)))
                else:
                    pending.extend(self.check_entry(record, path, rel))
            except CheckError as e:
                self.bad(rel, str(e))
            except OSError as e:
                self.bad(rel, "cannot be read in the source: %s" % (e.strerror or e))

    def full(self, rel):
        return self.source + b"/" + rel if rel else self.source

    def check_meta(self, rec, st, rel):
        for field, want in (("mode", st.st_mode), ("uid", st.st_uid), ("gid", st.st_gid),
                            ("mtime_sec", st.st_mtime_ns // 1_000_000_000),
                            ("mtime_nsec", st.st_mtime_ns % 1_000_000_000)):
            got = rec[field] & 0xFFFFFFFF if field == "mode" else rec[field]
            if got != want:
                self.bad(rel, "%s is %s in the backup, %s in the source" % (
                    field, oct(got) if field == "mode" else got, oct(want) if field == "mode" else want))

    def check_xattrs(self, key, size, path, rel):
        want = source_user_xattrs(path)
        got = {}
        if key is not None:
            got_all = parse_xattr_blob(self.repo.plaintext(key))
            if size != sum(len(v) for v in got_all.values()):
                self.bad(rel, "xattrsSize %d is not the sum of the stored values' lengths" % size)
            got = {n: v for n, v in got_all.items() if n.startswith(b"user.")}
        if got != want:
            self.bad(rel, "user extended attributes %r in the backup, %r in the source"
                     % (sorted(got), sorted(want)))

    def check_acl(self, key, path, rel, st):
        access = source_acl(path, "system.posix_acl_access")
        default = source_acl(path, "system.posix_acl_default") if stat.S_ISDIR(st.st_mode) else set()
        has_acl = is_extended(access) or bool(default)
        if key is None:
            if has_acl:
                self.bad(rel, "the source has an ACL, the backup none")
            return
        got_access, got_default = parse_acl_text(self.repo.plaintext(key).decode("utf-8"))
        if not has_acl:
            if is_extended(got_access) or got_default:
                self.bad(rel, "the backup has an ACL, the source none")
            return
        if got_access != access:
            self.bad(rel, "ACL entries %s in the backup, %s in the source" % (sorted(got_access, key=str),
                                                                             sorted(access, key=str)))
        if got_default and got_default != default:
            self.bad(rel, "default ACL entries %s in the backup, %s in the source"
                     % (sorted(got_default, key=str), sorted(default, key=str)))

    def check_dir(self, tree, rel):
        """Checks one folder and answers the work items of its children."""
        path = self.full(rel)
        st = os.lstat(path)
        self.check_meta(tree, st, rel)
        self.check_xattrs(tree["xattrsBlobKey"], tree["xattrsSize"], path, rel)
        self.check_acl(tree["aclBlobKey"], path, rel, st)
        for name in tree["missingNodes"]:
            child = rel + b"/" + records_ref.raw_of(name) if rel else records_ref.raw_of(name)
            # An excluded path may be recorded as missing (its data was lost).
            if child not in self.excludes:
                self.bad(child, "recorded as a missing item")
        stored = {}
        for name, node in tree["nodes"].items():
            # The record reader has already turned stored names back into bytes
            # (plain text, or "hex:" for bytes outside UTF-8).
            stored[records_ref.raw_of(name)] = node
        listed = set()
        for name in os.listdir(path):
            child = rel + b"/" + name if rel else name
            if child not in self.excludes and child not in self.not_backed_up:
                listed.add(name)
        for name in sorted(set(stored) - listed):
            child = rel + b"/" + name if rel else name
            if child in self.not_backed_up:
                continue
            self.bad(child, "excluded, but in the backup" if child in self.excludes
                     else "in the backup, not in the source")
        if not self.partial:
            for name in sorted(listed - set(stored)):
                self.bad(rel + b"/" + name if rel else name, "in the source, not in the backup")
        # The children are checked by the walk, after this folder.
        return [("entry", stored[name], rel + b"/" + name if rel else name)
                for name in sorted(set(stored) & listed)]

    def check_entry(self, node, path, rel):
        """Checks one entry; answers the folder to walk next for a subtree."""
        st = os.lstat(path)
        kind = stat.S_IFMT(st.st_mode)
        # As text a JSON reader accepts: bytes outside UTF-8 are written as
        # \xNN escapes rather than lone surrogates.
        self.files.append(rel.decode("utf-8", "backslashreplace"))
        if node["isTree"]:
            if kind != stat.S_IFDIR:
                self.bad(rel, "a folder in the backup, a %s in the source" % FILE_TYPES.get(kind, "?"))
                return []
            if len(node["dataBlobKeys"]) != 1:
                self.bad(rel, "subtree node with %d keys" % len(node["dataBlobKeys"]))
                return []
            return [("folder", self.repo.tree(node["dataBlobKeys"][0]), rel)]
        stored_kind = stat.S_IFMT(node["mode"] & 0xFFFFFFFF)
        if stored_kind != kind:
            self.bad(rel, "a %s in the backup, a %s in the source" % (FILE_TYPES.get(stored_kind, "?"),
                                                                      FILE_TYPES.get(kind, "?")))
            return []
        self.check_meta(node, st, rel)
        self.check_xattrs(node["xattrsBlobKey"], node["xattrsSize"], path, rel)
        self.check_acl(node["aclBlobKey"], path, rel, st)
        keys = node["dataBlobKeys"]
        if kind == stat.S_IFREG:
            if node["uncompressedDataSize"] != st.st_size:
                self.bad(rel, "size %d in the backup, %d in the source" % (node["uncompressedDataSize"], st.st_size))
            if not keys:
                self.bad(rel, "a file without data keys (even an empty file has one chunk)")
            self.compare_file(keys, path, rel)
        elif kind == stat.S_IFLNK:
            target = os.readlink(path)
            if len(keys) != 1:
                self.bad(rel, "symbolic link with %d data keys" % len(keys))
                return []
            if keys[0]["compressed"]:
                self.bad(rel, "symbolic-link target stored compressed")
            got = self.repo.plaintext(keys[0])
            # The target's bytes as they are, or in the reversible name form.
            if got != target and not (_is_utf8(got) and decode_name(got.decode("utf-8")) == target):
                self.bad(rel, "link target %r in the backup, %r in the source" % (got[:80], target[:80]))
            if node["uncompressedDataSize"] != len(got):
                self.bad(rel, "link size %d is not the stored target's length %d"
                         % (node["uncompressedDataSize"], len(got)))
        else:
            if keys:
                self.bad(rel, "a %s with data keys" % FILE_TYPES.get(kind, "?"))
        return []

    def compare_file(self, keys, path, rel):
        with open(path, "rb") as f:
            offset = 0
            for i, key in enumerate(keys):
                chunk = self.repo.plaintext(key)
                want = f.read(len(chunk))
                if chunk != want:
                    at = next((j for j in range(min(len(chunk), len(want))) if chunk[j] != want[j]),
                              min(len(chunk), len(want)))
                    self.bad(rel, "bytes differ at offset %d (chunk %d)" % (offset + at, i))
                    return
                offset += len(chunk)
            if f.read(1):
                self.bad(rel, "the backup ends at byte %d, the source is longer" % offset)
                return
        self.bytes += offset


def _is_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


# ------------------------------------------------------------------ command line


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--local", help="root folder of the local-folder destination")
    where.add_argument("--s3", help="S3 endpoint URL, e.g. http://127.0.0.1:PORT")
    p.add_argument("--s3-key-id", default="testing")
    p.add_argument("--endpoint-path", required=True)
    p.add_argument("--computer", required=True)
    p.add_argument("--bucket", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--exclude", action="append", default=[], help="path relative to the source")
    p.add_argument("--commit", help="check this commit (40 hex digits, then Y for the stretched key)")
    p.add_argument("--expect-failed", action="append", default=[],
                   help="path relative to the source that the commit must list as a failed file")
    p.add_argument("--not-backed-up", action="append", default=[],
                   help="like --expect-failed, and the entry is not compared with the source")
    p.add_argument("--allow-incomplete", action="store_true",
                   help="accept an incomplete (checkpoint) commit; names may be missing")
    p.add_argument("--password-file")
    p.add_argument("--report", help="write a JSON summary here")
    a = p.parse_args(argv)

    if a.password_file:
        with open(a.password_file, "rb") as f:
            password = f.read().rstrip(b"\n")
    elif "RESTORE_CHECK_PASSWORD" in os.environ:
        password = os.environ["RESTORE_CHECK_PASSWORD"].encode("utf-8")
    else:
        print("restore check: no password (RESTORE_CHECK_PASSWORD or --password-file)", file=sys.stderr)
        return 2
    try:
        dest = LocalDestination(a.local) if a.local else \
            S3Destination(a.s3, a.s3_key_id, os.environ.get("RESTORE_CHECK_S3_SECRET", "testing"))
        repo = Repository(dest, a.endpoint_path, a.computer, a.bucket, password)
        checker = Checker(repo, a.source, a.exclude, a.allow_incomplete, a.expect_failed, a.not_backed_up)
        checker.mismatches.extend(repo.problems)
        key = parse_head(a.commit) if a.commit else repo.head()
        commit = checker.check_commit(key)
    except SetupError as e:
        print("restore check could not run: %s" % str(e).replace("\n", " "), file=sys.stderr)
        return 2
    except CheckError as e:
        print("restore check FAILED:\n  %s" % e, file=sys.stderr)
        return 1
    if a.report:
        with open(a.report, "w", encoding="utf-8") as f:
            json.dump({"commit": key["sha1"], "complete": commit["isComplete"],
                       "parent": (commit["parents"][0]["sha1"] if commit["parents"] else None),
                       "comment": commit["comment"], "date": commit["creationDate"],
                       "entries": checker.files, "bytes": checker.bytes,
                       "mismatches": checker.mismatches,
                       "standaloneObjects": sorted(repo.standalone), "packedObjects": sorted(repo.packed),
                       "packsWithoutIndex": repo.orphan_packs, "damagedStrays": repo.damaged_strays},
                      f, indent=1)
    if checker.mismatches:
        print("restore check FAILED (%d mismatches):" % len(checker.mismatches), file=sys.stderr)
        for m in checker.mismatches:
            print("  " + m, file=sys.stderr)
        return 1
    print("restore check passed: commit %s (%s), %d entries, %d file bytes"
          % (key["sha1"], "complete" if commit["isComplete"] else "incomplete",
             len(checker.files), checker.bytes))
    if checker.not_backed_up:
        print("  not checked, as the backup reported them not backed up: %s"
              % ", ".join(sorted(show(r) for r in checker.not_backed_up)))
    for stray in repo.damaged_strays:
        print("  left damaged at the destination, needed by nothing checked: %s" % stray)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
