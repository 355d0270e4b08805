#!/usr/bin/env python3
"""Forwarding HTTP proxy in front of a real S3 server that damages chosen answers.

Usage: s3_fault_proxy.py UPSTREAM_PORT RULES.json LOG.jsonl
Every request is forwarded to 127.0.0.1:UPSTREAM_PORT as it came (signed
headers included) and the upstream answer is sent back, unless a rule
matches. RULES is re-read for every request: {"generation": n, "rules": [
{"method", "path" (a regular expression searched in the path with its
query), "fault", "times", and optionally "with_header" or "without_header",
a request header that must be present or absent, or "after", {"method",
"path"}: the rule applies only to requests that come after a request so
matched}]}; a new generation starts every rule's count again. A rule with
"hold_until" (a file path) holds each
request it matches until that file exists (60 s at most), then serves it
as the rule says; while it holds one, the file "<hold_until>.waiting"
exists (made when the hold begins, whole request received). A rule damages
the first "times" answers it matches ("pass" damages nothing: with
"hold_until", a hold alone):
  "cut_headers"  the status line and half a header line, then the connection closes
  "unframed"     the body without Content-Length, ended by closing the connection
  "short"        the real Content-Length but half the body, then the connection closes
  "empty"        the status and headers with an empty body (Content-Length: 0)
  "flip_byte"    the body with its middle byte flipped; with "at": n, its byte n
                 (counted from the end where n is negative), for a body whose
                 middle may lie in a part that still parses damaged (a path
                 in a folder's configuration, as long as TMPDIR is)
  "etag_not_md5" the answer's single-part ETag replaced by another 32-hex one, the
                 same for the same object, as servers that encrypt or compress
                 at rest and gateways send; with "in_listings": true, also
                 every <ETag> of a listing's answer (so for "etag_kms")
  "ignore_if_none_match"  the request forwarded without its If-None-Match, as a
                 server that takes the header but does not honour it
  "ignore_if_match"  the same for If-Match
  "damage_body"  the request's body forwarded with its middle byte flipped and
                 every header as it came (its Content-MD5 too, which a server
                 that checks no digest of the payload never looks at)
  "damage_body_drop_md5"  the same, forwarded without its Content-MD5
  "damage_body_checked"   the same damage in front of a server that checks
                 Content-MD5 as S3 does: with the header, 400 BadDigest in the
                 upstream's place; without it, forwarded damaged
                 A damage rule with "once_each": true damages each body only
                 the first time it comes (the same bytes sent again pass whole);
                 one with "etag" (a form below without its "etag_": "weak",
                 "missing", "multipart", "not_md5", "kms") also answers in that form
  "omit_keys"    a listing's answer without the <Contents> entries whose <Key>
                 the rule's "keys" (a regular expression) finds, as a listing
                 that leaves objects out
  "etag_weak"    the answer's ETag in its weak form (W/"...")
  "etag_missing" the answer without an ETag
  "etag_multipart"  the answer's ETag replaced by one of an upload in parts
                 ("<32 hex>-3"), as some servers answer a single PUT
  "etag_kms"     the answer says the object is encrypted with a KMS key
                 (x-amz-server-side-encryption: aws:kms) and its ETag is no MD5
  "flip_random"  the body with one byte flipped at a random place, another for
                 each answer, as damage on the way does
  "lag"          (on a PUT) the write goes through, and the next "reads" GETs of
                 the same path (default 1) answer what the path held before it:
                 the older object, or 404 NoSuchKey for a new key, as a server
                 whose reads lag behind its writes; with "seconds": s, every
                 GET of the path within s seconds of the write instead (with
                 "chance": p as well, each such GET only with probability p,
                 drawn from a generator seeded by "seed", as reads that reach
                 a replica that has or has not caught up); with
                 "damage_body": true, the body stored with its middle byte
                 flipped, as a write that arrived damaged
These answer in the upstream's place; the request never reaches it:
  "stale"        the answer this proxy gave last to the same method and path,
                 as a cache or a replica that lags (forwarded when there is none);
                 with "back": n, the version n before the latest of the bodies
                 answered there (each version a body other than the one before
                 it), as a replica that serves an older version
  "not_implemented"  501 NotImplemented, as servers without conditional writes answer their header
  "bad_request"      400 InvalidArgument, as other such servers do
  "forbidden"        403 AccessDenied
  "cold"             403 InvalidObjectState, as a read of an object of a cold storage class
  "missing", "not_found"
                     404 NoSuchKey (to HEAD: the status and headers alone), as
                     a replica that does not have the object yet answers
  "precondition_failed"  412 PreconditionFailed, as a server that refuses a
                     conditional write
  "internal_error"   500 InternalError
  "answer_lost"    the request reaches the upstream (a write is stored), and the
                 answer is 500 InternalError in the upstream's place; with
                 "reset": true, the connection closes with no answer at all
A rule with "hold_answer_until" (a file path) forwards the request, then
holds the upstream's answer until that file exists (60 s at most; the file
"<hold_answer_until>.waiting" exists meanwhile): a client killed meanwhile
made a write that arrived without hearing so.
A rules file may also hold "replica": {"seconds": s} (optionally "chance":
p, "seed": n, "keys": a regular expression searched in the path, "clock": a
file that holds the time in seconds, as a test's own clock writes it; the
monotonic clock where it is absent): from then on every write (PUT, DELETE,
a multi-object delete, a completed multipart upload) is noted with its time,
and reads behave as a replica that lags as a whole: a GET or HEAD of a key
answers what the key held s seconds before (its older version, or 404 for a
key written or deleted since), and a listing leaves out keys written since
and still shows keys deleted since (with their older ETag and size), each
read or listing with probability p (1 where absent, drawn from a generator
seeded by "seed"). What the key held before the first noted write is read
from the upstream right before that write.
Each request is appended to LOG as one JSON line (method, path, fault or null,
and "md5": whether a body came with a Content-MD5 that is its MD5, "ok",
"wrong" or "missing"; null without a body; "sent" and "answered": the bytes
of the request's body and of the answer's).
Listens on 127.0.0.1 on a free port and prints "PORT <n>" when ready.
Standard library only.
"""
import base64
import hashlib
import http.client
import json
import os
import random
import re
import socket
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate, parsedate_to_datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

upstream_port = int(sys.argv[1])
rules_path = sys.argv[2]
log_path = sys.argv[3]
lock = threading.Lock()
generation = None
used = {}
# Rules whose "after" request has come, by index (this generation).
opened = set()
# The last upstream answer to each (method, path): status, reason, headers, body.
answers = {}
# Paths whose reads lag behind a write: path -> [reads left, the answer before it or None,
# the monotonic time until which every read lags, or None, the chance that one does, or None].
lagging = {}
# The draws of "chance" lags, and the seed they were last seeded with.
lag_random = random.Random(0)
lag_seed = [None]
# The replica: its settings as last read (None: off), its random draws, and
# each written path's history: {"initial": state, "writes": [(time, state)]},
# a state being None (absent) or (headers, body, size), body None where it
# was too large to keep (the upstream's current copy is served then).
replica_random = random.Random(0)
replica_seed = [None]
replica_history = {}
# The MD5s of bodies a "once_each" rule damaged.
damaged_once = set()
# The upstream answers to each (method, path) whose body differs from the one
# before, oldest first (at most 16).
versions = {}


REFUSALS = {
    "not_implemented": (501, "Not Implemented", "NotImplemented",
                        "A header you provided implies functionality that is not implemented"),
    "bad_request": (400, "Bad Request", "InvalidArgument", "Unsupported header If-None-Match"),
    "forbidden": (403, "Forbidden", "AccessDenied", "Access Denied"),
    "not_found": (404, "Not Found", "NoSuchKey", "The specified key does not exist."),
    "bad_digest": (400, "Bad Request", "BadDigest",
                   "The Content-MD5 you specified did not match what we received."),
    "cold": (403, "Forbidden", "InvalidObjectState", "The operation is not valid for the object's storage class"),
    "missing": (404, "Not Found", "NoSuchKey", "The specified key does not exist."),
    "internal_error": (500, "Internal Server Error", "InternalError",
                       "We encountered an internal error. Please try again."),
    "precondition_failed": (412, "Precondition Failed", "PreconditionFailed",
                            "At least one of the pre-conditions you specified did not hold"),
}
DAMAGES = ("damage_body", "damage_body_drop_md5", "damage_body_checked")


def md5_check(body, headers):
    if not body:
        return None
    sent = headers.get("Content-MD5")
    if sent is None:
        return "missing"
    return "ok" if sent == base64.b64encode(hashlib.md5(body).digest()).decode() else "wrong"


def flipped(body, at=None):
    """The body with its middle byte flipped, or its byte at (from the end
    where at is negative)."""
    damaged = bytearray(body)
    index = len(damaged) // 2 if at is None else (at if at >= 0 else len(damaged) + at)
    damaged[min(max(index, 0), len(damaged) - 1)] ^= 0x01
    return bytes(damaged)


def fault_for(method, path, headers):
    global generation, used, opened
    with open(rules_path) as f:
        script = json.load(f)
    with lock:
        if script["generation"] != generation:
            generation = script["generation"]
            used = {}
            opened = set()
        chosen = None
        for index, rule in enumerate(script["rules"]):
            if chosen is not None:
                break
            if rule.get("method", method) != method or not re.search(rule["path"], path):
                continue
            if "after" in rule and index not in opened:
                continue
            if "with_header" in rule and rule["with_header"] not in headers:
                continue
            if "without_header" in rule and rule["without_header"] in headers:
                continue
            if used.get(index, 0) >= rule.get("times", 1):
                continue
            used[index] = used.get(index, 0) + 1
            chosen = rule
        for index, rule in enumerate(script["rules"]):
            after = rule.get("after")
            if after and after.get("method", method) == method and re.search(after["path"], path):
                opened.add(index)
        return chosen


KEEP_LIMIT = 4 << 20


def replica_settings():
    """The replica's settings from the rules file (None: off)."""
    with open(rules_path) as f:
        settings = json.load(f).get("replica")
    with lock:
        if settings and settings.get("seed") is not None and settings["seed"] != replica_seed[0]:
            replica_seed[0] = settings["seed"]
            replica_random.seed(settings["seed"])
    return settings


def replica_now(settings):
    clock = settings.get("clock")
    if clock:
        try:
            with open(clock) as f:
                return float(f.read().strip())
        except (OSError, ValueError):
            pass
    return time.monotonic()


def split_path(path):
    """(bucket, key, query dict) of a path-style request."""
    parts = urllib.parse.urlsplit(path)
    segments = parts.path.split("/", 2)
    bucket = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
    key = urllib.parse.unquote(segments[2]) if len(segments) > 2 else ""
    return bucket, key, urllib.parse.parse_qs(parts.query, keep_blank_values=True)


def replica_key(path):
    bucket, key, _ = split_path(path)
    return "/%s/%s" % (bucket, key)


def replica_applies(settings, key):
    return settings and ("keys" not in settings or re.search(settings["keys"], key))


def replica_visible(settings, key):
    """What a lagging read of the key shows: (True, state) where it differs
    from the upstream's current copy, else (False, None)."""
    with lock:
        history = replica_history.get(key)
        if not history or not history["writes"]:
            return False, None
        if settings.get("chance") is not None and replica_random.random() >= settings["chance"]:
            return False, None
        cutoff = replica_now(settings) - settings["seconds"]
        visible = None
        index = -1
        for i, (written, state) in enumerate(history["writes"]):
            if written <= cutoff:
                index = i
        if index == len(history["writes"]) - 1:
            return False, None
        visible = history["initial"] if index < 0 else history["writes"][index][1]
        return True, visible


def replica_note_write(settings, key, state_before, state_after):
    with lock:
        history = replica_history.setdefault(key, {"initial": state_before, "writes": []})
        history["writes"].append((replica_now(settings), state_after))


def state_from_upstream(before):
    if before is None:
        return None
    status, reason, headers, payload, length = before
    return (headers, payload if len(payload) <= KEEP_LIMIT else None, len(payload))


def adjusted_listing(settings, payload, bucket, prefix):
    """A listing's answer as the lagging replica shows it."""
    if settings.get("chance") is not None:
        with lock:
            if replica_random.random() >= settings["chance"]:
                return payload
    text = payload.decode("utf-8")
    entries = {}
    order = []
    for match in re.finditer(r"<Contents>.*?</Contents>", text, flags=re.S):
        key = re.search(r"<Key>(.*?)</Key>", match.group(0), flags=re.S).group(1)
        entries[key] = match.group(0)
        order.append(key)
    truncated = "<IsTruncated>true</IsTruncated>" in text
    last = order[-1] if order else None
    with lock:
        keys = [k for k in replica_history if k.startswith("/%s/%s" % (bucket, prefix))]
    changed = False
    for full in keys:
        if not replica_applies(settings, full):
            continue
        name = full[len(bucket) + 2:]
        escaped = name.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        lagging, state = replica_visible(dict(settings, chance=None), full)
        if not lagging:
            continue
        changed = True
        if state is None:
            if escaped in entries:
                del entries[escaped]
            continue
        headers, body, size = state
        etag = next((v for k, v in headers if k.lower() == "etag"), '""')
        modified = next((v for k, v in headers if k.lower() == "last-modified"), None)
        when = (parsedate_to_datetime(modified) if modified else parsedate_to_datetime(formatdate(usegmt=True)))
        stamp = when.strftime("%Y-%m-%dT%H:%M:%S.000Z")
        if escaped not in entries and truncated and last is not None and escaped > last:
            continue
        entries[escaped] = ("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag><Size>%d</Size>"
                            "<StorageClass>STANDARD</StorageClass></Contents>"
                            % (escaped, stamp, etag.replace('"', "&quot;"), size))
    if not changed:
        return payload
    body = "".join(entries[k] for k in sorted(entries))
    first = text.find("<Contents>")
    if first < 0:
        anchor = text.find("<IsTruncated>")
        anchor = text.find("</IsTruncated>", anchor) + len("</IsTruncated>") if anchor >= 0 else text.rfind("</")
        first = end = anchor
    else:
        end = text.rfind("</Contents>") + len("</Contents>")
    text = text[:first] + body + text[end:]
    text = re.sub(r"<KeyCount>\d+</KeyCount>", "<KeyCount>%d</KeyCount>" % len(entries), text)
    return text.encode("utf-8")


def hold(until):
    if not until:
        return
    open(until + ".waiting", "a").close()
    deadline = time.monotonic() + 60
    while until and not os.path.exists(until) and time.monotonic() < deadline:
        time.sleep(0.02)


def etag_form(headers, form):
    """The answer's headers with its ETag in the form named."""
    if form == "missing":
        return [(k, v) for k, v in headers if k.lower() != "etag"]
    changed = {
        "not_md5": not_md5,
        "weak": lambda v: "W/" + v,
        "multipart": lambda v: '"%s-3"' % v.strip('"')[:32],
        "kms": not_md5,
    }[form]
    headers = [(k, changed(v) if k.lower() == "etag" else v) for k, v in headers]
    if form == "kms":
        headers.append(("x-amz-server-side-encryption", "aws:kms"))
    return headers


def upstream_get(path, headers):
    """What the upstream holds at the path now: (status, reason, headers, body), or None for 404."""
    upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
    keep = ("authorization", "x-amz-date", "x-amz-security-token", "host")
    upstream.request("GET", path, headers={k: v for k, v in headers.items() if k.lower() in keep})
    answer = upstream.getresponse()
    payload = answer.read()
    upstream.close()
    if answer.status == 404:
        return None
    return (answer.status, answer.reason,
            [(k, v) for k, v in answer.getheaders()
             if k.lower() not in ("content-length", "transfer-encoding", "connection")], payload, len(payload))


def not_md5(etag):
    """Another 32-hex ETag for a single-part one, stable for the same object."""
    if not re.fullmatch(r'"?[0-9a-fA-F]{32}"?', etag):
        return etag
    return '"%s"' % hashlib.md5(("at rest " + etag.strip('"')).encode()).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        self.settings_for_write = None
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        self.md5 = md5_check(body, self.headers)
        self.sent = len(body) if body else 0
        settings = replica_settings()
        if settings and self.command in ("GET", "HEAD"):
            bucket, key, query = split_path(self.path)
            full = replica_key(self.path)
            if key and replica_applies(settings, full):
                lagging, state = replica_visible(settings, full)
                if lagging and state is None:
                    return self.refuse("replica", "missing")
                if lagging and state[1] is not None:
                    headers, payload, size = state
                    # The answer's ETag in the form a rule gives every answer.
                    rule = fault_for(self.command, self.path, self.headers)
                    if rule and rule["fault"].startswith("etag_"):
                        headers = etag_form(headers, rule["fault"][len("etag_"):])
                    return self.send_answer("replica", 200, "OK", headers, payload, size)
        if settings and self.command in ("PUT", "DELETE", "POST"):
            return self.replica_write(settings, body)
        return self.handle_rest(body, settings)

    def handle_rest(self, body, settings=None):
        if self.command == "GET":
            with lock:
                lag = lagging.get(self.path)
                if lag and lag[2] is not None:
                    if time.monotonic() < lag[2] and (lag[3] is None or lag_random.random() < lag[3]):
                        before = lag[1]
                    else:
                        lag = None
                elif lag and lag[0] > 0:
                    lag[0] -= 1
                    before = lag[1]
                else:
                    lag = None
            if lag:
                if before is None:
                    return self.refuse("lag", "missing")
                status, reason, answer_headers, payload, length = before
                return self.send_answer("lag", status, reason, answer_headers, payload, length)
        rule = fault_for(self.command, self.path, self.headers)
        fault = rule["fault"] if rule else None
        hold(rule.get("hold_until") if rule else None)
        if fault == "lag" and self.command == "PUT":
            if rule.get("damage_body") and body:
                body = flipped(body)
            before = upstream_get(self.path, self.headers)
            with lock:
                until = time.monotonic() + rule["seconds"] if "seconds" in rule else None
                if "seed" in rule and rule["seed"] != lag_seed[0]:
                    lag_seed[0] = rule["seed"]
                    lag_random.seed(rule["seed"])
                lagging[self.path] = [rule.get("reads", 1), before, until, rule.get("chance")]
        form = rule.get("etag") if rule else None
        if fault in DAMAGES and body and rule.get("once_each"):
            seen = hashlib.md5(body).hexdigest()
            with lock:
                if seen in damaged_once:
                    fault = None
                damaged_once.add(seen)
        if fault in DAMAGES and body:
            body = flipped(body)
            if fault == "damage_body_checked" and "Content-MD5" in self.headers:
                fault = "bad_digest"
        if fault in REFUSALS:
            return self.refuse(fault)
        key = (self.command, self.path)
        with lock:
            earlier = answers.get(key) if fault == "stale" else None
            back = rule.get("back", 0) if fault == "stale" else 0
            if back:
                kept = versions.get(key, [])
                earlier = kept[-1 - back] if len(kept) > back else None
        if earlier:
            status, reason, answer_headers, payload, length = earlier
        else:
            upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
            dropped = ("connection",)
            if fault == "ignore_if_none_match":
                dropped += ("if-none-match",)
            elif fault == "ignore_if_match":
                dropped += ("if-match",)
            elif fault == "damage_body_drop_md5":
                dropped += ("content-md5",)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in dropped}
            upstream.request(self.command, self.path, body=body, headers=headers)
            answer = upstream.getresponse()
            payload = answer.read() if self.command != "HEAD" else b""
            status, reason = answer.status, answer.reason
            length = int(answer.getheader("Content-Length") or 0)
            answer_headers = [(k, v) for k, v in answer.getheaders()
                              if k.lower() not in ("content-length", "transfer-encoding", "connection")]
            upstream.close()
            self.note_replica_write(status, answer_headers)
            hold(rule.get("hold_answer_until") if rule else None)
            if fault == "answer_lost":
                if rule.get("reset"):
                    self.log_request_fault(fault)
                    return self.hang_up()
                return self.refuse(fault, "internal_error")
            with lock:
                answers[key] = (status, reason, answer_headers, payload, length)
                kept = versions.setdefault(key, [])
                if not kept or kept[-1][3] != payload:
                    kept.append(answers[key])
                    del kept[:-16]
        if settings and self.command == "GET" and 200 <= status < 300:
            bucket, key, query = split_path(self.path)
            if not key and b"<ListBucketResult" in payload:
                payload = adjusted_listing(settings, payload, bucket, query.get("prefix", [""])[0])
        if fault and fault.startswith("etag_"):
            form = fault[len("etag_"):]
        if form:
            answer_headers = etag_form(answer_headers, form)
            if form in ("not_md5", "kms") and rule and rule.get("in_listings") and b"<ListBucketResult" in payload:
                payload = re.sub(rb"<ETag>(.*?)</ETag>",
                                 lambda m: b"<ETag>" + not_md5(m.group(1).decode().replace("&quot;", '"'))
                                 .replace('"', "&quot;").encode() + b"</ETag>",
                                 payload)
        if fault == "omit_keys":
            omitted = re.compile(rule["keys"])
            payload = re.sub(rb"<Contents>.*?</Contents>",
                             lambda m: b"" if omitted.search(re.search(rb"<Key>(.*?)</Key>", m.group(0)).group(1)
                                                             .decode()) else m.group(0),
                             payload, flags=re.S)
        if fault == "flip_random" and payload:
            payload = bytearray(payload)
            payload[random.randrange(len(payload))] ^= 1 << random.randrange(8)
            payload = bytes(payload)
        self.send_answer(fault, status, reason, answer_headers, payload, length, rule.get("at") if rule else None)

    def replica_write(self, settings, body):
        """A write forwarded as any other, noted in the replica's history."""
        bucket, key, query = split_path(self.path)
        keys = []
        if self.command == "POST" and "delete" in query and body:
            keys = ["/%s/%s" % (bucket, urllib.parse.unquote(k.decode()))
                    for k in re.findall(rb"<Key>(.*?)</Key>", body, flags=re.S)]
        elif key and "partNumber" not in query and (self.command != "POST" or "uploadId" in query):
            keys = [replica_key(self.path)]
        keys = [k for k in keys if replica_applies(settings, k)]
        before = {}
        for full in keys:
            with lock:
                known = full in replica_history
            if not known:
                before[full] = state_from_upstream(upstream_get(urllib.parse.quote(full), self.headers))
        self.settings_for_write = (settings, keys, before, body)
        return self.handle_rest(body, settings)

    def note_replica_write(self, status, answer_headers):
        if not getattr(self, "settings_for_write", None):
            return
        settings, keys, before, body = self.settings_for_write
        self.settings_for_write = None
        if not 200 <= status < 300:
            return
        for full in keys:
            if self.command == "DELETE" or self.command == "POST" and full != replica_key(self.path):
                after = None
            else:
                etag = next((v for k, v in answer_headers if k.lower() == "etag"), None)
                headers = [("Last-Modified", formatdate(usegmt=True))]
                if etag:
                    headers.append(("ETag", etag))
                headers += [(k, v) for k, v in self.headers.items()
                            if k.lower().startswith("x-amz-meta-") or k.lower() == "content-type"]
                kept = body if self.command == "PUT" and body is not None and len(body) <= KEEP_LIMIT else None
                after = (headers, kept if self.command == "PUT" else None,
                         len(body) if self.command == "PUT" and body else 0)
            replica_note_write(settings, full, before.get(full), after)

    def send_answer(self, fault, status, reason, answer_headers, payload, length, at=None):
        self.log_request_fault(fault, len(payload))
        status_line = ("HTTP/1.1 %d %s\r\n" % (status, reason)).encode()
        if fault == "cut_headers":
            self.wfile.write(status_line + b"x-amz-request-id: 4F2")
            return self.hang_up()
        if fault == "empty":
            payload = b""
        elif fault == "flip_byte" and payload:
            payload = flipped(payload, at)
        head = status_line + b"".join(("%s: %s\r\n" % (k, v)).encode() for k, v in answer_headers)
        if fault == "unframed":
            self.wfile.write(head + b"\r\n" + payload)
            return self.hang_up()
        head += ("Content-Length: %d\r\n\r\n" % (len(payload) if self.command != "HEAD" else length)).encode()
        if fault == "short":
            self.wfile.write(head + payload[: len(payload) // 2])
            return self.hang_up()
        self.wfile.write(head + payload)

    def log_request_fault(self, fault, answered=0):
        with lock, open(log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "fault": fault, "md5": self.md5,
                                  "sent": self.sent, "answered": answered}) + "\n")

    def refuse(self, fault, refusal=None):
        self.log_request_fault(fault)
        status, reason, code, message = REFUSALS[refusal or fault]
        payload = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                   '<RequestId>4F2</RequestId></Error>' % (code, message)).encode()
        self.wfile.write(("HTTP/1.1 %d %s\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n\r\n"
                          % (status, reason, len(payload))).encode() + (payload if self.command != "HEAD" else b""))

    def hang_up(self):
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
