#!/usr/bin/env python3
"""Evaluates a script in a page of a program whose web engine listens for
remote debugging (QTWEBENGINE_REMOTE_DEBUGGING) and prints its value as JSON,
or "null" when no page's address holds the given text. Where several pages
have such an address, the first value that is not null is given.
Usage: devtools_eval.py PORT ADDRESS-TEXT SCRIPT"""
import base64
import json
import os
import socket
import struct
import sys
import urllib.request


def frame(text):
    # A client's frames are masked.
    data, mask = text.encode(), os.urandom(4)
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    elif len(data) < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def read_exactly(sock, n):
    out = b""
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise EOFError("the debugger closed the connection")
        out += part
    return out


def read_message(sock):
    message = b""
    while True:
        first, second = read_exactly(sock, 2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exactly(sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exactly(sock, 8))[0]
        message += read_exactly(sock, n)
        if first & 0x80:
            return message.decode()


def evaluate(port, address_text, script):
    with urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=10) as r:
        targets = json.load(r)
    pages = [t for t in targets if t.get("type") == "page" and address_text in t.get("url", "")]
    for page in pages:
        value = evaluate_in(port, page, script)
        if value is not None:
            return value
    return None


def evaluate_in(port, page, script):
    path = page["webSocketDebuggerUrl"].split(str(port), 1)[1]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += read_exactly(sock, 1)
    if b" 101 " not in answer.split(b"\r\n")[0]:
        raise RuntimeError(answer.decode(errors="replace"))
    sock.sendall(frame(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
        "expression": script, "returnByValue": True, "awaitPromise": True}})))
    while True:
        reply = json.loads(read_message(sock))
        if reply.get("id") == 1:
            result = reply.get("result", {})
            if "exceptionDetails" in result:
                raise RuntimeError(json.dumps(result["exceptionDetails"]))
            return result.get("result", {}).get("value")


if __name__ == "__main__":
    print(json.dumps(evaluate(int(sys.argv[1]), sys.argv[2], sys.argv[3])))
