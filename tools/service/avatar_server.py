#!/usr/bin/env python3
"""The avatar server of the stand-in service: HTTPS on loopback.

Written from the wire format alone. Paths are
/<node>/avatar/<spread>/<org>/<target>/0[/<file>], where the target is
"UID-<uid text>" or "ImConvId-<id>" and the spread is the conversation id,
or the uid's last byte, modulo 32.
  PUT .../0/highres with "x-qz-reference-seq" (the target's current
      version): stores the picture, answers 200 with a new "x-qz-change-id"
  PUT .../0/300x300?commit with "x-qz-change-id" (one given for the same
      target): stores the small picture; the change id becomes the target's
      version, and the IM role is told to push it (type 1)
  GET .../0/highres or .../0/300x300: the stored picture, or 404
  DELETE .../0 with "x-qz-reference-seq": removes both pictures; a new
      version of type 0 is pushed
Every request must carry "x-qz-suid" (and a well-formed "x-qz-user-uid" when
present); a PUT's "x-qz-content-sha256" must be the body's SHA-256 and its
body a JPEG. Every request is one JSON line of record.jsonl.

A switch file (JSON, re-read on every request) changes the answers:
  {"status": 500}                  answer every request with that status
  {"status": 500, "count": 1}      ... only the first count requests after
                                   the switch file changed
  {"change_id": "none"}            answer a highres PUT without x-qz-change-id
  {"change_id": "12abc"}           ... with that text as x-qz-change-id
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config_server  # noqa: E402
import storage_server  # noqa: E402

PATH = re.compile(r"^/([A-Za-z0-9.-]+)/avatar/(\d+)/(\d+)/(UID-\d{8}-[0-9a-f]{22}|ImConvId-\d+)/0(?:/(highres|300x300))?"
                  r"(\?commit)?$")


def spread(target):
    if target.startswith("ImConvId-"):
        return int(target[len("ImConvId-"):]) % 32
    return int(target[-2:], 16) % 32


class State(storage_server.State):
    def __init__(self, folder, switches, on_version=None):
        super().__init__(folder, switches)
        self.versions = {}
        self.pending = {}
        self.next_change_id = 100
        self.on_version = on_version
        self.switch_seen = None
        self.switch_used = 0

    def switched_status(self):
        """The status the switches ask for this request, or None."""
        switches = self.switches()
        status = switches.get("status")
        if not status:
            return None, switches
        with self.lock:
            text = json.dumps(switches, sort_keys=True)
            if text != self.switch_seen:
                self.switch_seen, self.switch_used = text, 0
            self.switch_used += 1
            if "count" in switches and self.switch_used > int(switches["count"]):
                return None, switches
        return int(status), switches

    def new_version(self, target, version, kind):
        with self.lock:
            self.versions[target] = version
        self.record({"event": "version", "target": target, "version": version, "type": kind})
        if self.on_version:
            self.on_version(target, version, kind)


def make_handler(state):
    # The storage server's handler gives the plain answers; the methods are
    # the avatar server's own.
    class Handler(storage_server.make_handler(state)):
        def start(self, body=None):
            """The request's record entry and parsed path, or None after an answer."""
            problems = self.identity_problems()
            m = PATH.match(self.path)
            if not m:
                problems.append("bad path")
            elif int(m.group(2)) != spread(m.group(4)):
                problems.append("spread %s is not %d" % (m.group(2), spread(m.group(4))))
            entry = {"method": self.command, "path": self.path, "host": self.headers.get("Host"),
                     "reference_seq": self.headers.get("x-qz-reference-seq"),
                     "change_id": self.headers.get("x-qz-change-id"), "problems": problems}
            if body is not None:
                digest = hashlib.sha256(body).hexdigest()
                entry.update({"length": len(body), "sha256": digest, "jpeg": body[:3] == b"\xff\xd8\xff"})
                if self.headers.get("x-qz-content-sha256") != digest:
                    problems.append("x-qz-content-sha256 is not the body's")
                if not entry["jpeg"]:
                    problems.append("body is not a JPEG")
            status, switches = state.switched_status()
            entry["switched"] = status
            state.record(entry)
            if status:
                self.answer(status, b"switched")
                return None
            if problems:
                self.answer(400, json.dumps(problems).encode())
                return None
            return m, switches

        def current(self, target):
            with state.lock:
                return state.versions.get(target, 0)

        def do_PUT(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            started = self.start(body)
            if not started:
                return
            m, switches = started
            target, size, commit = m.group(4), m.group(5), m.group(6)
            if size == "highres" and not commit:
                if self.headers.get("x-qz-reference-seq") != str(self.current(target)):
                    self.answer(409, b"stale reference")
                    return
                with state.lock:
                    change_id = state.next_change_id
                    state.next_change_id += 1
                    state.pending[change_id] = target
                self.store(m.group(0).split("?")[0], body)
                value = switches.get("change_id")
                headers = [] if value == "none" else [("x-qz-change-id", str(value or change_id))]
                self.answer(200, b"", headers)
            elif size == "300x300" and commit:
                try:
                    change_id = int(self.headers.get("x-qz-change-id", ""))
                except ValueError:
                    change_id = None
                with state.lock:
                    known = state.pending.pop(change_id, None) == target
                if not known:
                    self.answer(400, b"unknown change id")
                    return
                self.store(m.group(0).split("?")[0], body)
                # Known and announced before the answer: the uploader may
                # look for its new version as soon as it is told.
                state.new_version(target, change_id, 1)
                self.answer(200)
            else:
                self.answer(400, b"not an upload path")

        def store(self, path, body):
            os.makedirs(os.path.join(state.folder, "objects"), exist_ok=True)
            with open(state.file_of(path), "wb") as f:
                f.write(body)

        def do_GET(self):
            started = self.start()
            if not started:
                return
            try:
                with open(state.file_of(self.path), "rb") as f:
                    self.answer(200, f.read(), [("Content-Type", "image/jpeg")])
            except OSError:
                self.answer(404)

        def do_DELETE(self):
            started = self.start()
            if not started:
                return
            m = started[0]
            target = m.group(4)
            if m.group(5) or self.headers.get("x-qz-reference-seq") != str(self.current(target)):
                self.answer(409, b"stale reference or not the avatar's path")
                return
            for size in ("highres", "300x300"):
                try:
                    os.remove(state.file_of(self.path + "/" + size))
                except OSError:
                    pass
            with state.lock:
                version = state.next_change_id
                state.next_change_id += 1
            self.answer(204)
            state.new_version(target, version, 0)

    return Handler


def im_control_push(control_file):
    """Tells the IM role, through its control file, to push a new version."""
    lock = threading.Lock()

    def push(target, version, kind):
        if target.startswith("UID-"):
            order = {"owner": {"avatar_type": kind, "avatar_version": version}}
        else:
            order = {"conversation_avatar": {"conversation": int(target[len("ImConvId-"):]), "type": kind,
                                             "version": version}}
        with lock, open(control_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(order) + "\n")
    return push


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate")
    parser.add_argument("--key", required=True, help="its private key")
    parser.add_argument("--folder", required=True, help="stored pictures, switches.json and record.jsonl go here")
    parser.add_argument("--im-control", help="the IM role's control file, told of every new version")
    parser.add_argument("--ready-file", help="written once listening on a loopback port: {\"port\": N}")
    args = parser.parse_args()
    push = im_control_push(args.im_control) if args.im_control else None
    state = State(args.folder, os.path.join(args.folder, "switches.json"), push)
    ready = {"port": config_server.serve_tls("127.0.0.1", 0, args.cert, args.key, make_handler(state), None,
                                             lambda error: state.record({"event": "handshake_failed",
                                                                         "error": error}))}
    if args.ready_file:
        # Whole or not at all: the waiting test reads it as soon as it exists.
        temporary = args.ready_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(json.dumps(ready))
        os.replace(temporary, args.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
