#!/usr/bin/env python3
"""Scripted HTTP server for the failures the emulated AWS services never show.

Usage: aws_fault_server.py SCRIPT.json LOG.jsonl
SCRIPT is a JSON list of answers served in order to whatever requests arrive;
the last one repeats once the list is used up. An answer is
{"status", "headers": {..}, "body"} or {"reset": true}, which closes the
connection with a TCP reset instead of answering. Each request is appended to
LOG as one JSON line (method, path with query, lower-cased headers, body).
Listens on 127.0.0.1 on a free port and prints "PORT <n>" when ready.
Standard library only.
"""
import json
import socket
import struct
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
served = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        global served
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        answer = script[min(served, len(script) - 1)]
        served += 1
        if answer.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        payload = answer.get("body", "").encode()
        self.send_response(answer["status"])
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


server = HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
