#!/usr/bin/env python3
"""A second HTTP peer for the video-mail player: serves the files of a folder
with Range and Content-Range, and can misbehave on purpose after a number of
requests: 'stall' holds the reply for a while, 'close' sends the head and half
of the body and closes. Usage: vvm_range_server.py ADDRESS PORT FOLDER
[MODE AFTER]. Prints "ready" once it listens."""
import http.server
import os
import re
import sys
import time

ADDRESS, PORT, ROOT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MODE = sys.argv[4] if len(sys.argv) > 4 else "good"
AFTER = int(sys.argv[5]) if len(sys.argv) > 5 else 0
served = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global served
        name = os.path.basename(self.path.split("?")[0])
        path = os.path.join(ROOT, name)
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        first, last = 0, len(data) - 1
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m:
            first = int(m.group(1))
            if m.group(2):
                last = min(int(m.group(2)), len(data) - 1)
            if first >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        body = data[first:last + 1]
        served += 1
        misbehave = MODE != "good" and served > AFTER
        if misbehave and MODE == "stall":
            time.sleep(3)
        self.send_response(206 if m else 200)
        if m:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if misbehave and MODE == "close":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
print("ready", flush=True)
server.serve_forever()
