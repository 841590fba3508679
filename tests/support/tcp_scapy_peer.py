#!/usr/bin/env python3
"""Plays the remote end of one TCP connection, packet by packet, with scapy.

Usage: tcp_scapy_peer.py --socket PATH --peer PATH --scenario NAME

The stack under test sends its IPv4 packets to the Unix datagram socket
PATH and reads ours from PEER. The stack connects to 169.254.10.1; each
scenario answers its SYN and then sends the segments that test one rule of
the stack's TCP, checking the stack's answers. Lines on stdout are JSON:
{"ready": true}, then {"done": true, ...} or {"error": "..."}.
"""

import argparse
import json
import socket
import sys
import time

from scapy.layers.inet import IP, TCP

ISS = 5000
PATTERN = bytes(i % 251 for i in range(4096))


class Failed(Exception):
    pass


class Peer:
    def __init__(self, path, peer):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.peer_path = peer
        self.syn = None

    def receive(self, timeout):
        """The stack's next TCP segment, or None after `timeout` seconds."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            packet = IP(data)
            if TCP in packet:
                return packet

    def expect(self, what, test, timeout=3.0):
        end = time.monotonic() + timeout
        while True:
            p = self.receive(end - time.monotonic())
            if p is None:
                raise Failed("no " + what)
            if test(p[TCP]):
                return p

    def send(self, flags, seq, ack=None, window=65535, options=None, data=b""):
        s = self.syn
        tcp = TCP(sport=s[TCP].dport, dport=s[TCP].sport, flags=flags, seq=seq,
                  ack=ack if ack is not None else self.rcv, window=window, options=options or [])
        packet = IP(src=s[IP].dst, dst=s[IP].src) / tcp / data
        self.sock.sendto(bytes(packet), self.peer_path)

    def tsval(self, p):
        for name, value in p[TCP].options:
            if name == "Timestamp":
                return value[0]
        return 0

    def accept(self, window=65535, synack_ack=None):
        """Answers the SYN; returns once the stack acknowledged ours."""
        self.syn = self.expect("SYN", lambda t: t.flags == "S")
        self.rcv = self.syn[TCP].seq + 1
        self.recent = self.tsval(self.syn)
        options = [("MSS", 1460), ("Timestamp", (100, self.recent))]
        self.send("SA", ISS, synack_ack if synack_ack is not None else self.rcv, window, options)
        if synack_ack is None:
            self.expect("ACK of the SYN-ACK", lambda t: t.flags == "A" and t.ack == ISS + 1)
        self.snd = ISS + 1

    def data(self, payload, seq=None, tsval=200):
        self.send("PA", self.snd if seq is None else seq, options=[("Timestamp", (tsval, self.recent))],
                  data=payload)


def paws(p):
    """Data beyond the acknowledged point with an older timestamp than the
    last one is dropped, not queued: only the later in-order data counts.
    (At the acknowledged point TS.Recent is taken before the check, as the
    stack's rules say, so an old timestamp there passes.)"""
    p.accept()
    p.data(b"a" * 100, tsval=200)
    p.expect("ACK of the first data", lambda t: t.ack == p.snd + 100)
    p.data(b"x" * 100, seq=p.snd + 110, tsval=150)
    late = p.receive(0.3)
    if late is not None and late[TCP].ack != p.snd + 100:
        raise Failed("the old segment was acknowledged")
    p.data(b"b" * 100, seq=p.snd + 100, tsval=300)
    p.expect("ACK of the second data", lambda t: t.ack == p.snd + 200)
    if p.receive(0.3) is not None:
        raise Failed("more was acknowledged than the in-order data")
    return {}


def overlap(p):
    """Out-of-order data, then a segment that overlaps it: all 200 bytes."""
    p.accept()
    p.data(PATTERN[100:200], seq=p.snd + 100)
    p.expect("duplicate ACK", lambda t: t.ack == p.snd)
    p.data(PATTERN[0:150], seq=p.snd)
    p.expect("ACK of all 200 bytes", lambda t: t.ack == p.snd + 200)
    return {}


def syn_in_window(p):
    """A SYN inside the window resets the connection."""
    p.accept()
    p.send("SA", p.snd, options=[("Timestamp", (200, p.recent))])
    p.expect("RST", lambda t: "R" in str(t.flags))
    return {}


def bad_synack(p):
    """A SYN-ACK acknowledging what was never sent draws a RST with that
    number; the right SYN-ACK still connects."""
    p.syn = p.expect("SYN", lambda t: t.flags == "S")
    syn_seq = p.syn[TCP].seq
    p.rcv = syn_seq + 1
    p.recent = p.tsval(p.syn)
    options = [("MSS", 1460), ("Timestamp", (100, p.recent))]
    p.send("SA", ISS, syn_seq + 1000, options=options)
    p.expect("RST of the bad SYN-ACK", lambda t: "R" in str(t.flags) and t.seq == syn_seq + 1000)
    p.send("SA", ISS, syn_seq + 1, options=options)
    p.expect("ACK of the good SYN-ACK", lambda t: t.flags == "A" and t.ack == ISS + 1)
    return {}


def zero_window(p):
    """A closed window is probed a byte at a time with growing gaps; once it
    opens, everything the test wrote arrives."""
    p.accept(window=0)
    probes = []
    while len(probes) < 3:
        q = p.expect("window probe", lambda t: len(t.payload) > 0, timeout=5.0)
        if len(q[TCP].payload) != 1 or q[TCP].seq != p.rcv:
            raise Failed("a probe was not one byte at the window's edge")
        probes.append(time.monotonic())
        p.send("A", p.snd, ack=p.rcv, window=0)
    gaps = [round((probes[i + 1] - probes[i]) * 1000) for i in range(2)]
    if gaps[1] < 1.5 * gaps[0]:
        raise Failed("probes did not back off: %r ms" % gaps)
    p.send("A", p.snd, ack=p.rcv, window=65535)
    got = b""
    while len(got) < 300:
        q = p.expect("the written data", lambda t: len(t.payload) > 0)
        t = q[TCP]
        start = (t.seq - p.rcv) & 0xffffffff
        payload = bytes(t.payload)
        if start <= len(got) < start + len(payload):
            got += payload[len(got) - start:]
        p.send("A", p.snd, ack=p.rcv + len(got))
    if got != PATTERN[:300]:
        raise Failed("the data after the probes differ")
    return {"gaps_ms": gaps}


SCENARIOS = {f.__name__: f for f in (paws, overlap, syn_in_window, bad_synack, zero_window)}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--socket", required=True)
    a.add_argument("--peer", required=True)
    a.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    args = a.parse_args()
    p = Peer(args.socket, args.peer)
    print(json.dumps({"ready": True}), flush=True)
    try:
        result = SCENARIOS[args.scenario](p)
        result["done"] = True
        print(json.dumps(result), flush=True)
    except Failed as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
