#!/usr/bin/env python3
"""Checks the inner UDP datagrams a tunnel server recorded against models of
the core's packet generators, written from their published descriptions.

xorshift: Marsaglia's xorshift128 from its published start (123456789,
362436069, 521288629, 88675123); each packet is one output choosing the size
(smallest + r % (largest - smallest + 1)) and one output per byte (its low
byte). A packet the core drew but never sent (a test replaced while it
waited) is skipped. fast: the runtime's fast generator, a 32-bit Galois
shift register with mask 0xD0000001, three steps an output, from a seed,
1000 bytes a packet.

Prints one JSON object: packets matched, packets skipped, payload bytes,
the first packet's bytes in hex; exits 1 on a datagram no model packet
matches."""

import argparse
import copy
import json
import sys


class Xorshift128:
    def __init__(self):
        self.x, self.y, self.z, self.w = 123456789, 362436069, 521288629, 88675123

    def next(self):
        t = (self.x ^ (self.x << 11)) & 0xFFFFFFFF
        self.x, self.y, self.z = self.y, self.z, self.w
        self.w = (self.w ^ (self.w >> 19) ^ t ^ (t >> 8)) & 0xFFFFFFFF
        return self.w


class Fast32:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        x = self.state
        for _ in range(3):
            out = x & 1
            x >>= 1
            if out:
                x ^= 0xD0000001
        self.state = x
        return x


def packet(gen, lo, hi):
    size = lo + gen.next() % (hi - lo + 1)
    return bytes(gen.next() & 0xFF for _ in range(size))


def datagrams(log, dst, ports):
    out = []
    with open(log) as f:
        for line in f:
            if '"udp"' not in line:
                continue
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if e.get("event") == "udp" and e["dst"] == dst and (not ports or e["dst_port"] in ports):
                out.append(bytes.fromhex(e["payload"]))
    return out


def self_test():
    """The models against the published outputs and the register's rule."""
    g = Xorshift128()
    assert [g.next() for _ in range(4)] == [3701687786, 458299110, 2500872618, 3633119408]
    assert [Fast32(0).next() for _ in range(3)] == [0, 0, 0]
    f = Fast32(1)
    x = 1
    for _ in range(3):
        x = (x >> 1) ^ (0xD0000001 if x & 1 else 0)
    assert f.next() == x
    print("1 passed, 0 failed")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--dst", required=True)
    ap.add_argument("--port", type=int, action="append", default=[])
    ap.add_argument("--kind", choices=("xorshift", "fast"), required=True)
    ap.add_argument("--sizes", action="append", default=[], metavar="PORT:MIN:MAX",
                    help="xorshift: the size range of the test sent to this port")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--max-skips", type=int, default=5000,
                    help="packets the tunnel may have dropped between two received")
    ap.add_argument("--only-port", type=int, help="xorshift: count only the datagrams to this port")
    args = ap.parse_args()
    sizes = {}  # in the order of the tests
    for s in args.sizes:
        port, lo, hi = (int(v) for v in s.split(":"))
        sizes[port] = (lo, hi)
    result = {"matched": 0, "skipped": 0, "bytes": 0, "first": ""}
    if args.kind == "xorshift":
        gen = Xorshift128()
        with open(args.log) as f:
            events = [json.loads(line) for line in f if '"udp"' in line]
        packets = [(e["dst_port"], bytes.fromhex(e["payload"]), e.get("at", 0)) for e in events
                   if e.get("event") == "udp" and e["dst"] == args.dst and e["dst_port"] in sizes]
        # Each test's datagrams in their order, the tests in the order given:
        # a replaced test's queued packets may still arrive after the next
        # test's first.
        order = list(sizes)
        packets.sort(key=lambda p: order.index(p[0]))
        previous = None
        times = []
        for port, payload, at in packets:
            # A packet drawn but never sent belongs to the test before this
            # port's, or to this one.
            skip_range = sizes[previous] if previous is not None else sizes[port]
            for attempt in range(args.max_skips + 1):
                trial = copy.copy(gen)
                if packet(trial, *sizes[port]) == payload:
                    gen = trial
                    break
                result["skipped"] += 1
                packet(gen, *skip_range)
            else:
                print(json.dumps(dict(result, mismatch=payload[:16].hex())))
                return 1
            previous = port
            if args.only_port is not None and port != args.only_port:
                continue
            result["matched"] += 1
            result["bytes"] += len(payload)
            times.append((at, len(payload)))
            if not result["first"]:
                result["first"] = payload.hex()
        # The rate once the first second has passed: the stream's limiter
        # may let a start-up burst through.
        if times:
            start = times[0][0] + 1.0
            steady = [(at, n) for at, n in times if at >= start]
            if len(steady) > 1 and steady[-1][0] > steady[0][0]:
                span = steady[-1][0] - steady[0][0]
                result["steady_rate"] = int(sum(n for _, n in steady[1:]) / span)
    else:
        gen = Fast32(args.seed)
        for payload in datagrams(args.log, args.dst, args.port):
            model = bytes(gen.next() & 0xFF for _ in range(1000))
            if model != payload:
                print(json.dumps(dict(result, mismatch=payload[:16].hex())))
                return 1
            result["matched"] += 1
            result["bytes"] += len(payload)
            if not result["first"]:
                result["first"] = payload[:16].hex()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
