#!/usr/bin/env python3
"""A recording fake of the core's local API for the user interface's tests.

Listens on 127.0.0.1 at the test's port. POSTs to /action whose "action" the
script names are answered from the script; every other request (the /state
long-poll included) goes to a real core's port when one is given, else gets
404. Each request is recorded as one JSON line: method, path, headers, body.
A request with an Origin header, or in proxy form (an absolute URL on the
request line), is refused.

Script (JSON): {"actions": {"<name>": [answer, ...]}, "get": [answer, ...]}:
answers to the POSTs of those actions, and to every GET when "get" is
given. Answers are used in order; the last one repeats. An answer with
"match" (an object) is kept for the requests whose JSON body holds each of
its members, whenever they come (requests sent side by side reach the fake
in any order); the other requests take the other answers in order. The
core's answers
to forwarded POSTs are recorded beside, in "<record>.answers": path, body,
status and answer. An answer holds any of:
  "status" (200), "body" (text) or "body_hex" (bytes), "content_type",
  "delay" (seconds before answering), "size" (a body of that many bytes: an
  object with one long string), "close" (end the connection without a
  reply), "reset_after" (send the headers and that many body bytes, then
  reset the connection).

With --state-merge FILE, once FILE exists its JSON object is merged, part by
part, into each state answer passed on from the core: for a value the real
core never sends (a downloaded upgrade, say). The first state request after
FILE appears is passed on as a request from counter 0, so that its answer
holds every part to merge into. A part merged into has its counter moved on
by 1,000,000, so that the interface takes it as news.
"""
import argparse
import http.client
import http.server
import json
import os
import re
import socket
import struct
import sys
import threading
import time


class Fake:
    def __init__(self, script, record, core_port, core_address="127.0.0.1", state_merge=""):
        self.script = script
        self.record_path = record
        self.core_port = core_port
        self.core_address = core_address
        self.state_merge = state_merge
        self.merging = False
        self.lock = threading.Lock()
        self.used = {}

    def state_merge_now(self):
        """The object to merge into state answers (None before the file is
        there), and whether this is the first request to merge into."""
        if not self.state_merge or not os.path.exists(self.state_merge):
            return None, False
        with open(self.state_merge, encoding="utf-8") as f:
            merge = json.load(f)
        with self.lock:
            first = not self.merging
            self.merging = True
        return merge, first

    def next_answer(self, action, request=None):
        answers = self.script.get("get") if action is None else self.script.get("actions", {}).get(action)
        if not answers:
            return None
        for answer in answers:
            match = answer.get("match")
            if isinstance(match, dict) and isinstance(request, dict) and \
                    all(k in request and request[k] == v for k, v in match.items()):
                return answer
        answers = [a for a in answers if "match" not in a]
        if not answers:
            return None
        with self.lock:
            i = self.used.get(action or "", 0)
            self.used[action or ""] = i + 1
        return answers[min(i, len(answers) - 1)]

    def record(self, entry, suffix=""):
        line = json.dumps(entry, sort_keys=True)
        with self.lock:
            with open(self.record_path + suffix, "a", encoding="utf-8") as f:
                f.write(line + "\n")


def answer_body(answer):
    if "size" in answer:
        n = int(answer["size"])
        return b'{"a": "' + b"x" * max(0, n - 9) + b'"}'
    if "body_hex" in answer:
        return bytes.fromhex(answer["body_hex"])
    return answer.get("body", "").encode("utf-8")


def merged_state(data, merge):
    try:
        state = json.loads(data)
    except ValueError:
        return data
    if not isinstance(state, dict):
        return data
    for part, values in merge.items():
        if isinstance(state.get(part), dict) and isinstance(values, dict):
            state[part].update(values)
            if isinstance(state[part].get("counter"), int):
                state[part]["counter"] += 1000000
    return json.dumps(state).encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send_plain(self, status, body, content_type="application/json; charset=UTF-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        self.fake.record({"method": self.command, "path": self.path,
                          "headers": {k: v for k, v in self.headers.items()},
                          "body": body.decode("utf-8", "replace"), "time": time.time()})
        if self.headers.get("Origin") is not None:
            self.send_plain(403, b'{"error_code":1,"error_message":"Origin refused"}')
            return
        if not self.path.startswith("/"):
            self.send_plain(400, b'{"error_code":1,"error_message":"proxy request refused"}')
            return
        answer = None
        if self.command == "POST" and self.path == "/action":
            try:
                request = json.loads(body)
                action = request.get("action")
            except (ValueError, AttributeError):
                request, action = None, None
            if isinstance(action, str):
                answer = self.fake.next_answer(action, request)
        elif self.command == "GET":
            answer = self.fake.next_answer(None)
        if answer is None:
            self.forward(body)
            return
        time.sleep(float(answer.get("delay", 0)))
        if answer.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        data = answer_body(answer)
        status = int(answer.get("status", 200))
        if "reset_after" in answer:
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:int(answer["reset_after"])])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        self.send_plain(status, data, answer.get("content_type", "application/json; charset=UTF-8"))

    def forward(self, body):
        if not self.fake.core_port:
            self.send_plain(404, b"")
            return
        conn = http.client.HTTPConnection(self.fake.core_address, self.fake.core_port, timeout=None)
        headers = {"Content-Type": self.headers.get("Content-Type", "application/json")} if body else {}
        merge, first = (None, False)
        path = self.path
        if self.command == "GET" and path.startswith("/state"):
            merge, first = self.fake.state_merge_now()
            if first:
                path = re.sub(r"([?&]counter=)\d+", r"\g<1>0", path)
        try:
            conn.request(self.command, path, body=body if body else None, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            if merge is not None and reply.status == 200:
                data = merged_state(data, merge)
            if self.command == "POST":
                # The core's answers go to a file of their own beside the record.
                self.fake.record({"path": self.path, "body": body.decode("utf-8", "replace"), "status": reply.status,
                                  "answer": data.decode("utf-8", "replace")}, ".answers")
            self.send_plain(reply.status, data, reply.getheader("Content-Type", "application/json"))
        except OSError:
            self.close_connection = True
        finally:
            conn.close()

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script", default="")
    p.add_argument("--core-port", type=int, default=0)
    p.add_argument("--core-address", default="127.0.0.1")
    p.add_argument("--state-merge", default="")
    p.add_argument("--record", required=True)
    p.add_argument("--ready-file", required=True)
    a = p.parse_args()
    script = {}
    if a.script:
        with open(a.script, encoding="utf-8") as f:
            script = json.load(f)
    Handler.fake = Fake(script, a.record, a.core_port, a.core_address, a.state_merge)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    tmp = a.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"port": server.server_address[1], "pid": os.getpid()}, f)
    os.rename(tmp, a.ready_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
