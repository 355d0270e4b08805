#!/usr/bin/env python3
"""HTTPS test server for the agent's outward requests (update feed, crash
report upload).

GET /files/NAME answers the file NAME of --root (404 when missing); the query
"delay=SECONDS" holds the answer back first.  POST /upload parses the body as a
multipart form with the standard library's MIME parser and prints one line
"FORM <json>" with the fields, then answers "code" (default 200).  Prints
"PORT <n>" when ready.  Standard library only.
"""
import argparse
import json
import os
import ssl
import sys
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ROOT = "."


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, body=b"", content_type="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def do_GET(self):
        parts = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(parts.query).items()}
        print("GET " + parts.path, flush=True)
        if "delay" in q:
            time.sleep(float(q["delay"]))
        name = parts.path[len("/files/"):] if parts.path.startswith("/files/") else ""
        path = os.path.join(ROOT, os.path.basename(name))
        if not name or not os.path.isfile(path):
            self.answer(404, b"not found")
            return
        with open(path, "rb") as f:
            self.answer(200, f.read(), "application/rss+xml")

    def do_POST(self):
        parts = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(parts.query).items()}
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        head = b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n"
        message = BytesParser(policy=HTTP).parsebytes(head + body)
        fields = {}
        if message.is_multipart():
            for part in message.iter_parts():
                fields[part.get_param("name", header="content-disposition")] = \
                    part.get_payload(decode=True).decode("utf-8", "replace")
        print("FORM " + json.dumps({"path": parts.path, "content_type": self.headers.get("Content-Type"),
                                    "fields": fields}), flush=True)
        self.answer(int(q.get("code", "200")), b"thanks")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    ROOT = args.root
    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
