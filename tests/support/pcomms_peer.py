#!/usr/bin/env python3
"""An attached video engine as the core sees it over pcomms, for tests.

It connects to the core's seven Unix-domain sockets (<base>0 .. <base>6),
writes one JSON line per frame it receives to the record file (arrival time,
socket, type, stream, payload length, the payload in hex and whether the
fixed header bytes were right), and sends the frames named on its standard input, one a line:
"<type> <stream> <payload hex>". It ends when the core closes the link, when
its input ends, or at the deadline.

Frame: 1536 bytes; 00 00 01 00, the type, the stream (255: none), the payload
length (16 bits, little-endian), 12 bytes of per-type fields, the payload.
"""

import argparse
import json
import select
import socket
import sys
import time

FRAME = 1536
HEADER = 20
SOCKETS = 7
# The socket each frame type travels on; every other type uses socket 1.
LANES = {3: 0, 64: 2, 65: 2, 82: 2, 80: 3, 81: 3, 52: 4, 53: 4, 54: 4, 55: 4, 228: 4, 4: 5, 1: 6, 2: 6}


def frame(kind, stream, payload):
    if len(payload) > FRAME - HEADER:
        raise ValueError("payload too long")
    head = bytes([0, 0, 1, 0, kind, stream]) + len(payload).to_bytes(2, "little") + bytes(12)
    return (head + payload).ljust(FRAME, b"\0")


def connect(base, deadline):
    socks = []
    for i in range(SOCKETS):
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(base + str(i))
                socks.append(s)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
    return socks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", required=True, help="socket path base; socket n adds the digit n")
    parser.add_argument("--record", required=True, help="JSON lines of the frames received")
    parser.add_argument("--seconds", type=float, default=60, help="the longest the peer lives")
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    socks = connect(args.base, deadline)
    print("connected", flush=True)
    pending = {s: b"" for s in socks}
    watch = list(socks) + [sys.stdin]
    with open(args.record, "a", encoding="utf-8") as record:
        while time.monotonic() < deadline:
            ready, _, _ = select.select(watch, [], [], max(0.0, min(0.5, deadline - time.monotonic())))
            for r in ready:
                if r is sys.stdin:
                    line = sys.stdin.readline()
                    if not line:
                        return
                    words = line.split()
                    if len(words) >= 2:
                        kind, stream = int(words[0]), int(words[1])
                        payload = bytes.fromhex(words[2]) if len(words) > 2 else b""
                        socks[LANES.get(kind, 1)].sendall(frame(kind, stream, payload))
                    continue
                chunk = r.recv(FRAME - len(pending[r]))
                if not chunk:
                    return
                pending[r] += chunk
                if len(pending[r]) < FRAME:
                    continue
                f, pending[r] = pending[r], b""
                length = min(int.from_bytes(f[6:8], "little"), FRAME - HEADER)
                entry = {"time": time.monotonic(), "socket": socks.index(r), "type": f[4], "stream": f[5],
                         "length": length, "payload": f[HEADER:HEADER + length].hex(),
                         "header_ok": f[:4] == bytes([0, 0, 1, 0])}
                record.write(json.dumps(entry) + "\n")
                record.flush()


if __name__ == "__main__":
    try:
        main()
    except (OSError, KeyboardInterrupt) as e:
        print("pcomms peer:", e, file=sys.stderr)
        sys.exit(1)
    sys.exit(0)
