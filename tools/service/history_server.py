#!/usr/bin/env python3
"""The cloud message history server (SAPI) of the stand-in service: HTTPS.

Written from the wire format alone. GET /im/v1/conversations/<id>/messages
with the query parameters token, suid, start and limit answers a JSON array
of `limit` message objects from `start` on, keyed by item numbers as
decimal text, texts encrypted with the conversation's key under the IV of
their cloud index (base64). The token must be the conversation's
"sapi_token", suid present and Host the server's address. Every request
is one JSON line of history.jsonl.

The messages come from the IM fixture: a conversation's "history" (a list
of message objects as in its cycle, by "index"), else "history <index>" as
a text from member 1. A switch file (JSON, re-read on every request):
  {"error": true}        answer {"error_code": ..., "error_message": ...}
  {"short": true}        one element fewer than asked for
  {"wrong_start": true}  the first element names start + 1
  {"hole": 2}            the element at that position lacks "5169"
  {"iv12": 1}            message at that position: an attachment with a 12-byte IV
  {"b64len5": 1}         message at that position: a text of base64 length 5
  {"huge": true}         a body of more than 2 MB
"""

import base64
import json
import os
import re
import threading
import urllib.parse
import http.server

import aes128
from im_pushes import index_iv, tag_iv

PATH = re.compile(r"^/im/v1/conversations/(\d+)/messages$")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def message_object(key, m):
    iv = index_iv(m["index"])
    o = {"5169": m["index"], "5172": m.get("message_type", 14 if "attachment" in m else 0),
         "5171": m.get("time", 1700000000 + m["index"]), "5170": m.get("origin", 1)}
    payload = {}
    if "text" in m:
        payload["5179"] = b64(aes128.ctr32(key, iv, m["text"].encode("utf-8")))
    if "attachment" in m:
        a = m["attachment"]
        aiv = bytes.fromhex(a["iv"])
        payload["5232"] = [{"5233": 1, "5235": a["id"], "5237": b64(aiv),
                            "5238": b64(aes128.ctr32(key, tag_iv(aiv, 5238), a.get("name", "").encode("utf-8"))),
                            "5234": a.get("size", 0), "5240": a.get("mime", "application/octet-stream"),
                            "5236": b64(bytes.fromhex(a.get("hash", "11" * 16)))}]
    o["5178"] = payload
    return o


class State:
    def __init__(self, fixture, folder, address):
        with open(fixture, encoding="utf-8") as f:
            self.conversations = {c["id"]: c for c in json.load(f)["conversations"]}
        self.folder = folder
        self.address = address
        self.lock = threading.Lock()

    def switches(self):
        try:
            with open(os.path.join(self.folder, "history_switches.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        with self.lock, open(os.path.join(self.folder, "history.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def page(self, conv, start, limit, switches):
        c = self.conversations[conv]
        key = bytes.fromhex(c["key"])
        known = {m["index"]: m for m in c.get("history", [])}
        out = []
        for i in range(limit):
            index = start + i
            m = known.get(index, {"index": index, "origin": 1, "text": "history %d" % index})
            o = message_object(key, m)
            if switches.get("iv12") == i:
                o = message_object(key, {"index": index, "attachment": {"id": "x", "iv": "00" * 16}})
                o["5178"]["5232"][0]["5237"] = b64(b"\1" * 12)
            if switches.get("b64len5") == i:
                o["5178"]["5179"] = "QUJDR"
            if switches.get("hole") == i:
                del o["5169"]
            out.append(o)
        if switches.get("wrong_start") and out:
            out[0]["5169"] = start + 1
        if switches.get("short") and out:
            out.pop()
        return out


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode() if not isinstance(body, bytes) else body
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            m = PATH.match(url.path)
            problems = []
            conv = int(m.group(1)) if m else None
            c = state.conversations.get(conv)
            if not m or c is None:
                problems.append("unknown path %s" % url.path)
            elif query.get("token") != c.get("sapi_token"):
                problems.append("token %r" % query.get("token"))
            if not query.get("suid"):
                problems.append("no suid")
            if self.headers.get("Host") != state.address:
                problems.append("Host %r" % self.headers.get("Host"))
            try:
                start, limit = int(query.get("start", "")), int(query.get("limit", ""))
            except ValueError:
                problems.append("start or limit")
                start = limit = 0
            state.record({"conversation": conv, "start": start, "limit": limit, "problems": problems,
                          "user_agent": self.headers.get("User-Agent")})
            if problems:
                self.answer(403, {"error_code": "forbidden", "error_message": "; ".join(problems)})
                return
            switches = state.switches()
            if switches.get("error"):
                self.answer(200, {"error_code": "E42", "error_message": "switched"})
            elif switches.get("huge"):
                self.answer(200, b"[" + b" " * 2100000 + b"]")
            else:
                self.answer(200, state.page(conv, start, limit, switches))

    return Handler
