"""Shared plumbing of the storage-provider fakes (onedrive_fake.py,
dropbox_fake.py): a threaded HTTP/1.1 server on 127.0.0.1 that can speak TLS,
keeps its files in a local folder laid out like the destination's paths (so
the independent restore check can read them), records what it was asked and
injects faults on request. Standard library only.

Test control endpoints (no authentication):
  POST /_test/fault  {"match": "substring of the path", "method": "PUT"?,
                      "status": 503, "count": 1, "skip": 0, "retry_after": "2"?,
                      "body": {...}?, "drop": false, "after_bytes": N?}
                     queues a fault for the next matching requests after
                     "skip" of them have passed; "drop"
                     closes the connection without an answer (a client
                     may resend on a new connection by itself), "truncate"
                     cuts an answer short, "flip_byte" answers as usual
                     (headers and digests included) but with the middle
                     byte of the body flipped, as a cache serving a damaged
                     copy does; "damage_body" serves the request as usual
                     but its body arrives with the middle byte flipped
                     (damaged on the way): the fake stores what arrived and
                     answers its digests as the service documents, and
                     refuses it where the request carried a digest the
                     service checks, unless "unchecked" is also given; with
                     "once_each" each body is damaged only the first time
                     it comes (the same bytes sent again arrive whole).
  POST /_test/digests {"not_of_bytes": true}  from now on every digest the fake
                     answers (an upload's, a listing's, a download's) is that of
                     other bytes than those it stores, as a service that
                     encrypts or compresses at rest, or a gateway, answers;
                     false goes back to digests of the bytes.
  POST /_test/reset  forgets faults, the request log and the digests' form.
  GET  /_test/log    {"requests": [{"method", "path", "auth", "arg"}...],
                      "refreshes": n, "damaged": bodies damaged on the way}
"""
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 256 << 20


class State:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.RLock()
        self.faults = []
        self.requests = []
        self.damaged_once = set()
        self.damaged = 0
        self.refreshes = 0
        self.digests_not_of_bytes = False

    def digested(self, data):
        """The bytes the digests this fake answers are made of."""
        return b"stored at rest: " + data if self.digests_not_of_bytes else data

    def local(self, path):
        """The local file of a destination path; None when it would leave the root."""
        parts = [p for p in path.split("/") if p]
        for p in parts:
            if p in (".", "..") or "\0" in p:
                return None
        return os.path.join(self.root, *parts) if parts else self.root

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f["match"] in path and f.get("method", method) == method and f["count"] > 0:
                    if f.get("skip", 0) > 0:
                        f["skip"] -= 1
                        continue
                    f["count"] -= 1
                    return dict(f)
        return None


def write_atomically(local, data):
    os.makedirs(os.path.dirname(local), exist_ok=True)
    tmp = "%s.part-%d-%d" % (local, os.getpid(), threading.get_ident())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, local)


class BaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ProviderFake"
    sys_version = ""
    state = None  # set by serve()

    def log_message(self, fmt, *args):
        pass

    # ------------------------------------------------------------ plumbing
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too long")
        body = self.rfile.read(length) if length else b""
        if getattr(self, "damage_body", False) and body and getattr(self, "damage_once_each", False):
            seen = hashlib.sha1(body).hexdigest()
            with self.state.lock:
                self.damage_body = seen not in self.state.damaged_once
                self.state.damaged_once.add(seen)
        if getattr(self, "damage_body", False) and body:
            with self.state.lock:
                self.state.damaged += 1
            damaged = bytearray(body)
            damaged[len(damaged) // 2] ^= 0x01
            body = bytes(damaged)
        return body

    def answer(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        if getattr(self, "flip_byte", False) and body:
            damaged = bytearray(body)
            damaged[len(damaged) // 2] ^= 0x01
            body = bytes(damaged)
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def handle_control(self, method):
        st = self.state
        if self.path == "/_test/fault" and method == "POST":
            f = json.loads(self.read_body() or b"{}")
            f.setdefault("count", 1)
            f.setdefault("match", "")
            with st.lock:
                st.faults.append(f)
            self.answer(200, {})
            return True
        if self.path == "/_test/digests" and method == "POST":
            f = json.loads(self.read_body() or b"{}")
            with st.lock:
                st.digests_not_of_bytes = bool(f.get("not_of_bytes"))
            self.answer(200, {})
            return True
        if self.path == "/_test/reset" and method == "POST":
            self.read_body()
            with st.lock:
                st.faults.clear()
                st.requests.clear()
                st.digests_not_of_bytes = False
            self.answer(200, {})
            return True
        if self.path == "/_test/log" and method == "GET":
            with st.lock:
                self.answer(200, {"requests": st.requests, "refreshes": st.refreshes, "damaged": st.damaged})
            return True
        return False

    def dispatch(self, method):
        self.damage_body = False
        try:
            if self.path.startswith("/_test/"):
                if not self.handle_control(method):
                    self.answer(404, {})
                return
            with self.state.lock:
                self.state.requests.append({
                    "method": method, "path": self.path, "host": self.headers.get("Host", ""),
                    "auth": self.headers.get("Authorization", ""),
                    "arg": self.headers.get("Dropbox-API-Arg", ""),
                    "range": self.headers.get("Content-Range", "")})
            fault = self.state.take_fault(method, self.path)
            self.flip_byte = bool(fault and fault.get("flip_byte"))
            self.damage_body = bool(fault and fault.get("damage_body"))
            self.damage_once_each = bool(fault and fault.get("once_each"))
            self.digest_unchecked = bool(fault and fault.get("unchecked"))
            if self.flip_byte or self.damage_body:
                fault = None
            if fault:
                self.read_body()
                if fault.get("drop"):
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if fault.get("truncate"):
                    # An answer cut short: announced longer than what comes.
                    self.close_connection = True
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.write(b'{"partial"')
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                headers = {}
                if fault.get("retry_after") is not None:
                    headers["Retry-After"] = str(fault["retry_after"])
                body = fault.get("body", "")
                ctype = "application/json" if isinstance(body, (dict, list)) else fault.get("content_type", "text/html")
                self.answer(fault.get("status", 500), body, ctype, headers)
                return
            self.route(method)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def route(self, method):  # pragma: no cover - each fake overrides
        self.answer(404, {})


def serve(handler_class, args):
    """Starts the server on 127.0.0.1 (TLS with --cert/--key), prints PORT."""
    handler_class.state = State(args.root)
    server = ThreadingHTTPServer(("127.0.0.1", args.port or 0), handler_class)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def add_common_arguments(ap):
    ap.add_argument("--root", required=True, help="folder that holds the stored files")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
