"""The upgrade server of the stand-in service: plain HTTP GET on loopback.

A client asks for its configuration at /<model>_<type>_<revision>_<identifier>
and gets at most 512 bytes: a status word (RETRY=<s>, DEVICE_UNKNOWN,
NO_FIRMWARE_AVAILABLE, OVER_PROVISIONED), EVTFTP=<address> to move it to
another server, or comma-separated pairs (EVSIPADD, EVSIPPORT,
EVSIP_VERSION, FIRMWARE, FWREVISION). It asks for a build at
/FIRMWARE_<same>_<version:8 hex>_<revision> (or at a path it was given) and
gets the image, QUORVANE_RETRY=<s>, or an error status.

The scenario (JSON) says what to answer:
  "replies": configuration answers used in turn, the last repeating; each a
             text, or {"status": 404}
  "builds":  build answers in the same way; each {"file": path},
             {"text": ...}, {"status": N} or {"zeros": size}; a text may
             announce another "length" (the connection closes after it),
             or go "chunked": true, without any length; a file's answer
             with "hold_half_until": path sends the first half of the
             build, then the rest once that path exists (at most 120 s)
  "after_build": the configuration answers once a whole build was sent
  "build_path": a path that also names the build (the client's fw_file)
Every request is one JSON line in the record: time, local address, path,
kind ("configuration" or "build"), the answer's status and the client's
address (peer).
"""
import http.server
import json
import os
import socket
import socketserver
import threading
import time

import http_bind


class _State:
    def __init__(self, scenario, record, on_configuration):
        self.scenario = scenario
        self.record = record
        self.on_configuration = on_configuration
        self.lock = threading.Lock()
        self.turns = {"replies": 0, "builds": 0, "after_build": 0}
        self.build_sent = False

    def next(self, key):
        with self.lock:
            answers = self.scenario.get(key) or ["NO_FIRMWARE_AVAILABLE"]
            turn = self.turns[key]
            self.turns[key] = turn + 1
            return answers[min(turn, len(answers) - 1)]

    def log(self, entry):
        with self.lock, open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def _handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", stream=None, length=None):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            try:
                if stream:
                    stream(self.wfile)
                else:
                    self.wfile.write(body)
            except OSError:
                return False
            return True

        def reply_unbounded(self, status, body, length):
            """A body shorter than the length it announces, or chunked
            without a length; the connection ends with it."""
            self.send_response(status)
            if length is None:
                self.send_header("Transfer-Encoding", "chunked")
                body = (b"%x\r\n%s\r\n" % (len(body), body) if body else b"") + b"0\r\n\r\n"
            else:
                self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def do_GET(self):
            path = self.path
            is_build = path.startswith("/FIRMWARE_") or path == state.scenario.get("build_path")
            if is_build:
                answer = state.next("builds")
            elif state.build_sent and state.scenario.get("after_build"):
                answer = state.next("after_build")
            else:
                answer = state.next("replies")
            if isinstance(answer, str):
                answer = {"text": answer}
            status = answer.get("status", 200)
            entry = {"time": time.monotonic(), "address": self.connection.getsockname()[0], "path": path,
                     "kind": "build" if is_build else "configuration", "status": status,
                     "peer": self.client_address[0]}
            state.log(entry)
            if "file" in answer:
                with open(answer["file"], "rb") as f:
                    data = f.read()
                stream = None
                if answer.get("hold_half_until"):
                    def stream(out, data=data, release=answer["hold_half_until"]):
                        # Rounded up, so that the client's whole percent
                        # of what it has is exactly 50.
                        half = (len(data) + 1) // 2
                        out.write(data[:half])
                        out.flush()
                        until = time.monotonic() + 120
                        while not os.path.exists(release) and time.monotonic() < until:
                            time.sleep(0.01)
                        out.write(data[half:])
                if self.reply(status, data, stream=stream) and is_build:
                    state.build_sent = True
            elif "zeros" in answer:
                size = int(answer["zeros"])

                def zeros(out, left=size):
                    block = bytes(1 << 20)
                    while left > 0:
                        out.write(block[:min(left, len(block))])
                        left -= len(block)
                self.reply(status, stream=zeros, length=size)
            elif "length" in answer or answer.get("chunked"):
                self.reply_unbounded(status, answer.get("text", "").encode(), answer.get("length"))
            else:
                text = answer.get("text", "")
                if self.reply(status, text.encode()) and not is_build and status == 200 and state.on_configuration:
                    state.on_configuration(text)

    return Handler


class _Server(http_bind.NoLookupBind, socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(addresses, port, scenario_file, record, on_configuration=None):
    """Listens on each loopback address at port; returns the servers.
    on_configuration gets the text of each configuration answer sent."""
    scenario = {}
    if scenario_file:
        with open(scenario_file, encoding="utf-8") as f:
            scenario = json.load(f)
    state = _State(scenario, record, on_configuration)
    servers = []
    for address in addresses:
        # 169.254.10.0/24: behind the stand-in tunnel server's TUN device.
        if not (address.startswith("127.") or address == "::1" or address.startswith("169.254.10.")):
            raise SystemExit("loopback addresses only")
        _Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        server = _Server((address, port), _handler(state))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    return servers
