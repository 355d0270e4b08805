#!/usr/bin/env python3
"""Scripted HTTP/1.1 test server for the transport tests and benchmarks.

Listens on 127.0.0.1 on a free port (or --port), prints "PORT <n>" when ready,
and answers by path; query parameters tune each answer.  With --cert/--key it
speaks TLS.  Standard library only.
"""
import argparse
import hashlib
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BLOCK = bytes(range(256)) * 4096  # 1 MiB of a fixed pattern
connections = 0
connections_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer"
    sys_version = ""

    def setup(self):
        global connections
        with connections_lock:
            connections += 1
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    # --- helpers -----------------------------------------------------------
    def params(self):
        q = parse_qs(urlsplit(self.path).query, keep_blank_values=True)
        return {k: v[0] for k, v in q.items()}

    def read_body(self, keep=True):
        """Reads the request body; returns (bytes or None, length, md5, chunked)."""
        md5 = hashlib.md5()
        kept = bytearray() if keep else None
        total = 0
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        if chunked:
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data = self.rfile.read(size)
                self.rfile.readline()
                md5.update(data)
                total += len(data)
                if keep:
                    kept += data
        else:
            left = int(self.headers.get("Content-Length", "0"))
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while left > 0:
                n = self.rfile.readinto(view[: min(left, len(buf))])
                if not n:
                    break
                md5.update(view[:n])
                total += n
                left -= n
                if keep:
                    kept += view[:n]
        return kept, total, md5.hexdigest(), chunked

    def send(self, status, body=b"", headers=None, content_type="text/plain"):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    # --- routes ------------------------------------------------------------
    def route(self):
        path = urlsplit(self.path).path
        p = self.params()
        if path in ("/echo", "/upload") or path.startswith("/echo/"):
            kept, total, md5, chunked = self.read_body(keep=False)
            answer = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_length": total,
                "body_md5": md5,
                "chunked_request": chunked,
            }
            self.send(200, json.dumps(answer).encode(), content_type="application/json")
        elif path == "/status":
            self.read_body(keep=False)
            code = int(p.get("code", "200"))
            self.send(code, p.get("body", "status %d" % code).encode())
        elif path == "/chunked":
            pieces = p.get("pieces", "hello,world").split(",")
            self.send_response(200)
            self.send_header("Transfer-Encoding", p.get("te", "chunked"))
            self.end_headers()
            for piece in pieces:
                data = piece.encode()
                self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/badchunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"zz\r\nhello\r\n0\r\n\r\n")
            self.close_connection = True
        elif path == "/pause":
            body = b"late body"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(p.get("seconds", "3")))
            try:
                self.wfile.write(body)
            except OSError:
                pass
        elif path == "/drip":
            count, interval = int(p.get("count", "5")), float(p.get("interval", "0.5"))
            size = int(p.get("size", "1"))
            self.send_response(200)
            self.send_header("Content-Length", str(count * size))
            self.end_headers()
            try:
                for _ in range(count):
                    self.wfile.write(b"x" * size)
                    self.wfile.flush()
                    time.sleep(interval)
            except OSError:
                pass  # the client gave up on a slow answer
        elif path == "/liar":
            # Announces a huge body, sends a few bytes, then holds the line.
            self.send_response(200)
            self.send_header("Content-Length", p.get("length", "5000000000"))
            self.end_headers()
            try:
                self.wfile.write(b"tiny")
                self.wfile.flush()
                time.sleep(float(p.get("hold", "3")))
            except OSError:
                pass
        elif path == "/te":
            body = p.get("body", "raw body").encode()
            self.send_response(200)
            self.send_header("Transfer-Encoding", p.get("value", "gzip"))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif path == "/redirect":
            self.read_body(keep=False)
            self.send(int(p.get("code", "307")), b"redirecting", headers=[("Location", p.get("to", "/echo"))])
        elif path == "/drop":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"y" * 1000)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif path == "/cut":
            # Sends the raw start of an answer ("head", with "|" for CR LF)
            # and closes the connection: inside the headers, or after an
            # unframed body.
            raw = p.get("head", "HTTP/1.1 200 OK|").replace("|", "\r\n").encode()
            self.wfile.write(raw)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif path == "/bytes":
            n = int(p.get("n", "0"))
            chunked = p.get("chunked") == "1"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(n))
            self.end_headers()
            if self.command != "HEAD":
                view = memoryview(BLOCK)
                try:
                    while n > 0:
                        k = min(n, len(BLOCK))
                        if chunked:
                            self.wfile.write(b"%x\r\n" % k + view[:k] + b"\r\n")
                        else:
                            self.wfile.write(view[:k])
                        n -= k
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass  # the client stopped reading
        elif path == "/head-with-body":
            body = b"a body that HEAD must not return"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif path == "/loop":
            self.send(302, b"again", headers=[("Location", "/loop")])
        elif path == "/connections":
            with connections_lock:
                n = connections
            self.send(200, str(n).encode())
        else:
            self.send(404, b"no such route")

    def do_GET(self):
        self.route()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_GET


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up on purpose are part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
