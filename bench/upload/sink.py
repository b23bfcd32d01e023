#!/usr/bin/env python3
"""A stand-in indexing service that accepts every upload and does no work.

Runs korvod's upload side alone: `korvod --index-only` against it spends its
own CPU only (reading, checking, building bodies, sending), so korvod's share
of a first index can be measured apart from korvo-backend's.

Usage: bench/upload/sink.py [PORT]   (0 or none: any free port; the URL is
printed on the first line of stdout)
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = json.dumps({"blob_names": []}).encode()


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                return
            left -= len(got)
        body = ANSWER if self.path.endswith("/batch-upload") else b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Sink)
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
