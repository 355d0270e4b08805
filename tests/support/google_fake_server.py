#!/usr/bin/env python3
"""Fake of Google's OAuth 2.0 token endpoint and the Cloud Storage JSON API v1.

Written from the public API documentation, standard library only.  Serves
HTTPS (--cert/--key) on 127.0.0.1 on a free port and prints "PORT <n>" when
ready; the tests route the real host names here.

  POST /o/oauth2/token                 refresh-token grant (form encoded)
  GET  /storage/v1/b/B/o               objects list: prefix, delimiter,
                                       pageToken, maxResults (paged)
  GET  /storage/v1/b/B/o/NAME          object metadata; ?alt=media: content
  POST /upload/storage/v1/b/B/o        ?uploadType=multipart insert
  DELETE /storage/v1/b/B/o/NAME        delete

Drive (the v2 request forms):
  GET    /drive/v2/files?q=...&maxResults&pageToken   children of a folder
         (q: "trashed = false and 'ID' in parents [and title = 'T']"; anything
         else, such as an item field that is no search term, is 400 Invalid Value)
  POST   /drive/v2/files                  create a folder (JSON metadata)
  POST   /upload/drive/v2/files           ?uploadType=multipart: create a file
  PUT    /upload/drive/v2/files/ID        ?uploadType=multipart: replace content
  PUT    /drive/v2/files/ID               ?removeParents&addParents: re-parent
  GET    /drive/v2/files/ID?alt=media     content
  DELETE /drive/v2/files/ID               delete (a folder with everything below)
  GET    /drive/v2/about                  quota

Every API call needs "Authorization: Bearer <token>" with a token this
server issued and has not expired: else 401.  Buckets come into being on
first use.

Test control (no authorization):
  POST /_fake/client   {"client_id", "client_secret"}   the expected registration
  POST /_fake/expire                                     every issued token stops working
  POST /_fake/fault    {"match", "match_q", "method", "status", "count", "retry_after",
                        "drop", "body", "content_type", "delay", "headers",
                        "damage_body", "unchecked"}
                       ("match_q": a text the request's "q" parameter must hold;
                       "damage_body": the upload is served as usual but its
                       content arrives with its middle byte flipped, damaged
                       on the way: what arrived is stored and answered with
                       its digests, or refused where the upload's metadata
                       carries an md5Hash (unless "unchecked" is also given);
                       with "once_each" each content is damaged only the
                       first time it comes

A Cloud Storage upload whose metadata carries "md5Hash" (Base64) is refused
with 400 "Provided MD5 hash ... doesn't match calculated MD5 hash ..." where
the content that arrived has another MD5, as the service documents.
  GET  /_fake/stats    grants per refresh token, API calls, faults left,
                       tokens seen in a URL, uploads damaged on the way
  POST /_fake/seed     {"bucket", "name" (may hold %d), "count", "data", "updated_text"}
  POST /_fake/drive_item {"title", "parent", "folder", "data", "modifiedDate", "createdDate", "id",
                        "count", "nest"}
                       adds an item directly (duplicates included); answers it
  POST /_fake/drive_export {"dir"}  writes every Drive file under dir by its titles
  POST /_fake/drive_quota {"total", "used"}
  POST /_fake/clear_faults  forget every fault still queued
  POST /_fake/digests {"not_of_bytes": true}  from now on every digest answered
                       (md5Checksum, md5Hash, x-goog-hash) is that of other bytes
                       than those stored, as a service that encrypts or
                       compresses at rest, or a gateway, answers
  POST /_fake/reset    forget everything
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

lock = threading.Lock()
# The contents a "once_each" fault damaged, and their lock (taken inside `lock` too).
damaged_once = set()
damaged_count = [0]
damaged_lock = threading.Lock()


def fresh_state():
    return {
        "client": {"client_id": "test-client-id", "client_secret": "test-client-secret"},
        "tokens": {},  # access token -> refresh token
        "counter": 0,
        "grants": {},  # refresh token -> count
        "buckets": {},  # bucket -> {name: {"data", "updated", "generation"}}
        "faults": [],
        "calls": [],  # [method, path] of API calls
        "token_in_url": 0,
        "drive": {},  # id -> item dict (with "data" for files)
        "drive_counter": 0,
        "quota": {"total": 15 * 1024 ** 3, "used": 1024},
        "digests_not_of_bytes": False,
    }


def digested(data):
    """The bytes the digests this fake answers are made of."""
    return b"stored at rest: " + data if state.get("digests_not_of_bytes") else data


state = fresh_state()
store_dir = None


def mirror(bucket, name, data):
    """With --store, keeps every object as the file STORE/<bucket>/<name> too,
    so that tools that read a folder (the restore check) can see it."""
    if store_dir is None:
        return
    parts = [bucket] + name.split("/")
    if any(p in ("", ".", "..") for p in parts):
        return
    path = os.path.join(store_dir, *parts)
    if data is None:
        try:
            os.remove(path)
        except OSError:
            pass
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def rfc3339(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


FOLDER = "application/vnd.google-apps.folder"


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def goog_hash(data):
    """The "x-goog-hash" header of a media download: Base64 CRC32C and MD5."""
    return "crc32c=%s,md5=%s" % (base64.b64encode(crc32c(data).to_bytes(4, "big")).decode(),
                                 base64.b64encode(hashlib.md5(data).digest()).decode())


def drive_add(title, parent, folder, data, modified=None, item_id=None, created=None):
    """Adds a Drive item; the caller holds the lock. Like the service, it
    keeps when the item was created apart from when it was last modified."""
    state["drive_counter"] += 1
    item_id = item_id or "id%06d" % state["drive_counter"]
    now = rfc3339(time.time())
    item = {"id": item_id, "title": title, "mimeType": FOLDER if folder else "binary/octet-stream",
            "parents": [{"id": parent}], "createdDate": created or modified or now,
            "modifiedDate": modified or now, "labels": {"trashed": False}}
    if not folder:
        item["data"] = data
    state["drive"][item_id] = item
    return item


def drive_public(item):
    out = {k: v for k, v in item.items() if k != "data"}
    if "data" in item:
        out["fileSize"] = str(len(item["data"]))
        out["md5Checksum"] = hashlib.md5(digested(item["data"])).hexdigest()
        out["downloadUrl"] = "https://www.googleapis.com/drive/v2/files/%s?alt=media" % item["id"]
    return out


def drive_children(parent):
    return [i for i in state["drive"].values() if any(p["id"] == parent for p in i["parents"])]


def drive_delete(item_id):
    for child in drive_children(item_id):
        drive_delete(child["id"])
    state["drive"].pop(item_id, None)


def drive_path(item):
    names = []
    seen = set()
    while True:
        names.append(item["title"])
        parent = item["parents"][0]["id"] if item["parents"] else "root"
        if parent == "root" or parent in seen:
            break
        seen.add(parent)
        item = state["drive"].get(parent)
        if item is None:
            return None
    return list(reversed(names))


def drive_export(directory):
    for item in state["drive"].values():
        if "data" not in item:
            continue
        names = drive_path(item)
        if not names or any(n in ("", ".", "..") or "/" in n for n in names):
            continue
        path = os.path.join(directory, *names)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(item["data"])


def arrived(handler, content):
    """An upload's content as it arrived: damaged on the way where a fault says so."""
    if not getattr(handler, "damage_body", False) or not content:
        return content
    if getattr(handler, "damage_once_each", False):
        seen = hashlib.sha1(content).hexdigest()
        with damaged_lock:
            if seen in damaged_once:
                return content
            damaged_once.add(seen)
    with damaged_lock:
        damaged_count[0] += 1
    damaged = bytearray(content)
    damaged[len(damaged) // 2] ^= 0x01
    return bytes(damaged)


def parse_q(q):
    """The search expressions the client sends; None when not understood."""
    import re
    m = re.fullmatch(r"trashed = false and '((?:[^'\\]|\\.)*)' in parents"
                     r"(?: and title = '((?:[^'\\]|\\.)*)')?", q)
    if not m:
        return None
    unq = lambda t: re.sub(r"\\(.)", r"\1", t) if t is not None else None
    return unq(m.group(1)), unq(m.group(2))


def parse_multipart(ctype, data):
    """(metadata dict, content bytes) of a multipart/related body, or None."""
    if not ctype.startswith("multipart/related") or "boundary=" not in ctype:
        return None
    boundary = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
    pieces = data.split(b"--" + boundary)
    if len(pieces) < 3 or not pieces[-1].startswith(b"--"):
        return None
    parts = []
    for piece in pieces[1:-1]:
        piece = piece[2:] if piece.startswith(b"\r\n") else piece[1:] if piece.startswith(b"\n") else piece
        crlf, lf = piece.find(b"\r\n\r\n"), piece.find(b"\n\n")
        sep = b"\r\n\r\n" if crlf >= 0 and (lf < 0 or crlf < lf) else b"\n\n"
        head, _, content = piece.partition(sep)
        # The line break before the next delimiter belongs to the delimiter (RFC 2046).
        if sep == b"\r\n\r\n" and content.endswith(b"\r\n"):
            content = content[:-2]
        elif sep == b"\n\n" and content.endswith(b"\n"):
            content = content[:-1]
        parts.append(content)
    try:
        meta = json.loads(parts[0])
    except ValueError:
        return None
    return meta, (parts[1] if len(parts) > 1 else None)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeGoogle"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    # --- plumbing ------------------------------------------------------------
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, payload=b"", content_type="application/json; charset=UTF-8", headers=None):
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload).encode()
        elif isinstance(payload, str):
            payload = payload.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def error_json(self, status, message, extra=None):
        err = {"code": status, "message": message}
        if extra:
            err.update(extra)
        self.send(status, {"error": err})

    def split(self):
        parts = urlsplit(self.path)
        return parts.path, {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}

    def fault(self, path, q):
        with lock:
            for f in state["faults"]:
                if f["count"] <= 0:
                    continue
                if f.get("match", "") not in path:
                    continue
                if f.get("match_q", "") not in q.get("q", ""):
                    continue
                if f.get("method") and f["method"] != self.command:
                    continue
                f["count"] -= 1
                return dict(f)
        return None

    def apply_fault(self, f):
        self.body()
        if f.get("delay"):
            time.sleep(f["delay"])
        if f.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(f.get("headers") or {})
        if f.get("retry_after") is not None:
            headers["Retry-After"] = str(f["retry_after"])
        body = f.get("body")
        status = f.get("status", 500)
        if body is None:
            if status == 403:
                body = {"error": {"code": 403, "message": "Rate Limit Exceeded",
                                  "errors": [{"domain": "usageLimits", "reason": "rateLimitExceeded",
                                              "message": "Rate Limit Exceeded"}]}}
            elif status == 401:
                body = {"error": {"code": 401, "message": "Invalid Credentials"}}
            elif status == 429:
                body = {"error": {"code": 429, "message": "Too Many Requests"}}
            else:
                body = "<html><body>Server Error</body></html>"
        ctype = f.get("content_type") or ("application/json; charset=UTF-8" if isinstance(body, dict)
                                          else "text/html; charset=UTF-8")
        self.send(status, body, ctype, headers)

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        with lock:
            if self.path.find("ya29.") >= 0:
                state["token_in_url"] += 1
            if auth.startswith("Bearer ") and auth[7:] in state["tokens"]:
                return True
        self.error_json(401, "Invalid Credentials", {"errors": [{"domain": "global", "reason": "authError"}]})
        return False

    # --- verbs ---------------------------------------------------------------
    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def do_PUT(self):
        self.route()

    def route(self):
        path, q = self.split()
        if path.startswith("/_fake/"):
            return self.control(path, q)
        if path != "/o/oauth2/token":
            with lock:
                state["calls"].append([self.command, self.path])
        f = self.fault(path, q)
        self.damage_body = bool(f and f.get("damage_body"))
        self.damage_once_each = bool(f and f.get("once_each"))
        self.digest_unchecked = bool(f and f.get("unchecked"))
        if f and not self.damage_body:
            return self.apply_fault(f)
        if path == "/o/oauth2/token" and self.command == "POST":
            return self.token()
        if not self.authorized():
            self.body()
            return
        if path.startswith("/storage/v1/b/") or path.startswith("/upload/storage/v1/b/"):
            return self.gcs(path, q)
        if path.startswith("/drive/v2/") or path.startswith("/upload/drive/v2/"):
            return self.drive(path, q)
        self.body()
        self.error_json(404, "Not Found")

    def control(self, path, q):
        data = self.body()
        payload = json.loads(data) if data else {}
        global state
        with lock:
            if path == "/_fake/client":
                state["client"] = payload
            elif path == "/_fake/expire":
                state["tokens"].clear()
            elif path == "/_fake/fault":
                payload.setdefault("count", 1)
                state["faults"].append(payload)
            elif path == "/_fake/clear_faults":
                state["faults"].clear()
            elif path == "/_fake/seed":
                objects = state["buckets"].setdefault(payload["bucket"], {})
                for i in range(payload.get("count", 1)):
                    name = payload["name"] % i if "%" in payload["name"] else payload["name"]
                    objects[name] = {"data": payload.get("data", "x").encode(), "updated": time.time(),
                                     "generation": 1, "updated_text": payload.get("updated_text")}
            elif path == "/_fake/drive_item":
                for i in range(payload.get("count", 1)):
                    title = payload.get("title")
                    item = drive_add(title % i if "count" in payload else title, payload.get("parent", "root"),
                                     payload.get("folder", False), payload.get("data", "").encode(),
                                     payload.get("modifiedDate"), payload.get("id"), payload.get("createdDate"))
                    # Members the service may add to an item (properties, capabilities...),
                    # "nest" deep when asked: {"properties": {"k": [[[...]]]}}.
                    if payload.get("nest"):
                        value = "leaf"
                        for _ in range(payload["nest"]):
                            value = [value]
                        item["properties"] = {"k": value}
                return self.send(200, drive_public(item))
            elif path == "/_fake/drive_export":
                drive_export(payload["dir"])
            elif path == "/_fake/drive_quota":
                state["quota"] = payload
            elif path == "/_fake/digests":
                state["digests_not_of_bytes"] = bool(payload.get("not_of_bytes"))
            elif path == "/_fake/reset":
                client = state["client"]
                state = fresh_state()
                state["client"] = client
            elif path != "/_fake/stats":
                return self.send(404, {"error": "no such control"})
            stats = {"grants": state["grants"], "calls": state["calls"],
                     "faults_left": sum(f["count"] for f in state["faults"]),
                     "token_in_url": state["token_in_url"], "damaged": damaged_count[0]}
        self.send(200, stats)

    # --- OAuth ---------------------------------------------------------------
    def token(self):
        form = {k: v[0] for k, v in parse_qs(self.body().decode(), keep_blank_values=True).items()}
        with lock:
            client = state["client"]
            if form.get("client_id") != client.get("client_id") or \
                    form.get("client_secret") != client.get("client_secret"):
                return self.send(401, {"error": "invalid_client", "error_description": "Unauthorized"})
            if form.get("grant_type") != "refresh_token" or not form.get("refresh_token"):
                return self.send(400, {"error": "unsupported_grant_type"})
            refresh = form["refresh_token"]
            if refresh.startswith("revoked"):
                return self.send(400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."})
            state["counter"] += 1
            token = "ya29.fake-%d" % state["counter"]
            state["tokens"][token] = refresh
            state["grants"][refresh] = state["grants"].get(refresh, 0) + 1
        self.send(200, {"access_token": token, "expires_in": 3599, "scope": "x", "token_type": "Bearer"})

    # --- Cloud Storage -------------------------------------------------------
    def gcs(self, path, q):
        upload = path.startswith("/upload/")
        rest = path[len("/upload/storage/v1/b/"):] if upload else path[len("/storage/v1/b/"):]
        segments = rest.split("/")
        bucket = unquote(segments[0])
        with lock:
            objects = state["buckets"].setdefault(bucket, {})
        if upload:
            data = self.body()
            return self.insert(bucket, objects, data, q)
        self.body()
        if len(segments) == 2 and segments[1] == "o":
            return self.list(bucket, objects, q)
        if len(segments) == 3 and segments[1] == "o":
            name = unquote(segments[2])
            with lock:
                obj = objects.get(name)
                if obj and self.command == "DELETE":
                    del objects[name]
                    mirror(bucket, name, None)
            if not obj:
                return self.error_json(404, "No such object: %s/%s" % (bucket, name))
            if self.command == "DELETE":
                return self.send(204, b"", "text/plain")
            if q.get("alt") == "media":
                return self.send(200, obj["data"], "application/octet-stream",
                                 {"x-goog-hash": goog_hash(digested(obj["data"]))})
            return self.send(200, self.resource(bucket, name, obj))
        self.error_json(404, "Not Found")

    def resource(self, bucket, name, obj):
        return {"kind": "storage#object", "id": "%s/%s/%d" % (bucket, name, obj["generation"]),
                "name": name, "bucket": bucket, "generation": str(obj["generation"]),
                "size": str(len(obj["data"])), "updated": obj.get("updated_text") or rfc3339(obj["updated"]),
                "storageClass": "STANDARD", "md5Hash": base64.b64encode(hashlib.md5(digested(obj["data"])).digest()).decode(),
                "crc32c": base64.b64encode(crc32c(obj["data"]).to_bytes(4, "big")).decode()}

    def insert(self, bucket, objects, data, q):
        if q.get("uploadType") != "multipart":
            return self.error_json(400, "uploadType must be multipart")
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/related") or "boundary=" not in ctype:
            return self.error_json(400, "Content-Type must be multipart/related")
        boundary = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
        delim = b"--" + boundary
        pieces = data.split(delim)
        # pieces: [preamble, part1, part2, "--\n..."]
        if len(pieces) < 4 or not pieces[3].startswith(b"--"):
            return self.error_json(400, "malformed multipart body")
        parts = []
        for piece in pieces[1:3]:
            piece = piece[2:] if piece.startswith(b"\r\n") else piece[1:] if piece.startswith(b"\n") else piece
            crlf, lf = piece.find(b"\r\n\r\n"), piece.find(b"\n\n")
            sep = b"\r\n\r\n" if crlf >= 0 and (lf < 0 or crlf < lf) else b"\n\n"
            head, _, content = piece.partition(sep)
            # The line break before the next delimiter belongs to the delimiter (RFC 2046).
            if sep == b"\r\n\r\n" and content.endswith(b"\r\n"):
                content = content[:-2]
            elif sep == b"\n\n" and content.endswith(b"\n"):
                content = content[:-1]
            parts.append((head, content))
        try:
            meta = json.loads(parts[0][1])
            name = meta["name"]
        except (ValueError, KeyError, TypeError):
            return self.error_json(400, "invalid metadata")
        content = arrived(self, parts[1][1])
        parts[1] = (parts[1][0], content)
        sent_md5 = meta.get("md5Hash")
        calculated = base64.b64encode(hashlib.md5(content).digest()).decode()
        if sent_md5 is not None and sent_md5 != calculated and not self.digest_unchecked:
            message = "Provided MD5 hash \"%s\" doesn't match calculated MD5 hash \"%s\"." % (sent_md5, calculated)
            return self.error_json(400, message, {"errors": [{"message": message, "domain": "global",
                                                              "reason": "invalid"}]})
        with lock:
            old = objects.get(name)
            # ifGenerationMatch: the live object's generation must be that
            # one; 0 means no live object may exist.
            want = q.get("ifGenerationMatch")
            if want is not None and str(old["generation"] if old else 0) != want:
                res = None
            else:
                gen = (old["generation"] + 1) if old else 1
                objects[name] = {"data": parts[1][1], "updated": time.time(), "generation": gen}
                mirror(bucket, name, parts[1][1])
                res = self.resource(bucket, name, objects[name])
        if res is None:
            return self.error_json(412, "Precondition Failed")
        self.send(200, res)

    def list(self, bucket, objects, q):
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter")
        try:
            max_results = int(q.get("maxResults", "1000"))
        except ValueError:
            return self.error_json(400, "invalid maxResults")
        # The service answers at most 1,000 entries a page whatever is asked.
        max_results = min(1000, max(1, max_results))
        start = base64.urlsafe_b64decode(q["pageToken"]).decode() if q.get("pageToken") else None
        with lock:
            names = sorted(n for n in objects if n.startswith(prefix))
            items, prefixes = [], []
            last = None
            for n in names:
                if start is not None and n <= start:
                    continue
                if len(items) + len(prefixes) >= max_results:
                    break
                last = n
                if delimiter:
                    cut = n.find(delimiter, len(prefix))
                    if cut >= 0:
                        p = n[:cut + len(delimiter)]
                        if p not in prefixes:
                            prefixes.append(p)
                        # skip the rest of this prefix
                        continue
                items.append(self.resource(bucket, n, objects[n]))
            more = last is not None and any(n > last and (start is None or n > start) for n in names[-1:])
        answer = {"kind": "storage#objects"}
        if items:
            answer["items"] = items
        if prefixes:
            answer["prefixes"] = prefixes
        if more:
            answer["nextPageToken"] = base64.urlsafe_b64encode(last.encode()).decode()
        self.send(200, answer)


def drive_handler(self, path, q):
    data = self.body()
    upload = path.startswith("/upload/")
    rest = path[len("/upload/drive/v2/"):] if upload else path[len("/drive/v2/"):]
    segments = [unquote(x) for x in rest.split("/")]
    with lock:
        if segments == ["about"] and self.command == "GET":
            quota = state["quota"]
            return self.send(200, {"kind": "drive#about", "quotaBytesTotal": str(quota["total"]),
                                   "quotaBytesUsedAggregate": str(quota["used"])})
        if segments == ["files"] and self.command == "GET":
            parsed = parse_q(q.get("q", ""))
            if parsed is None:
                return self.error_json(400, "Invalid Value", {"errors": [
                    {"domain": "global", "reason": "invalid", "message": "Invalid Value",
                     "locationType": "parameter", "location": "q"}]})
            parent, title = parsed
            items = sorted((i for i in drive_children(parent)
                            if (title is None or i["title"] == title) and not i["labels"]["trashed"]),
                           key=lambda i: i["id"])
            max_results = max(1, int(q.get("maxResults", "100")))
            start = int(q["pageToken"]) if q.get("pageToken", "").isdigit() else 0
            page = items[start:start + max_results]
            answer = {"kind": "drive#fileList", "items": [drive_public(i) for i in page]}
            if start + max_results < len(items):
                answer["nextPageToken"] = str(start + max_results)
            return self.send(200, answer)
        if segments == ["files"] and self.command == "POST":
            if upload:
                parsed = parse_multipart(self.headers.get("Content-Type", ""), data)
                if parsed is None or parsed[1] is None:
                    return self.error_json(400, "malformed multipart body")
                meta, content = parsed[0], arrived(self, parsed[1])
            else:
                try:
                    meta, content = json.loads(data), None
                except ValueError:
                    return self.error_json(400, "invalid JSON")
            parents = meta.get("parents") or [{"id": "root"}]
            parent = parents[0]["id"]
            if parent != "root" and parent not in state["drive"]:
                return self.error_json(404, "File not found: " + parent)
            item = drive_add(meta.get("title", "Untitled"), parent, meta.get("mimeType") == FOLDER,
                             content if content is not None else b"")
            if content is None and meta.get("mimeType") != FOLDER:
                item["data"] = b""
            return self.send(200, drive_public(item))
        if len(segments) == 2 and segments[0] == "files":
            item = state["drive"].get(segments[1])
            if item is None:
                return self.error_json(404, "File not found: " + segments[1])
            if self.command == "DELETE":
                drive_delete(item["id"])
                return self.send(204, b"", "text/plain")
            if self.command == "GET" and q.get("alt") == "media":
                if "data" not in item:
                    return self.error_json(400, "not downloadable")
                return self.send(200, item["data"], "application/octet-stream")
            if self.command == "GET":
                return self.send(200, drive_public(item))
            if self.command == "PUT" and upload:
                parsed = parse_multipart(self.headers.get("Content-Type", ""), data)
                if parsed is None or parsed[1] is None:
                    return self.error_json(400, "malformed multipart body")
                item["data"] = arrived(self, parsed[1])
                item["modifiedDate"] = rfc3339(time.time())
                return self.send(200, drive_public(item))
            if self.command == "PUT":
                remove = [x for x in q.get("removeParents", "").split(",") if x]
                add = [x for x in q.get("addParents", "").split(",") if x]
                item["parents"] = [p for p in item["parents"] if p["id"] not in remove] + [{"id": x} for x in add]
                return self.send(200, drive_public(item))
    self.error_json(404, "Not Found")


Handler.drive = drive_handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--store", help="also keep objects as files under this folder")
    args = ap.parse_args()
    global store_dir
    store_dir = args.store
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
