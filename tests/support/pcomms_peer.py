#!/usr/bin/env python3
"""An attached video engine as the core sees it over pcomms, for tests.

It connects to the core's seven Unix-domain sockets (<base>0 .. <base>6),
writes one JSON line per frame it receives to the record file (arrival time,
socket, type, stream, payload length, the payload in hex and whether the
fixed header bytes were right), and sends the frames named on its standard input, one a line:
"<type> <stream> <payload hex>". It ends when the core closes the link, when
its input ends, or at the deadline.

With --listen it plays the core instead: it listens on the seven sockets,
accepts the engine, and after a lost link (or the input line "close") waits
for the engine's next connection, recording "connected" and "closed" events;
it prints "listening" once all seven sockets listen.
--loop-rtp sends the engine's RTP back as a receive stream (and the
receiver's fast-update requests back to the sender, as a far end would), and
--udp-forward copies each looped packet to a loopback UDP port, and
--udp-key decrypts that copy first (AES-128-CBC, the IV from header bytes
2..7, 2..7 and 2..5; a padded packet carries its pad count in the last byte),
so a plain RTP receiver can decode an encrypted stream.

Frame: 1536 bytes; 00 00 01 00, the type, the stream (255: none), the payload
length (16 bits, little-endian), 12 bytes of per-type fields, the payload.
"""

import argparse
import json
import os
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


def listen(base):
    """The core's side: seven listening sockets; returns them."""
    listeners = []
    for i in range(SOCKETS):
        path = base + str(i)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(1)
        listeners.append(s)
    return listeners


def abandoned(conn):
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def accept(listeners, deadline):
    """One connection on each socket, all from the same attempt of the engine.

    An engine whose connect to a later socket failed closes the ones it made
    and tries again: its closed connections, accepted already, are dropped,
    so the retry's own, waiting behind them, take their place.
    """
    socks = [None] * SOCKETS
    while True:
        for i, conn in enumerate(socks):
            if conn is not None and abandoned(conn):
                conn.close()
                socks[i] = None
        missing = [i for i, conn in enumerate(socks) if conn is None]
        if not missing:
            return socks
        listener = listeners[missing[0]]
        listener.settimeout(max(0.01, deadline - time.monotonic()))
        socks[missing[0]], _ = listener.accept()


def send_line(socks, line):
    """'<type> <stream> [payload hex [stated length]]'; false for 'close'."""
    words = line.split()
    if words and words[0] == "close":
        return False
    if len(words) >= 2:
        kind, stream = int(words[0]), int(words[1])
        payload = bytes.fromhex(words[2]) if len(words) > 2 and words[2] != "-" else b""
        f = frame(kind, stream, payload)
        if len(words) > 3:
            f = f[:6] + int(words[3]).to_bytes(2, "little") + f[8:]
        socks[LANES.get(kind, 1)].sendall(f)
    return True


def decrypt(key, packet):
    """The plain RTP packet of a mode-0 encrypted one, or None when it is malformed."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # loaded by main already
    if len(packet) < 12:
        return None
    header = 12 + 4 * (packet[0] & 15)
    if packet[0] & 0x10:
        if len(packet) < header + 4:
            return None
        header += 4 + 4 * int.from_bytes(packet[header + 2:header + 4], "big")
    body = packet[header:]
    if len(body) % 16:
        return None
    iv = packet[2:8] + packet[2:8] + packet[2:6]
    plain = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor().update(body) if body else b""
    first = packet[0]
    if first & 0x20:
        if not plain or plain[-1] > len(plain):
            return None
        plain = plain[:len(plain) - plain[-1]]
        first &= ~0x20
    return bytes([first]) + packet[1:header] + plain


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", required=True, help="socket path base; socket n adds the digit n")
    parser.add_argument("--record", required=True, help="JSON lines of the frames received")
    parser.add_argument("--seconds", type=float, default=60, help="the longest the peer lives")
    parser.add_argument("--listen", action="store_true", help="play the core: listen and accept the engine")
    parser.add_argument("--loop-rtp", default="", help="FROM:TO sends RTP of stream FROM back as stream TO")
    parser.add_argument("--udp-forward", type=int, default=0, help="also send each looped RTP packet to this loopback port")
    parser.add_argument("--udp-key", default="", help="hex AES-128 key of the forwarded copy's media encryption")
    args = parser.parse_args()
    if args.udp_key:
        # Loaded before the engine connects: loading it at the first packet
        # would hold the looped stream up for as long as that takes.
        import cryptography.hazmat.primitives.ciphers  # noqa: F401
    deadline = time.monotonic() + args.seconds
    loop = tuple(int(x) for x in args.loop_rtp.split(":")) if args.loop_rtp else None
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM) if args.udp_forward else None
    listeners = listen(args.base) if args.listen else None
    if listeners:
        print("listening", flush=True)
    typed = [b""]
    with open(args.record, "a", encoding="utf-8") as record:
        def note(entry):
            entry.setdefault("time", time.monotonic())
            record.write(json.dumps(entry) + "\n")
            record.flush()

        while time.monotonic() < deadline:
            socks = accept(listeners, deadline) if listeners else connect(args.base, deadline)
            if listeners:
                note({"event": "connected"})
            print("connected", flush=True)
            pending = {s: b"" for s in socks}
            watch = list(socks) + [sys.stdin]
            linked = True
            while linked and time.monotonic() < deadline:
                ready, _, _ = select.select(watch, [], [], max(0.0, min(0.5, deadline - time.monotonic())))
                for r in ready:
                    if r is sys.stdin:
                        # Whole lines from the raw descriptor: a buffered
                        # readline would hide lines select no longer reports.
                        chunk = os.read(sys.stdin.fileno(), 65536)
                        if not chunk:
                            return
                        typed[0] += chunk
                        while b"\n" in typed[0] and linked:
                            line, typed[0] = typed[0].split(b"\n", 1)
                            linked = send_line(socks, line.decode())
                        if not linked:
                            break
                        continue
                    chunk = r.recv(FRAME - len(pending[r]))
                    if not chunk:
                        linked = False
                        break
                    pending[r] += chunk
                    if len(pending[r]) < FRAME:
                        continue
                    f, pending[r] = pending[r], b""
                    length = min(int.from_bytes(f[6:8], "little"), FRAME - HEADER)
                    note({"time": time.monotonic(), "socket": socks.index(r), "type": f[4], "stream": f[5],
                          "length": length, "payload": f[HEADER:HEADER + length].hex(),
                          "header_ok": f[:4] == bytes([0, 0, 1, 0])})
                    if loop and f[4] == 53 and f[5] == loop[1]:
                        socks[LANES[53]].sendall(f[:5] + bytes([loop[0]]) + f[6:])
                    if loop and f[4] == 80 and f[5] == loop[0]:
                        socks[LANES[80]].sendall(f[:5] + bytes([loop[1]]) + f[6:])
                        if udp:
                            packet = f[HEADER:HEADER + length]
                            if args.udp_key:
                                packet = decrypt(bytes.fromhex(args.udp_key), packet)
                            if packet:
                                udp.sendto(packet, ("127.0.0.1", args.udp_forward))
            for s in socks:
                s.close()
            if listeners:
                note({"event": "closed"})
            print("closed", flush=True)
            if not listeners:
                return


if __name__ == "__main__":
    try:
        main()
    except (OSError, KeyboardInterrupt) as e:
        print("pcomms peer:", e, file=sys.stderr)
        sys.exit(1)
    sys.exit(0)
