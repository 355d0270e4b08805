#!/usr/bin/env python3
"""A fake of the Dropbox API v2 for tests, written from its public
documentation: the RPC endpoints on the API host and the content-upload and
content-download endpoints on the content host, served by one process (the
paths do not overlap). Files live in --root at their Dropbox paths; path
look-ups ignore letter case as the service does. Standard library only; see
provider_fake_base.py for the test controls.

  /2/files/get_metadata, list_folder, list_folder/continue, create_folder_v2,
  delete_v2, move_v2, /2/users/get_space_usage            (RPC, JSON bodies)
  /2/files/download                                       (Dropbox-API-Arg)
  /2/files/upload, upload_session/start, append_v2, finish (Dropbox-API-Arg)

  /oauth2/token                                           refresh-token grant

Route errors are 409 answers with "error_summary" and a tagged "error", as
the documentation shows them. An upload call (upload, upload_session/start,
append_v2, finish) whose argument carries a "content_hash" is refused with
"content_hash_mismatch" where the bytes that arrived do not have it. Access tokens are short-lived, as at the
service: the grant (form fields grant_type=refresh_token, refresh_token,
client_id, client_secret) hands out "sl." tokens that expire after
--token-lifetime seconds, answered 401 "expired_access_token" from then on;
an unknown refresh token is 400 "invalid_grant". A refresh answer carries no
new refresh token. The --token value stands for a long-lived access token of
a destination set up before short-lived tokens, and never expires. Any other
token is 401 "invalid_access_token".

POST /_test/expire makes every issued access token expire now.
"""
import argparse
import datetime
import hashlib
import json
import os
import secrets
import shutil
import threading
import time
from urllib.parse import parse_qs, urlsplit

import provider_fake_base as base

CONTENT_HASH_BLOCK = 4 * 1024 * 1024


def content_hash(data):
    """The documented content hash: SHA-256 of the SHA-256s of each 4 MiB block."""
    blocks = b"".join(hashlib.sha256(data[i:i + CONTENT_HASH_BLOCK]).digest()
                      for i in range(0, len(data), CONTENT_HASH_BLOCK))
    return hashlib.sha256(blocks).hexdigest()


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Handler(base.BaseHandler):
    token = "dropbox-token"       # a long-lived access token (older set-ups)
    refresh_token = "dropbox-refresh"
    client_id = "dropbox-client-id"
    client_secret = "dropbox-client-secret"
    token_lifetime = 14400
    access_tokens = {}            # issued short-lived token -> expiry time
    page_size = 500
    cursors = {}     # cursor -> (folder path, next index)
    sessions = {}    # session id -> bytearray
    lock = threading.Lock()

    def route_error(self, summary, error, status=409):
        self.answer(status, {"error_summary": summary + "/..", "error": error})

    def find(self, path):
        """(local path or None, display path) looking names up without regard to case."""
        if path in ("", "/"):
            return self.state.root, ""
        if not path.startswith("/"):
            return None, path
        local = self.state.root
        shown = ""
        for part in path.strip("/").split("/"):
            if part in (".", "..", ""):
                return None, path
            if os.path.isdir(local):
                match = [n for n in os.listdir(local) if n.lower() == part.lower()]
                if match:
                    local = os.path.join(local, match[0])
                    shown += "/" + match[0]
                    continue
            local = os.path.join(local, part)
            shown += "/" + part
        return local, shown

    def metadata(self, local, shown):
        name = shown.rsplit("/", 1)[-1]
        if os.path.isdir(local):
            return {".tag": "folder", "name": name, "path_display": shown, "path_lower": shown.lower(),
                    "id": "id:" + shown.lower().encode().hex()}
        st = os.stat(local)
        with open(local, "rb") as f:
            data = f.read()
        return {".tag": "file", "name": name, "path_display": shown, "path_lower": shown.lower(),
                "id": "id:" + shown.lower().encode().hex(), "client_modified": iso(st.st_mtime),
                "server_modified": iso(st.st_mtime), "rev": "0123456789abcdef", "size": st.st_size,
                "content_hash": content_hash(self.state.digested(data))}

    def make_parents(self, shown):
        parent = os.path.dirname(self.state.local(shown))
        try:
            os.makedirs(parent, exist_ok=True)
        except (FileExistsError, NotADirectoryError):
            return False
        return True

    def arg(self):
        return json.loads(self.headers.get("Dropbox-API-Arg") or "null")

    def handle_control(self, method):
        if self.path == "/_test/expire" and method == "POST":
            self.read_body()
            with Handler.lock:
                for t in Handler.access_tokens:
                    Handler.access_tokens[t] = 0
            self.answer(200, {})
            return True
        return super().handle_control(method)

    def token_grant(self):
        form = {k: v[0] for k, v in parse_qs(self.read_body().decode(), keep_blank_values=True).items()}
        with self.state.lock:
            self.state.refreshes += 1
        if form.get("grant_type") != "refresh_token":
            return self.answer(400, {"error": "unsupported_grant_type", "error_description": "bad grant_type"})
        if form.get("client_id") != Handler.client_id or form.get("client_secret") != Handler.client_secret:
            return self.answer(400, {"error": "invalid_client", "error_description": "Invalid client_id or client_secret"})
        if form.get("refresh_token") != Handler.refresh_token:
            return self.answer(400, {"error": "invalid_grant", "error_description": "refresh token is invalid or revoked"})
        token = "sl." + secrets.token_urlsafe(48)
        with Handler.lock:
            Handler.access_tokens[token] = time.time() + Handler.token_lifetime
        self.answer(200, {"access_token": token, "token_type": "bearer", "expires_in": Handler.token_lifetime})

    def token_state(self, auth):
        """None when the bearer token is good, else the 401 tag."""
        if not auth.startswith("Bearer "):
            return "invalid_access_token"
        token = auth[len("Bearer "):]
        if token == Handler.token:
            return None
        with Handler.lock:
            expiry = Handler.access_tokens.get(token)
        if expiry is None:
            return "invalid_access_token"
        return None if time.time() < expiry else "expired_access_token"

    def route(self, method):
        u = urlsplit(self.path)
        if u.path == "/oauth2/token" and method == "POST":
            return self.token_grant()
        refused = self.token_state(self.headers.get("Authorization", ""))
        if refused:
            self.read_body()
            return self.route_error(refused, {".tag": refused}, 401)
        if method != "POST":
            self.read_body()
            return self.answer(400, "Unsupported method", "text/plain")
        content_calls = {"/2/files/download", "/2/files/upload", "/2/files/upload_session/start",
                         "/2/files/upload_session/append_v2", "/2/files/upload_session/finish"}
        try:
            if u.path in content_calls:
                arg = self.arg()
                body = self.read_body()
            else:
                raw = self.read_body()
                if u.path != "/2/users/get_space_usage" and \
                        not self.headers.get("Content-Type", "").startswith("application/json"):
                    return self.answer(400, "Error in call: bad Content-Type", "text/plain")
                arg = json.loads(raw or b"null")
                body = None
        except ValueError:
            return self.answer(400, "Error in call: bad JSON", "text/plain")
        handler = {
            "/2/files/get_metadata": self.get_metadata,
            "/2/files/list_folder": self.list_folder,
            "/2/files/list_folder/continue": self.list_continue,
            "/2/files/create_folder_v2": self.create_folder,
            "/2/files/delete_v2": self.delete,
            "/2/files/move_v2": self.move,
            "/2/users/get_space_usage": self.space,
            "/2/files/download": self.download,
            "/2/files/upload": self.upload,
            "/2/files/upload_session/start": self.session_start,
            "/2/files/upload_session/append_v2": self.session_append,
            "/2/files/upload_session/finish": self.session_finish,
        }.get(u.path)
        if handler is None:
            return self.answer(404, "Unknown endpoint", "text/plain")
        handler(arg, body)

    def get_metadata(self, arg, _):
        local, shown = self.find(arg.get("path", ""))
        if local is None:
            return self.route_error("path/malformed_path", {".tag": "path", "path": {".tag": "malformed_path"}})
        if not os.path.exists(local) or local == self.state.root:
            return self.route_error("path/not_found", {".tag": "path", "path": {".tag": "not_found"}})
        self.answer(200, self.metadata(local, shown))

    def page(self, local, shown, start, limit):
        names = sorted(os.listdir(local))
        chunk = names[start:start + limit]
        entries = [self.metadata(os.path.join(local, n), shown + "/" + n) for n in chunk]
        more = start + limit < len(names)
        cursor = secrets.token_hex(8)
        with Handler.lock:
            Handler.cursors[cursor] = (shown, start + len(chunk), limit)
        self.answer(200, {"entries": entries, "cursor": cursor, "has_more": more})

    def list_folder(self, arg, _):
        local, shown = self.find(arg.get("path", ""))
        if local is None or not os.path.isdir(local):
            return self.route_error("path/not_found", {".tag": "path", "path": {".tag": "not_found"}})
        limit = arg.get("limit") if isinstance(arg.get("limit"), int) and 0 < arg.get("limit") <= 2000 else 2000
        self.page(local, shown, 0, min(limit, Handler.page_size))

    def list_continue(self, arg, _):
        with Handler.lock:
            entry = Handler.cursors.get(arg.get("cursor"))
        if entry is None:
            return self.route_error("reset", {".tag": "reset"})
        local, shown = self.find(entry[0])
        if local is None or not os.path.isdir(local):
            return self.route_error("path/not_found", {".tag": "path", "path": {".tag": "not_found"}})
        self.page(local, shown, entry[1], entry[2])

    def create_folder(self, arg, _):
        local, shown = self.find(arg.get("path", ""))
        if local is None or local == self.state.root:
            return self.route_error("path/malformed_path", {".tag": "path", "path": {".tag": "malformed_path"}})
        if os.path.exists(local):
            kind = "folder" if os.path.isdir(local) else "file"
            return self.route_error("path/conflict/" + kind,
                                    {".tag": "path", "path": {".tag": "conflict", "conflict": {".tag": kind}}})
        if not self.make_parents(shown):
            return self.route_error("path/conflict/file",
                                    {".tag": "path", "path": {".tag": "conflict", "conflict": {".tag": "file"}}})
        os.mkdir(local)
        self.answer(200, {"metadata": self.metadata(local, shown)})

    def delete(self, arg, _):
        local, shown = self.find(arg.get("path", ""))
        if local is None or local == self.state.root or not os.path.exists(local):
            return self.route_error("path_lookup/not_found",
                                    {".tag": "path_lookup", "path_lookup": {".tag": "not_found"}})
        meta = self.metadata(local, shown)
        shutil.rmtree(local) if os.path.isdir(local) else os.remove(local)
        self.answer(200, {"metadata": meta})

    def move(self, arg, _):
        src, src_shown = self.find(arg.get("from_path", ""))
        dst, dst_shown = self.find(arg.get("to_path", ""))
        if src is None or not os.path.exists(src) or src == self.state.root:
            return self.route_error("from_lookup/not_found",
                                    {".tag": "from_lookup", "from_lookup": {".tag": "not_found"}})
        if dst is None or os.path.exists(dst):
            return self.route_error("to/conflict/file",
                                    {".tag": "to", "to": {".tag": "conflict", "conflict": {".tag": "file"}}})
        if not self.make_parents(dst_shown):
            return self.route_error("to/conflict/file",
                                    {".tag": "to", "to": {".tag": "conflict", "conflict": {".tag": "file"}}})
        os.rename(src, dst)
        self.answer(200, {"metadata": self.metadata(dst, dst_shown)})

    def space(self, _, __):
        used = 0
        for d, _, files in os.walk(self.state.root):
            used += sum(os.path.getsize(os.path.join(d, f)) for f in files)
        self.answer(200, {"used": used, "allocation": {".tag": "individual", "allocated": 2 << 40}})

    def download(self, arg, _):
        local, shown = self.find((arg or {}).get("path", ""))
        if local is None or not os.path.isfile(local):
            return self.route_error("path/not_found", {".tag": "path", "path": {".tag": "not_found"}})
        with open(local, "rb") as f:
            data = f.read()
        self.answer(200, data, "application/octet-stream",
                    {"Dropbox-API-Result": json.dumps(self.metadata(local, shown))})

    def commit(self, commit, data):
        local, shown = self.find(commit.get("path", ""))
        if local is None or local == self.state.root:
            return self.route_error("path/malformed_path", {".tag": "path", "reason": {".tag": "malformed_path"}})
        if os.path.isdir(local) or not self.make_parents(shown):
            return self.route_error("path/conflict/folder",
                                    {".tag": "path", "reason": {".tag": "conflict", "conflict": {".tag": "folder"}}})
        if os.path.exists(local) and (commit.get("mode") or "add") in ("add", {".tag": "add"}):
            return self.route_error("path/conflict/file",
                                    {".tag": "path", "reason": {".tag": "conflict", "conflict": {".tag": "file"}}})
        base.write_atomically(local, data)
        self.answer(200, self.metadata(local, shown))

    def refused_hash(self, arg, body):
        """Answers the refusal of a call whose bytes do not have the content_hash it carries."""
        sent = (arg or {}).get("content_hash")
        if sent is None or getattr(self, "digest_unchecked", False) or sent == content_hash(body):
            return False
        self.route_error("content_hash_mismatch", {".tag": "content_hash_mismatch"})
        return True

    def upload(self, arg, body):
        if len(body) > 150 << 20:
            return self.answer(400, "Error in call: body over 150 MiB", "text/plain")
        if self.refused_hash(arg, body):
            return
        self.commit(arg or {}, body)

    def session_start(self, arg, body):
        if self.refused_hash(arg, body):
            return
        sid = "sess:" + secrets.token_hex(8)
        with Handler.lock:
            Handler.sessions[sid] = bytearray(body)
        self.answer(200, {"session_id": sid})

    def session_cursor(self, cursor):
        with Handler.lock:
            data = Handler.sessions.get((cursor or {}).get("session_id"))
        if data is None:
            self.route_error("lookup_failed/not_found", {".tag": "lookup_failed", "lookup_failed": {".tag": "not_found"}})
            return None
        if cursor.get("offset") != len(data):
            self.route_error("incorrect_offset", {".tag": "incorrect_offset", "correct_offset": len(data)})
            return None
        return data

    def session_append(self, arg, body):
        data = self.session_cursor((arg or {}).get("cursor"))
        if data is None or self.refused_hash(arg, body):
            return
        data += body
        self.answer(200, b"null")

    def session_finish(self, arg, body):
        data = self.session_cursor((arg or {}).get("cursor"))
        if data is None or self.refused_hash(arg, body):
            return
        data += body
        with Handler.lock:
            Handler.sessions.pop(arg["cursor"]["session_id"], None)
        self.commit(arg.get("commit") or {}, bytes(data))


def main():
    ap = argparse.ArgumentParser()
    base.add_common_arguments(ap)
    ap.add_argument("--token", default="dropbox-token")
    ap.add_argument("--refresh-token", default="dropbox-refresh")
    ap.add_argument("--client-id", default="dropbox-client-id")
    ap.add_argument("--client-secret", default="dropbox-client-secret")
    ap.add_argument("--token-lifetime", type=int, default=14400)
    ap.add_argument("--page-size", type=int, default=500)
    args = ap.parse_args()
    Handler.token = args.token
    Handler.refresh_token = args.refresh_token
    Handler.client_id = args.client_id
    Handler.client_secret = args.client_secret
    Handler.token_lifetime = args.token_lifetime
    Handler.page_size = args.page_size
    base.serve(Handler, args)


if __name__ == "__main__":
    main()
