#!/usr/bin/env python3
"""Scripted S3-like server for the faults a real server rarely shows.

Usage: s3_script_server.py SCRIPT.json LOG.jsonl [ADDRESS]
SCRIPT is a JSON object {"generation": n, "answers": [...]} whose answers
{"status", "headers": {..}, "body", optional "repeat": n (the body n times)}
or {"raw": text} (those bytes as they are, then the connection is closed: an
answer cut inside its headers, or one with a short or unframed body) are served in order to whatever requests
arrive; the last answer repeats once the list is used up. The file is read
again for every request: a new generation starts its answers from the first. "{port}" in a header value becomes the server's port. Each request is
appended to LOG as one JSON line (method, path, headers, body length).
Listens on ADDRESS (127.0.0.1 unless given; "::1" for IPv6) on a free port
and prints "PORT <n>" when ready.
Standard library only.
"""
import json
import socket
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

script_path = sys.argv[1]
log_path = sys.argv[2]
generation = None
served = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        global served, generation
        with open(script_path) as f:
            script = json.load(f)
        if script["generation"] != generation:
            generation = script["generation"]
            served = 0
        answers = script["answers"]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body_length": len(body)}) + "\n")
        answer = answers[min(served, len(answers) - 1)]
        served += 1
        if "raw" in answer:
            self.wfile.write(answer["raw"].encode())
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        payload = answer.get("body", "").encode() * answer.get("repeat", 1)
        self.send_response(answer["status"])
        port = str(self.server.server_address[1])
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value.replace("{port}", port))
        if not any(name.lower() == "content-length" for name in answer.get("headers", {})):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"


class Server(HTTPServer):
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET


server = Server((address, 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
