#!/usr/bin/env python3
"""Stand-in for the Amazon Drive service (its version 1 REST API) on loopback.

The service itself has closed, so the client is tested against this fake,
written from the request and answer forms that the client's documentation
gives.  Standard library only.  Listens on 127.0.0.1 on a free port (or
--port) and prints "PORT <n>" when ready.  One server plays every host:

  POST /auth/o2/token                    refresh-token grant (form body)
  GET  /drive/v1/account/endpoint        {"contentUrl", "metadataUrl"}
  GET  /drive/v1/account/quota           {"available"}
  GET  /user/profile                     the account's profile
  GET  /drive/v1/nodes/?filters=isRoot:true
  GET  /drive/v1/nodes/<id>/children[?startToken=..][&filters=name:..]
  POST /drive/v1/nodes                   create a folder (JSON body)
  POST /drive/v1/nodes/<id>/children     move {"fromParent", "childId"}
  PATCH /drive/v1/nodes/<id>             rename {"name"}
  PUT  /drive/v1/trash/<id>              move a node to the trash
  POST /cdproxy/nodes?suppress=deduplication   upload (multipart)
  PUT  /cdproxy/nodes/<id>/content       overwrite (multipart, content only)
  GET  /cdproxy/nodes/<id>/content       download

Every call but the token grant needs "Authorization: Bearer <token>" with a
token this server handed out; anything else is answered 401.

Test control (JSON in and out):
  POST /_control/faults     {"faults": [{"method": "GET", "path": "regex",
                             "status": 500, "body": "...", "contentType": "...",
                             "drop": false, "times": 1, "retryAfter": "5"?}]}:
                             the next matching requests are answered so (with
                             that Retry-After), or the connection is closed
                             without an answer when "drop" is true; with
                             "damageBody": true an upload is served as usual
                             but its content arrives with its middle byte
                             flipped (damaged on the way): the damaged bytes
                             are stored and the answer lists their MD5;
                             with "onceEach" each content is damaged only
                             the first time it comes
  POST /_control/expire     forget every access token handed out
  POST /_control/revoke     {"refreshToken": "..."}: grants for it fail
                            with "invalid_grant"
  POST /_control/pagesize   {"size": 200}
  POST /_control/miscount   {"times": 1}: the next children listings report
                            one more than their "count"
  POST /_control/rename     {"id": "...", "name": "..."}: rename a node
  GET  /_control/log        every request: [{"method", "path", "query"}]
  POST /_control/clearlog
  POST /_control/damaged    {"damaged": uploads damaged on the way so far}
  POST /_control/clearfaults  forget every fault still queued
  GET  /_control/nodes      every node, trashed ones included
  POST /_control/mknodes    {"parent": "...", "names": [...], "kind": "FILE",
                            "nest": N (a member nested N deep, as a service may add)}:
                            nodes made directly (no name check); answers
                            their records
  POST /_control/export     {"dir": "..."}: writes every file that is not in
                            the trash to <dir>/<its path>
"""
import argparse
import hashlib
import json
import os
import re
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

lock = threading.RLock()
ROOT_ID = "rootNode0000000000000001"
nodes = {}          # id -> node record (the service's JSON object)
contents = {}       # id -> bytes
tokens = set()
revoked = set()
faults = []
request_log = []
damaged_once = set()  # the contents a "onceEach" fault damaged
damaged_count = [0]
page_size = [200]
miscount = [0]


def now_text():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def content_properties(data):
    """As the service describes a file's content: its size and MD5 (hex)."""
    return {"size": len(data), "contentType": "application/octet-stream", "md5": hashlib.md5(data).hexdigest()}


def new_id():
    return uuid.uuid4().hex[:22]


def reset():
    nodes.clear()
    contents.clear()
    nodes[ROOT_ID] = {"id": ROOT_ID, "name": None, "kind": "FOLDER", "parents": [], "isRoot": True,
                      "status": "AVAILABLE", "modifiedDate": now_text()}


def children_of(folder_id):
    return [n for n in nodes.values() if folder_id in n["parents"] and n["status"] == "AVAILABLE"]


def find_child(folder_id, name):
    for n in children_of(folder_id):
        if n["name"] == name:
            return n
    return None


def path_of(node):
    """The node's path from the root, or None when it or a folder above it
    is in the trash (or a name could leave the export folder)."""
    names = []
    while not node.get("isRoot"):
        if node["status"] != "AVAILABLE" or not node["parents"]:
            return None
        if node["name"] in (None, "", ".", "..") or "/" in node["name"]:
            return None
        names.append(node["name"])
        node = nodes.get(node["parents"][0])
        if node is None:
            return None
    return list(reversed(names))


def export(directory):
    for node_id, node in nodes.items():
        if node["kind"] != "FILE":
            continue
        names = path_of(node)
        if names is None:
            continue
        target = os.path.join(directory, *names)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(contents.get(node_id, b""))


def parse_multipart(body, content_type):
    m = re.search(r"boundary=(.+)$", content_type or "")
    if not m:
        return None
    boundary = m.group(1).strip().encode()
    parts = {}
    delimiter = b"--" + boundary
    if not body.startswith(delimiter + b"\r\n"):
        return None
    end = body.rfind(b"\r\n" + delimiter + b"--")
    if end < 0:
        return None
    pos = 0
    while True:
        start = body.find(delimiter + b"\r\n", pos)
        if start < 0 or start >= end:
            break
        head_start = start + len(delimiter) + 2
        head_end = body.find(b"\r\n\r\n", head_start)
        if head_end < 0:
            return None
        headers = body[head_start:head_end].decode()
        nxt = body.find(b"\r\n" + delimiter, head_end + 4)
        value = body[head_end + 4:nxt]
        nm = re.search(r'name="([^"]*)"', headers)
        if nm:
            parts[nm.group(1)] = (headers, value)
        pos = nxt + 2
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AmazonDriveFake"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # --- answers ------------------------------------------------------------
    def answer(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, message, code=None, info=None):
        doc = {"message": message}
        if code:
            doc["code"] = code
        if info:
            doc["info"] = info
        self.answer(status, doc)

    def base(self):
        return "http://%s" % self.headers.get("Host")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    # --- dispatch -----------------------------------------------------------
    def handle_any(self, method):
        parts = urlsplit(self.path)
        path, query = parts.path, parts.query
        body = self.read_body()
        if path.startswith("/_control/"):
            return self.control(method, path, body)
        with lock:
            request_log.append({"method": method, "path": path, "query": query,
                                "contentType": self.headers.get("Content-Type"),
                                "authorization": self.headers.get("Authorization")})
            fault = None
            for f in faults:
                if f["times"] > 0 and f.get("method", method) == method and re.search(f["path"], path):
                    f["times"] -= 1
                    fault = dict(f)
                    break
        self.damage_body = bool(fault and fault.get("damageBody"))
        self.damage_once_each = bool(fault and fault.get("onceEach"))
        if self.damage_body:
            fault = None
        if fault is not None:
            if fault.get("drop"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            headers = {"Retry-After": str(fault["retryAfter"])} if fault.get("retryAfter") is not None else None
            return self.answer(fault["status"], fault.get("body", ""), fault.get("contentType", "text/html"), headers)
        if path == "/auth/o2/token" and method == "POST":
            return self.token(body)
        auth = self.headers.get("Authorization", "")
        with lock:
            authorised = auth.startswith("Bearer ") and auth[7:] in tokens
        if not authorised:
            return self.error(401, "Token has expired")
        with lock:
            return self.service(method, path, query, body)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_PATCH(self):
        self.handle_any("PATCH")

    # --- token grant --------------------------------------------------------
    def token(self, body):
        form = {k: v[0] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
        if form.get("grant_type") != "refresh_token" or not form.get("client_id") or not form.get("client_secret"):
            return self.answer(400, {"error": "invalid_request"})
        with lock:
            if form.get("refresh_token") in revoked or not form.get("refresh_token"):
                return self.answer(400, {"error": "invalid_grant", "error_description": "revoked"})
            token = "Atza|" + uuid.uuid4().hex
            tokens.add(token)
        self.answer(200, {"access_token": token, "token_type": "bearer", "expires_in": 3600,
                          "refresh_token": form["refresh_token"]})

    # --- the service --------------------------------------------------------
    def service(self, method, path, query, body):
        # "+" is a plus sign here, not a blank (the client sends it unescaped).
        q = {}
        for pair in query.split("&") if query else []:
            key, _, value = pair.partition("=")
            q[unquote(key)] = unquote(value)
        if method == "GET" and path == "/drive/v1/account/endpoint":
            return self.answer(200, {"contentUrl": self.base() + "/cdproxy/",
                                     "metadataUrl": self.base() + "/drive/v1/",
                                     "customerExists": True})
        if method == "GET" and path == "/drive/v1/account/quota":
            used = sum(len(c) for c in contents.values())
            return self.answer(200, {"quota": 1 << 40, "available": (1 << 40) - used,
                                     "lastCalculated": now_text()})
        if method == "GET" and path == "/user/profile":
            return self.answer(200, {"user_id": "amzn1.account.TEST", "name": "Test", "email": "t@example.test"})
        if method == "GET" and path == "/drive/v1/nodes/":
            if q.get("filters") == "isRoot:true":
                return self.answer(200, {"count": 1, "data": [nodes[ROOT_ID]]})
            return self.error(400, "unsupported filter")
        m = re.fullmatch(r"/drive/v1/nodes/([^/]+)/children", path)
        if m and method == "GET":
            return self.list_children(unquote(m.group(1)), q)
        if m and method == "POST":
            return self.move(unquote(m.group(1)), body)
        if method == "POST" and path == "/drive/v1/nodes":
            return self.create_folder(body)
        m = re.fullmatch(r"/drive/v1/nodes/([^/]+)", path)
        if m and method == "PATCH":
            return self.rename(unquote(m.group(1)), body)
        m = re.fullmatch(r"/drive/v1/trash/([^/]+)", path)
        if m and method == "PUT":
            return self.trash(unquote(m.group(1)))
        if method == "POST" and path == "/cdproxy/nodes":
            return self.upload(body, q)
        m = re.fullmatch(r"/cdproxy/nodes/([^/]+)/content", path)
        if m and method == "PUT":
            return self.overwrite(unquote(m.group(1)), body)
        if m and method == "GET":
            return self.download(unquote(m.group(1)))
        return self.answer(404, "no such call", "text/plain")

    def list_children(self, folder_id, q):
        folder = nodes.get(folder_id)
        if folder is None or folder["status"] != "AVAILABLE":
            return self.error(404, "Node %s not found" % folder_id, "NOT_FOUND")
        items = children_of(folder_id)
        flt = q.get("filters")
        if flt is not None:
            if not flt.startswith("name:"):
                return self.error(400, "unsupported filter")
            wanted = re.sub(r"\\(.)", r"\1", flt[5:])
            items = [n for n in items if n["name"] == wanted]
        start = int(q.get("startToken") or 0)
        size = page_size[0]
        page = items[start:start + size]
        count = len(items)
        if miscount[0] > 0:
            miscount[0] -= 1
            count += 1
        doc = {"count": count, "data": page}
        if start + size < len(items):
            doc["nextToken"] = str(start + size)
        self.answer(200, doc)

    def create_folder(self, body):
        doc = json.loads(body.decode())
        if doc.get("kind") != "FOLDER" or not doc.get("name") or not doc.get("parents"):
            return self.error(400, "bad folder")
        parent = doc["parents"][0]
        if parent not in nodes:
            return self.error(400, json.dumps({"statusCode": "404", "message": "parent not found"}))
        existing = find_child(parent, doc["name"])
        if existing is not None:
            return self.error(409, "Node with the name %s already exists" % doc["name"], "NAME_ALREADY_EXISTS",
                              {"nodeId": existing["id"]})
        node = {"id": new_id(), "name": doc["name"], "kind": "FOLDER", "parents": [parent],
                "status": "AVAILABLE", "modifiedDate": now_text()}
        nodes[node["id"]] = node
        self.answer(201, node)

    def upload(self, body, q):
        parts = parse_multipart(body, self.headers.get("Content-Type"))
        if not parts or "metadata" not in parts or "content" not in parts:
            return self.error(400, "Cannot read from request.")
        meta = json.loads(parts["metadata"][1].decode())
        headers = parts["content"][0]
        if 'filename="%s"' % meta.get("name") not in headers or \
                "Content-Type: application/octet-stream" not in headers:
            return self.error(400, "bad content part")
        if meta.get("kind") != "FILE" or not meta.get("parents"):
            return self.error(400, "bad metadata")
        parent = meta["parents"][0]
        if parent not in nodes:
            return self.error(400, json.dumps({"statusCode": "404", "message": "parent not found"}))
        existing = find_child(parent, meta["name"])
        if existing is not None:
            return self.error(409, "Node with the name %s already exists" % meta["name"], "NAME_ALREADY_EXISTS",
                              {"nodeId": existing["id"]})
        data = self.arrived(parts["content"][1])
        node = {"id": new_id(), "name": meta["name"], "kind": "FILE", "parents": [parent],
                "status": "AVAILABLE", "modifiedDate": now_text(),
                "contentProperties": content_properties(data)}
        nodes[node["id"]] = node
        contents[node["id"]] = data
        self.answer(201, node)

    def overwrite(self, node_id, body):
        node = nodes.get(node_id)
        if node is None or node["kind"] != "FILE":
            return self.error(404, "Node %s not found" % node_id, "NOT_FOUND")
        parts = parse_multipart(body, self.headers.get("Content-Type"))
        if not parts or "content" not in parts or "metadata" in parts:
            return self.error(400, "Cannot read from request.")
        data = self.arrived(parts["content"][1])
        contents[node_id] = data
        node["contentProperties"] = content_properties(data)
        node["modifiedDate"] = now_text()
        self.answer(200, node)

    def arrived(self, data):
        """The content as it arrived: damaged on the way where a fault says so."""
        if not getattr(self, "damage_body", False) or not data:
            return data
        if getattr(self, "damage_once_each", False):
            seen = hashlib.sha1(data).hexdigest()
            if seen in damaged_once:
                return data
            damaged_once.add(seen)
        damaged_count[0] += 1
        damaged = bytearray(data)
        damaged[len(damaged) // 2] ^= 0x01
        return bytes(damaged)

    def download(self, node_id):
        node = nodes.get(node_id)
        if node is None or node["status"] != "AVAILABLE" or node_id not in contents:
            return self.error(404, "Node %s not found" % node_id, "NOT_FOUND")
        self.answer(200, contents[node_id], "application/octet-stream")

    def trash(self, node_id):
        node = nodes.get(node_id)
        if node is None:
            return self.error(404, "Node %s not found" % node_id, "NOT_FOUND")
        if node["status"] == "TRASH":
            return self.error(409, "Node %s is already in trash" % node_id, "CONFLICT")
        node["status"] = "TRASH"
        self.answer(200, node)

    def rename(self, node_id, body):
        doc = json.loads(body.decode())
        node = nodes.get(node_id)
        if node is None or node["status"] != "AVAILABLE":
            return self.error(404, "Node %s not found" % node_id, "NOT_FOUND")
        for parent in node["parents"]:
            other = find_child(parent, doc.get("name"))
            if other is not None and other is not node:
                return self.error(409, "Node with the name %s already exists" % doc["name"], "NAME_ALREADY_EXISTS",
                                  {"nodeId": other["id"]})
        node["name"] = doc["name"]
        node["modifiedDate"] = now_text()
        self.answer(200, node)

    def move(self, new_parent, body):
        doc = json.loads(body.decode())
        node = nodes.get(doc.get("childId"))
        if node is None or new_parent not in nodes:
            return self.error(404, "Node not found", "NOT_FOUND")
        if new_parent in node["parents"]:
            return self.error(400, "Node %s already has parent %s" % (node["id"], new_parent))
        if doc.get("fromParent") not in node["parents"]:
            return self.error(400, "fromParent is not a parent")
        if find_child(new_parent, node["name"]) is not None:
            return self.error(409, "Node with the name %s already exists" % node["name"], "NAME_ALREADY_EXISTS")
        node["parents"] = [new_parent if p == doc["fromParent"] else p for p in node["parents"]]
        self.answer(200, node)

    # --- control ------------------------------------------------------------
    def control(self, method, path, body):
        doc = json.loads(body.decode()) if body else {}
        with lock:
            if path == "/_control/faults":
                for f in doc.get("faults", []):
                    f.setdefault("times", 1)
                    faults.append(f)
            elif path == "/_control/expire":
                tokens.clear()
            elif path == "/_control/revoke":
                revoked.add(doc["refreshToken"])
            elif path == "/_control/pagesize":
                page_size[0] = int(doc["size"])
            elif path == "/_control/miscount":
                miscount[0] = int(doc.get("times", 1))
            elif path == "/_control/rename":
                nodes[doc["id"]]["name"] = doc["name"]
            elif path == "/_control/log":
                return self.answer(200, request_log)
            elif path == "/_control/clearlog":
                request_log.clear()
            elif path == "/_control/clearfaults":
                faults.clear()
            elif path == "/_control/damaged":
                return self.answer(200, {"damaged": damaged_count[0]})
            elif path == "/_control/nodes":
                return self.answer(200, list(nodes.values()))
            elif path == "/_control/mknodes":
                made = []
                for name in doc["names"]:
                    node = {"id": new_id(), "name": name, "kind": doc.get("kind", "FILE"),
                            "parents": [doc["parent"]], "status": "AVAILABLE", "modifiedDate": now_text()}
                    if doc.get("nest"):
                        value = "leaf"
                        for _ in range(doc["nest"]):
                            value = [value]
                        node["properties"] = {"k": value}
                    if node["kind"] == "FILE":
                        node["contentProperties"] = content_properties(b"")
                        contents[node["id"]] = b""
                    nodes[node["id"]] = node
                    made.append(node)
                return self.answer(200, made)
            elif path == "/_control/export":
                export(doc["dir"])
            elif path == "/_control/reset":
                reset()
                faults.clear()
                request_log.clear()
                revoked.clear()
                page_size[0] = 200
                miscount[0] = 0
            else:
                return self.answer(404, {"message": "no such control"})
        self.answer(200, {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    reset()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
