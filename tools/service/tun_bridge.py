#!/usr/bin/env python3
"""The TUN bridge role of the stand-in service.

Bridges IPv4 packets between a Unix datagram socket (a test's user-space
stack) and a TUN device (the kernel's stack), inside the caller's private
network namespace. On demand it drops packets (a share, every Nth, or one
chosen packet), reorders, repeats and delays them, because the kernels we run
on lack netem.

Standard input takes JSON lines that change the impairments, for example
{"direction": "to_tun", "drop_every": 20} or {"direction": "both",
"delay_ms": 5}; standard output gives JSON lines: "ready" once the device is
up, "changed" after each command, "stats" on request ({"stats": true}) and at
the end.
"""

import argparse
import fcntl
import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def say(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


class Impairment:
    """What happens to the packets of one direction."""

    def __init__(self, seed):
        self.drop_share = 0.0
        self.drop_every = 0
        self.drop_nth = 0
        self.reorder_every = 0
        self.repeat_every = 0
        self.delay_ms = 0
        self.count = 0
        self.dropped = 0
        self.passed = 0
        self.held = None
        self.random = random.Random(seed)

    def update(self, command):
        for key in ("drop_share", "drop_every", "drop_nth", "reorder_every", "repeat_every", "delay_ms"):
            if key in command:
                value = command[key]
                if not isinstance(value, (int, float)) or value < 0:
                    raise ValueError("%s must be a number not below 0" % key)
                setattr(self, key, float(value) if key == "drop_share" else int(value))

    def process(self, packet):
        """The packets to send now, in order."""
        self.count += 1
        n = self.count
        if (self.drop_every and n % self.drop_every == 0) or (self.drop_nth and n == self.drop_nth) or (
                self.drop_share and self.random.random() < self.drop_share):
            self.dropped += 1
            return []
        out = []
        if self.reorder_every and n % self.reorder_every == 0 and self.held is None:
            self.held = packet
            return []
        out.append(packet)
        if self.repeat_every and n % self.repeat_every == 0:
            out.append(packet)
        if self.held is not None:
            out.append(self.held)
            self.held = None
        self.passed += len(out)
        return out


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def configure(name, local, peer, peer_net, mtu, server):
    try:
        with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name, "w") as f:
            f.write("1")
    except OSError:
        pass
    commands = [
        ["ip", "link", "set", name, "mtu", str(mtu)],
        ["ip", "addr", "add", local, "peer", peer, "dev", name],
        ["ip", "link", "set", name, "up"],
        ["ip", "route", "replace", peer_net, "dev", name],
    ]
    for c in commands:
        subprocess.run(c, check=True)
    # A second device in the same namespace finds the server's address there.
    if server and server.split("/")[0] not in subprocess.run(["ip", "-4", "addr", "show", "dev", "lo"],
                                                             capture_output=True, text=True).stdout:
        subprocess.run(["ip", "addr", "add", server, "dev", "lo"], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--socket", required=True, help="our Unix datagram socket's path")
    ap.add_argument("--peer", required=True, help="the stack's Unix datagram socket's path")
    ap.add_argument("--device", default="qzb0")
    ap.add_argument("--local", default="169.254.192.193")
    ap.add_argument("--remote", default="169.254.192.192")
    ap.add_argument("--remote-net", default="169.254.192.192/30")
    ap.add_argument("--server", default="169.254.10.1/32", help="an address for kernel servers on lo")
    ap.add_argument("--mtu", type=int, default=1500)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    tun = open_tun(args.device)
    configure(args.device, args.local, args.remote, args.remote_net, args.mtu, args.server)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(args.socket)
    sock.setblocking(False)
    impair = {"to_tun": Impairment(args.seed), "from_tun": Impairment(args.seed + 1)}
    # (due time, direction, packet), kept in order of due time per direction.
    delayed = []
    say(event="ready", device=args.device)

    def emit(direction, packet):
        try:
            if direction == "to_tun":
                os.write(tun, packet)
            else:
                sock.sendto(packet, args.peer)
        except OSError:
            pass

    def forward(direction, packet):
        for p in impair[direction].process(packet):
            if impair[direction].delay_ms:
                delayed.append((time.monotonic() + impair[direction].delay_ms / 1000.0, direction, p))
            else:
                emit(direction, p)

    stdin_open = True
    while True:
        timeout = None
        if delayed:
            timeout = max(0.0, min(d[0] for d in delayed) - time.monotonic())
        watched = [tun, sock] + ([sys.stdin] if stdin_open else [])
        readable, _, _ = select.select(watched, [], [], timeout)
        now = time.monotonic()
        due = [d for d in delayed if d[0] <= now]
        delayed = [d for d in delayed if d[0] > now]
        for _, direction, p in due:
            emit(direction, p)
        if sock in readable:
            for _ in range(256):
                try:
                    packet = sock.recv(65536)
                except BlockingIOError:
                    break
                forward("to_tun", packet)
        if tun in readable:
            for _ in range(256):
                try:
                    packet = os.read(tun, 65536)
                except BlockingIOError:
                    break
                # Only IPv4 crosses the bridge.
                if packet and packet[0] >> 4 == 4:
                    forward("from_tun", packet)
        if stdin_open and sys.stdin in readable:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
                break
            try:
                command = json.loads(line)
                if command.get("stats"):
                    say(event="stats", **{d: {"count": i.count, "dropped": i.dropped, "passed": i.passed}
                                          for d, i in impair.items()})
                    continue
                directions = ["to_tun", "from_tun"] if command.get("direction", "both") == "both" else [
                    command["direction"]]
                for d in directions:
                    impair[d].update(command)
                say(event="changed", directions=directions)
            except (ValueError, KeyError, AttributeError) as e:
                say(event="error", text=str(e))
    say(event="stats", **{d: {"count": i.count, "dropped": i.dropped, "passed": i.passed} for d, i in impair.items()})


if __name__ == "__main__":
    main()
