#!/usr/bin/env python3
"""A fake of the OneDrive service for tests: the Microsoft identity platform's
token endpoint (refresh-token grant) and the drive-item subset of Microsoft
Graph v1.0 that the OneDrive client uses, written from the public API
documentation. Files live in --root at their drive paths. Standard library
only; see provider_fake_base.py for the test controls.

  POST /common/oauth2/v2.0/token            refresh grant -> access_token
  GET  /v1.0/me/drive                       quota
  GET  /v1.0/me/drive/root[:/P[:]]          item metadata
  GET  /v1.0/me/drive/root[:/P:]/children   listing, $top and @odata.nextLink
  POST /v1.0/me/drive/root[:/P:]/children   create folder (conflictBehavior fail)
  PUT  /v1.0/me/drive/root:/P:/content      simple upload (parents made)
  GET  /v1.0/me/drive/root:/P:/content      302 to a pre-authenticated URL
  POST /v1.0/me/drive/root:/P:/createUploadSession
  PUT  /_upload/<id>                        one fragment (Content-Range)
  DELETE /_upload/<id>                      cancel the session
  GET  /_download/<id>                      the bytes (no Authorization)
  DELETE /v1.0/me/drive/root:/P             delete (recursive)

POST /_test/expire makes the current access token invalid.
POST /_test/age lets time pass beyond the refresh tokens' lifetime for all
but the newest: as at the service, every refresh answer carries a new
refresh token, the old ones stay good only until they expire (90 days), so
a client that keeps presenting its first one is refused ("invalid_grant")
from then on. The current access token expires too.
Every Graph call needs "Authorization: Bearer <current token>", else 401.
The upload and download URLs refuse an Authorization header, as the
service asks clients not to send one there.
"""
import argparse
import base64
import hashlib
import datetime
import json
import os
import secrets
import shutil
import threading
from urllib.parse import parse_qs, unquote, urlsplit

import provider_fake_base as base


def quick_xor_hash(data):
    """The documented QuickXorHash: each byte XORed into a 160-bit ring at
    11 bits past the one before, then the length (64-bit little-endian)
    XORed into the last 8 bytes."""
    ring = 0
    for i, byte in enumerate(data):
        shift = (i * 11) % 160
        spread = byte << shift
        ring ^= (spread & ((1 << 160) - 1)) | (spread >> 160)
    out = bytearray(ring.to_bytes(20, "little"))
    for i, b in enumerate(len(data).to_bytes(8, "little")):
        out[12 + i] ^= b
    return bytes(out)

GRAPH_HOST = "graph.microsoft.com"
# Upload sessions and downloads live on another host, as at the service, so
# that a client that follows the redirect must not carry its token there.
FILE_HOST = "files.onedrive.test"


def tree_size(local):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(local) for f in files)


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Handler(base.BaseHandler):
    token = None          # the current access token (None until a refresh)
    refresh_token = ""        # the one the destination was set up with
    refresh_tokens = None     # every refresh token still good
    newest_refresh = None
    client_id = ""
    sessions = {}         # upload id -> {"path", "size", "data": bytearray}
    downloads = {}        # download id -> path
    lock = threading.Lock()

    # ------------------------------------------------------------ helpers
    def error(self, status, code, message, headers=None):
        self.answer(status, {"error": {"code": code, "message": message}}, headers=headers)

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        if Handler.token is None or auth != "Bearer " + Handler.token:
            self.error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.")
            return False
        return True

    def item(self, path):
        local = self.state.local(path)
        st = os.stat(local)
        is_dir = os.path.isdir(local)
        name = path.rstrip("/").rsplit("/", 1)[-1] if path.strip("/") else "root"
        parent = "/" + "/".join(p for p in path.strip("/").split("/")[:-1] if p)
        out = {
            "id": "ROOT" if not path.strip("/") else "ID" + path.strip("/").encode().hex(),
            "name": name,
            "size": tree_size(local) if is_dir else st.st_size,
            "lastModifiedDateTime": iso(st.st_mtime),
            "parentReference": {"driveId": "fakedrive", "path": "/drive/root:" + (parent if parent != "/" else "")},
        }
        if is_dir:
            out["folder"] = {"childCount": len(os.listdir(local))}
        else:
            with open(local, "rb") as f:
                data = f.read()
            # As OneDrive Personal lists them: SHA-1 in upper-case hex, the XOR hash in Base64.
            digested = self.state.digested(data)
            out["file"] = {"mimeType": "application/octet-stream",
                           "hashes": {"sha1Hash": hashlib.sha1(digested).hexdigest().upper(),
                                      "quickXorHash": base64.b64encode(quick_xor_hash(digested)).decode()}}
        return out

    def split_graph_path(self, url_path):
        """(drive path, suffix) for /v1.0/me/drive/root[:/P[:][/suffix]]; None otherwise."""
        prefix = "/v1.0/me/drive/root"
        if not url_path.startswith(prefix):
            return None
        rest = url_path[len(prefix):]
        if rest == "" or rest.startswith("/"):
            return "/", rest.lstrip("/")
        if not rest.startswith(":"):
            return None
        rest = rest[1:]
        if ":" in rest:
            p, suffix = rest.split(":", 1)
            return unquote(p), suffix.lstrip("/")
        return unquote(rest), ""

    def handle_control(self, method):
        if self.path == "/_test/expire" and method == "POST":
            self.read_body()
            Handler.token = "expired-" + secrets.token_hex(4)
            self.answer(200, {})
            return True
        if self.path == "/_test/age" and method == "POST":
            self.read_body()
            with Handler.lock:
                Handler.refresh_tokens = {Handler.newest_refresh or Handler.refresh_token}
            Handler.token = "expired-" + secrets.token_hex(4)
            self.answer(200, {"refresh_token": Handler.newest_refresh or Handler.refresh_token})
            return True
        return super().handle_control(method)

    # ------------------------------------------------------------ routes
    def route(self, method):
        u = urlsplit(self.path)
        if u.path == "/common/oauth2/v2.0/token" and method == "POST":
            return self.token_grant()
        if u.path.startswith("/_upload/"):
            return self.session_call(method, u.path[len("/_upload/"):])
        if u.path.startswith("/_download/") and method == "GET":
            return self.download(u.path[len("/_download/"):])
        if not self.authorized():
            self.read_body()
            return
        if u.path == "/v1.0/me/drive" and method == "GET":
            used = 0
            for d, _, files in os.walk(self.state.root):
                used += sum(os.path.getsize(os.path.join(d, f)) for f in files)
            total = 5 << 40
            return self.answer(200, {"id": "fakedrive", "quota": {"total": total, "used": used,
                                                                   "remaining": total - used, "deleted": 0}})
        parts = self.split_graph_path(u.path)
        if parts is None:
            self.read_body()
            return self.error(400, "invalidRequest", "Invalid request")
        path, suffix = parts
        local = self.state.local(path)
        if local is None:
            self.read_body()
            return self.error(400, "invalidRequest", "Invalid path")
        q = {k: v[0] for k, v in parse_qs(u.query, keep_blank_values=True).items()}
        if suffix == "" and method == "GET":
            if not os.path.exists(local):
                return self.error(404, "itemNotFound", "The resource could not be found.")
            return self.answer(200, self.item(path))
        if suffix == "" and method == "DELETE":
            if not os.path.exists(local) or local == self.state.root:
                return self.error(404, "itemNotFound", "The resource could not be found.")
            shutil.rmtree(local) if os.path.isdir(local) else os.remove(local)
            return self.answer(204)
        if suffix == "children" and method == "GET":
            return self.children(path, local, q)
        if suffix == "children" and method == "POST":
            return self.create_folder(path, local)
        if suffix == "content" and method == "PUT":
            data = self.read_body()
            if os.path.isdir(local):
                return self.error(409, "nameAlreadyExists", "A folder with that name exists.")
            if not self.make_parents(path):
                return self.error(409, "nameAlreadyExists", "A file is in the way of a folder.")
            if q.get("@microsoft.graph.conflictBehavior") == "fail" and os.path.exists(local):
                return self.error(409, "nameAlreadyExists", "An item with the same name already exists.")
            base.write_atomically(local, data)
            return self.answer(201, self.item(path))
        if suffix == "content" and method == "GET":
            if not os.path.isfile(local):
                return self.error(404, "itemNotFound", "The resource could not be found.")
            did = secrets.token_hex(8)
            with Handler.lock:
                Handler.downloads[did] = path
            return self.answer(302, b"", headers={"Location": "https://%s/_download/%s" % (FILE_HOST, did)})
        if suffix == "createUploadSession" and method == "POST":
            self.read_body()
            sid = secrets.token_hex(8)
            with Handler.lock:
                Handler.sessions[sid] = {"path": path, "data": bytearray()}
            return self.answer(200, {"uploadUrl": "https://%s/_upload/%s" % (FILE_HOST, sid),
                                     "expirationDateTime": iso(1e10)})
        self.read_body()
        self.error(400, "invalidRequest", "Unsupported call")

    def token_grant(self):
        form = {k: v[0] for k, v in parse_qs(self.read_body().decode()).items()}
        with self.state.lock:
            self.state.refreshes += 1
        if form.get("grant_type") != "refresh_token" or form.get("client_id") != Handler.client_id:
            return self.answer(400, {"error": "invalid_request", "error_description": "bad grant"})
        with Handler.lock:
            if Handler.refresh_tokens is None:
                Handler.refresh_tokens = {Handler.refresh_token}
            if form.get("refresh_token") not in Handler.refresh_tokens:
                return self.answer(400, {"error": "invalid_grant", "error_description":
                                         "AADSTS70008: The provided authorization code or refresh token has expired."})
            # Every answer carries a new refresh token; the old one is not
            # revoked, it only expires in its time.
            Handler.newest_refresh = "M.R3_BAY." + secrets.token_urlsafe(32)
            Handler.refresh_tokens.add(Handler.newest_refresh)
        Handler.token = "EwB+" + secrets.token_urlsafe(24) + "/=="
        self.answer(200, {"token_type": "Bearer", "expires_in": 3600, "access_token": Handler.token,
                          "scope": "Files.ReadWrite offline_access", "refresh_token": Handler.newest_refresh})

    def make_parents(self, path):
        parent = self.state.local("/".join(path.strip("/").split("/")[:-1]))
        if os.path.isfile(parent):
            return False
        try:
            os.makedirs(parent, exist_ok=True)
        except (FileExistsError, NotADirectoryError):
            return False
        return True

    def children(self, path, local, q):
        if not os.path.isdir(local):
            return self.error(404, "itemNotFound", "The resource could not be found.")
        top = int(q.get("$top", "200"))
        skip = int(q.get("$skiptoken", "0"))
        names = sorted(os.listdir(local))
        page = names[skip:skip + top]
        out = {"value": [self.item(path.rstrip("/") + "/" + n) for n in page]}
        if skip + top < len(names):
            base_path = "/v1.0/me/drive/root" + ("" if path == "/" else ":" + path + ":")
            out["@odata.nextLink"] = "https://%s%s/children?$top=%d&$skiptoken=%d" % (
                GRAPH_HOST, base_path, top, skip + top)
        self.answer(200, out)

    def create_folder(self, path, local):
        try:
            req = json.loads(self.read_body() or b"{}")
        except ValueError:
            return self.error(400, "invalidRequest", "Bad JSON")
        name = req.get("name")
        if not isinstance(name, str) or not name or "/" in name or "folder" not in req:
            return self.error(400, "invalidRequest", "Bad folder")
        if not os.path.isdir(local):
            return self.error(404, "itemNotFound", "The parent could not be found.")
        child = path.rstrip("/") + "/" + name
        clocal = self.state.local(child)
        if os.path.exists(clocal):
            if req.get("@microsoft.graph.conflictBehavior") == "fail" or not os.path.isdir(clocal):
                return self.error(409, "nameAlreadyExists", "An item with the same name already exists.")
        else:
            os.mkdir(clocal)
        self.answer(201, self.item(child))

    def session_call(self, method, sid):
        if self.headers.get("Authorization"):
            self.read_body()
            return self.error(401, "unauthenticated", "Do not send an Authorization header to the upload URL.")
        with Handler.lock:
            s = Handler.sessions.get(sid)
        if s is None:
            self.read_body()
            return self.error(404, "itemNotFound", "The upload session was not found.")
        if method == "DELETE":
            with Handler.lock:
                Handler.sessions.pop(sid, None)
            return self.answer(204)
        if method != "PUT":
            self.read_body()
            return self.error(400, "invalidRequest", "Unsupported call")
        data = self.read_body()
        rng = self.headers.get("Content-Range", "")
        try:
            unit, spec = rng.split(" ", 1)
            span, total = spec.split("/")
            first, last = (int(x) for x in span.split("-"))
            total = int(total)
        except ValueError:
            return self.error(400, "invalidRange", "Bad Content-Range")
        if unit != "bytes" or first != len(s["data"]) or last - first + 1 != len(data) or last >= total:
            return self.error(416, "invalidRange", "The fragment does not follow the received bytes.",
                              headers=None)
        s["data"] += data
        if len(s["data"]) < total:
            return self.answer(202, {"expirationDateTime": iso(1e10),
                                     "nextExpectedRanges": ["%d-" % len(s["data"])]})
        with Handler.lock:
            Handler.sessions.pop(sid, None)
        if not self.make_parents(s["path"]):
            return self.error(409, "nameAlreadyExists", "A file is in the way of a folder.")
        base.write_atomically(self.state.local(s["path"]), bytes(s["data"]))
        self.answer(201, self.item(s["path"]))

    def download(self, did):
        if self.headers.get("Authorization"):
            return self.error(401, "unauthenticated", "Pre-authenticated URL: no Authorization header.")
        with Handler.lock:
            path = Handler.downloads.pop(did, None)
        local = self.state.local(path) if path else None
        if not local or not os.path.isfile(local):
            return self.error(404, "itemNotFound", "The resource could not be found.")
        with open(local, "rb") as f:
            self.answer(200, f.read(), "application/octet-stream")


def main():
    ap = argparse.ArgumentParser()
    base.add_common_arguments(ap)
    ap.add_argument("--client-id", default="0000000040A1B2C3")
    ap.add_argument("--refresh-token", default="refresh-token")
    args = ap.parse_args()
    Handler.client_id = args.client_id
    Handler.refresh_token = args.refresh_token
    base.serve(Handler, args)


if __name__ == "__main__":
    main()
