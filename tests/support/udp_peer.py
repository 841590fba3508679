#!/usr/bin/env python3
"""A UDP peer for tests, on Python's own sockets.

It binds two sockets on 127.0.0.1 and prints "ports <first> <second>". Each
datagram either socket receives is printed as "got <socket> <length> <first
byte, -1 when empty>". An input line "send <port> <length>..." sends one
datagram of each length from the first socket to that port on 127.0.0.1,
the i-th filled with the byte i, then prints "sent". It ends when its input
ends or after 30 s without anything to do.
"""

import select
import socket
import sys


def main():
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    print("ports", *[s.getsockname()[1] for s in sockets], flush=True)
    while True:
        ready, _, _ = select.select(sockets + [sys.stdin], [], [], 30)
        if not ready:
            return
        for r in ready:
            if r is sys.stdin:
                words = sys.stdin.readline().split()
                if not words:
                    return
                if words[0] == "send" and len(words) >= 2:
                    port = int(words[1])
                    for i, length in enumerate(words[2:]):
                        sockets[0].sendto(bytes([i % 256]) * int(length), ("127.0.0.1", port))
                    print("sent", flush=True)
                continue
            data = r.recv(65536)
            print("got", sockets.index(r), len(data), data[0] if data else -1, flush=True)


if __name__ == "__main__":
    main()
