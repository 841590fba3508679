#!/usr/bin/env python3
"""The attachment storage server of the stand-in service: HTTPS on loopback.

Written from the wire format alone. PUT <path> stores the body (the
encrypted attachment) after checking "x-qz-suid", the form of
"x-qz-user-uid" when present, and that "x-qz-content-sha256" is the SHA-256
of the body; GET <path> answers it, or the part from "Range: bytes=N-" with
206 and "Content-Range"; DELETE <path> removes it. Every request is one
JSON line of record.jsonl (time, method, path, headers, problems, and for a PUT
the body's length and SHA-256); stored bodies are files of the folder.

A switch file (JSON, re-read on every request) changes the answers:
  {"status": 403}              answer every request with that status
  {"ignore_range": true}       answer a Range request with 200 and all of it
  {"wrong_range": true}        answer a Range request with a part starting at 0
  {"flip": true}               flip one byte of every GET body
  {"pad": 2097152}             answer a GET with the object and that many random bytes after it, as
                               one honest body larger than the file the message announced
  {"endless": true}            send the body and then zeros without end
  {"close_mid": true}          close the connection half way through a body
  {"chunk_delay": 0.05}        seconds between 16 KiB pieces of a GET body
  {"put_delay": 4}             seconds to hold a PUT's answer once its body is in
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading
import time
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config_server  # noqa: E402

UID = re.compile(r"^[0-9]{8}-[0-9a-f]{22}$")
PIECE = 16 * 1024


class State:
    def __init__(self, folder, switches):
        self.folder = folder
        self.switches_file = switches
        self.lock = threading.Lock()

    def switches(self):
        try:
            with open(self.switches_file, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        with self.lock, open(os.path.join(self.folder, "record.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def file_of(self, path):
        return os.path.join(self.folder, "objects", hashlib.sha256(path.encode()).hexdigest())


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def entry(self, problems):
            return {"time": time.time(), "method": self.command, "path": self.path, "host": self.headers.get("Host"),
                    "user_uid": self.headers.get("x-qz-user-uid"), "suid": self.headers.get("x-qz-suid"),
                    "range": self.headers.get("Range"), "problems": problems}

        def identity_problems(self):
            problems = []
            if not self.headers.get("x-qz-suid"):
                problems.append("no x-qz-suid")
            uid = self.headers.get("x-qz-user-uid")
            if uid is not None and not UID.match(uid):
                problems.append("bad x-qz-user-uid %r" % uid)
            return problems

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def switched(self, switches, entry):
            status = switches.get("status")
            if status:
                state.record(entry)
                self.answer(int(status), b"switched")
                return True
            return False

        def do_PUT(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            problems = self.identity_problems()
            digest = hashlib.sha256(body).hexdigest()
            if self.headers.get("x-qz-content-sha256") != digest:
                problems.append("x-qz-content-sha256 %r is not %s" % (self.headers.get("x-qz-content-sha256"), digest))
            entry = self.entry(problems)
            entry.update({"length": len(body), "sha256": digest})
            switches = state.switches()
            if self.switched(switches, entry):
                return
            time.sleep(float(switches.get("put_delay", 0)))
            state.record(entry)
            if problems:
                self.answer(400, json.dumps(problems).encode())
                return
            os.makedirs(os.path.join(state.folder, "objects"), exist_ok=True)
            with open(state.file_of(self.path), "wb") as f:
                f.write(body)
            self.answer(200)

        def do_DELETE(self):
            entry = self.entry(self.identity_problems())
            if self.switched(state.switches(), entry):
                return
            state.record(entry)
            try:
                os.remove(state.file_of(self.path))
                self.answer(204)
            except OSError:
                self.answer(404)

        def do_GET(self):
            switches = state.switches()
            entry = self.entry(self.identity_problems())
            if self.switched(switches, entry):
                return
            state.record(entry)
            try:
                with open(state.file_of(self.path), "rb") as f:
                    data = f.read()
            except OSError:
                self.answer(404)
                return
            if switches.get("flip") and data:
                data = bytes([data[0] ^ 0xFF]) + data[1:]
            if switches.get("pad"):
                data += os.urandom(int(switches["pad"]))
            status, start, headers = 200, 0, []
            m = re.match(r"^bytes=(\d+)-$", self.headers.get("Range", ""))
            if m and not switches.get("ignore_range"):
                start = 0 if switches.get("wrong_range") else int(m.group(1))
                if start >= len(data):
                    self.answer(416)
                    return
                status = 206
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
            part = data[start:]
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if switches.get("endless"):
                self.send_header("Connection", "close")
            else:
                self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            delay = float(switches.get("chunk_delay", 0))
            cut = len(part) // 2 if switches.get("close_mid") else len(part)
            for i in range(0, cut, PIECE):
                self.wfile.write(part[i:min(i + PIECE, cut)])
                self.wfile.flush()
                if delay:
                    threading.Event().wait(delay)
            if switches.get("close_mid"):
                self.close_connection = True
                self.connection.close()
                return
            if switches.get("endless"):
                zeros = bytes(PIECE)
                try:
                    while True:
                        self.wfile.write(zeros)
                except OSError:
                    pass
                self.close_connection = True

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="server certificate (else one is made with --ca-cert and --ca-key)")
    parser.add_argument("--key")
    parser.add_argument("--ca-cert")
    parser.add_argument("--ca-key")
    parser.add_argument("--client-ca", help="require a client certificate signed by this CA")
    parser.add_argument("--folder", required=True, help="stored bodies, certificates and record.jsonl go here")
    parser.add_argument("--switches", help="JSON file of switches (re-read on every request)")
    parser.add_argument("--ready-file", help="written once listening: {\"port\": N}")
    args = parser.parse_args()
    if not (args.address.startswith("127.") or args.address == "::1"):
        sys.exit("loopback addresses only")
    cert, key = args.cert, args.key
    if not cert:
        cert, key = config_server.make_certificate(args.folder, args.ca_cert, args.ca_key, [], [args.address])
    state = State(args.folder, args.switches or os.path.join(args.folder, "switches.json"))
    port = config_server.serve_tls(args.address, args.port, cert, key, make_handler(state), args.client_ca,
                                   lambda error: state.record({"event": "handshake_failed", "error": error}))
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"port": port}, f)
        os.rename(args.ready_file + ".tmp", args.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
