#!/usr/bin/env python3
"""Test HTTP(S) server for the HTTP client, updater and proxy tests.

Serves files from --root and a few special routes; logs every request as one JSON line to --log.
Prints "ready <port>" once listening. Routes:
  /bytes/N        N bytes of "x" with Content-Length
  /chunked/N      N bytes of "x" without a length (chunked)
  /claim/N        states Content-Length N, sends nothing, waits
  /stall          states Content-Length 100, sends 10 bytes, then nothing
  /redirect?to=U&code=C   redirect to U (default 302); with &body=endless its chunked body
                          never ends
  /status/N       empty body with status N
  /dup-headers    X-Dup twice, X-High with a byte >= 0x80, X-Ok plain (raw bytes)
  /latin1         body b"caf\\xe9"
  /endless        200 without a length, "x" forever
A served file F with a sibling F.etag is sent with that ETag, and answers 304 to a matching
If-None-Match; a sibling F.status sets the status code. The query string never selects a file.
"""
import argparse, json, os, shutil, socket, ssl, sys, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, body):
        if self.server.log_path:
            entry = {"method": self.command, "path": self.path, "host": self.headers.get("Host", ""),
                     "headers": [[k, v] for k, v in self.headers.items()],
                     "body": body.decode("latin-1"), "peer": self.client_address[1]}
            with self.server.log_lock, open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        self._record(body)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        q = urllib.parse.parse_qs(url.query)
        if url.path.startswith("/bytes/"):
            return self._send(200, b"x" * int(parts[2]))
        if url.path.startswith("/chunked/"):
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 65536
            for i in range(0, n, step):
                c = b"x" * min(step, n - i)
                self.wfile.write(b"%x\r\n" % len(c) + c + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if url.path.startswith("/claim/"):
            self.send_response(200)
            self.send_header("Content-Length", parts[2])
            self.end_headers()
            self.wfile.flush()
            return self._hold()
        if url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            return self._hold()
        if url.path == "/redirect":
            code = int(q.get("code", ["302"])[0])
            if q.get("body") == ["endless"]:
                self.send_response(code)
                self.send_header("Location", q["to"][0])
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"%x\r\n" % 65536 + b"r" * 65536 + b"\r\n"
                try:
                    while True:
                        self.wfile.write(chunk)
                except OSError:
                    pass
                self.close_connection = True
                return
            return self._send(code, b"", [("Location", q["to"][0])])
        if url.path.startswith("/status/"):
            return self._send(int(parts[2]), b"")
        if url.path == "/latin1":
            return self._send(200, b"caf\xe9")
        if url.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                pass
            self.close_connection = True
            return
        path = os.path.join(self.server.root, urllib.parse.unquote(url.path.lstrip("/")))
        if self.server.root and os.path.isfile(path):
            status, etag = 200, None
            if os.path.isfile(path + ".etag"):
                etag = open(path + ".etag").read().strip()
                if self.headers.get("If-None-Match") == etag:
                    return self._send(304, b"", [("ETag", etag)])
            if os.path.isfile(path + ".status"):
                status = int(open(path + ".status").read().strip())
            self.send_response(status)
            if etag:
                self.send_header("ETag", etag)
            with open(path, "rb") as f:
                # Exactly the stated length, even when a test rewrites the file meanwhile.
                size = os.fstat(f.fileno()).st_size
                self.send_header("Content-Length", str(size))
                self.end_headers()
                while self.command != "HEAD" and size > 0:
                    chunk = f.read(min(size, 1 << 20))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    size -= len(chunk)
            return
        return self._send(404, b"not found")

    def _hold(self):
        # Keep the connection open without sending until the client goes away.
        self.connection.settimeout(300)
        try:
            while self.connection.recv(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


class HighHeaderHandler(Handler):
    """Writes raw header bytes for /dup-headers so a value can hold a byte >= 0x80."""

    def _handle(self):
        if self.path == "/dup-headers":
            self._record(b"")
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Dup: first\r\nX-Dup: second\r\n"
                             b"X-High: caf\xe9\r\nX-Ok: plain value\r\nContent-Length: 2\r\n\r\nok")
            return
        return Handler._handle(self)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--root", default="")
    ap.add_argument("--log", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    a = ap.parse_args()
    family = socket.AF_INET6 if ":" in a.bind else socket.AF_INET

    class Server(ThreadingHTTPServer):
        address_family = family
        daemon_threads = True
        allow_reuse_address = True

    srv = Server((a.bind, a.port), HighHeaderHandler)
    srv.root, srv.log_path, srv.log_lock = a.root, a.log, threading.Lock()
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
