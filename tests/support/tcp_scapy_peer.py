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
PATTERN = bytes(i % 251 for i in range(16384))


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

    def accept(self, window=65535, synack_ack=None, mss=1460, delay=0.0):
        """Answers the SYN, `delay` seconds late (the stack's first round-trip
        sample); returns once the stack acknowledged ours."""
        self.syn = self.expect("SYN", lambda t: t.flags == "S")
        self.rcv = self.syn[TCP].seq + 1
        self.recent = self.tsval(self.syn)
        time.sleep(delay)
        options = [("MSS", mss), ("Timestamp", (100, self.recent))]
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


def data_segments(p, total, timeout=3.0):
    """The stack's data until `total` bytes from the start have arrived, by
    sequence number; returns {offset: payload} of every segment seen."""
    seen = {}
    got = bytearray()
    while len(got) < total:
        q = p.expect("data", lambda t: len(t.payload) > 0, timeout)
        offset = (q[TCP].seq - p.rcv) & 0xffffffff
        payload = bytes(q[TCP].payload)
        seen.setdefault(offset, payload)
        if offset <= len(got) < offset + len(payload):
            got += payload[len(got) - offset:]
    if bytes(got[:total]) != PATTERN[:total]:
        raise Failed("the data differ from what was written")
    return seen


def old_and_out_of_window(p):
    """Segments wholly before the acknowledged point or beyond the window
    are answered with an ACK and dropped."""
    p.accept()
    p.data(b"a" * 100)
    p.expect("ACK of the first data", lambda t: t.ack == p.snd + 100)
    p.data(b"o" * 50, seq=p.snd + 10, tsval=250)
    p.expect("ACK of the old segment", lambda t: t.ack == p.snd + 100)
    p.data(b"w" * 50, seq=p.snd + 100 + 2000000, tsval=260)
    p.expect("ACK of the segment beyond the window", lambda t: t.ack == p.snd + 100)
    p.data(b"b" * 100, seq=p.snd + 100, tsval=300)
    p.expect("ACK of the second data", lambda t: t.ack == p.snd + 200)
    return {}


def large_mss(p):
    """A peer MSS of 8960 still gives packets of at most 1,500 bytes."""
    p.accept(mss=8960)
    largest = 0
    got = 0
    while got < 20000:
        q = p.expect("data", lambda t: len(t.payload) > 0)
        largest = max(largest, len(q))
        offset = (q[TCP].seq - p.rcv) & 0xffffffff
        if offset <= got < offset + len(q[TCP].payload):
            got = offset + len(q[TCP].payload)
            p.send("A", p.snd, ack=p.rcv + got)
    if largest > 1500:
        raise Failed("a packet of %d bytes" % largest)
    return {"largest": largest}


def nagle(p):
    """3,000 bytes: full segments go at once, the small rest waits for the
    acknowledgement of what is in flight."""
    p.accept(delay=0.4)  # a long first sample keeps retransmissions away
    first = data_segments(p, 2 * 1448)
    if sorted(len(v) for v in first.values()) != [1448, 1448]:
        raise Failed("segments of %r bytes" % sorted(len(v) for v in first.values()))
    if p.receive(0.3) is not None:
        raise Failed("the small rest went before the acknowledgement")
    p.send("A", p.snd, ack=p.rcv + 2 * 1448)
    rest = p.expect("the small rest", lambda t: len(t.payload) > 0)
    if len(rest[TCP].payload) != 3000 - 2 * 1448:
        raise Failed("a rest of %d bytes" % len(rest[TCP].payload))
    return {}


def newreno(p):
    """Three duplicate ACKs retransmit the lost segment before its timer; a
    partial ACK retransmits the next hole at once; a full ACK ends recovery."""
    p.accept(delay=0.4)
    sent = time.monotonic()
    seen = {}
    while len(seen) < 5:
        q = p.expect("the first flight", lambda t: len(t.payload) > 0)
        seen[(q[TCP].seq - p.rcv) & 0xffffffff] = len(q[TCP].payload)
    for _ in range(3):
        p.send("A", p.snd, ack=p.rcv)
    again = p.expect("fast retransmission", lambda t: len(t.payload) > 0 and t.seq == p.rcv, timeout=0.6)
    if time.monotonic() - sent > 1.0:
        raise Failed("the retransmission waited for the timer")
    partial = sorted(seen)[3]
    p.send("A", p.snd, ack=p.rcv + partial)
    p.expect("the next hole", lambda t: len(t.payload) > 0 and t.seq == (p.rcv + partial) & 0xffffffff,
             timeout=0.6)
    end = max(seen) + seen[max(seen)]
    p.send("A", p.snd, ack=p.rcv + end)
    tail = data_segments_from(p, end, 8000)
    p.send("A", p.snd, ack=p.rcv + 8000)
    return {"retransmitted": len(again[TCP].payload), "tail": tail}


def data_segments_from(p, start, total):
    """Bytes from `start` to `total` of the stream, checked; their count."""
    got = start
    while got < total:
        q = p.expect("data", lambda t: len(t.payload) > 0)
        offset = (q[TCP].seq - p.rcv) & 0xffffffff
        payload = bytes(q[TCP].payload)
        if offset <= got < offset + len(payload):
            if payload[got - offset:] != PATTERN[got:offset + len(payload)]:
                raise Failed("the data differ from what was written")
            got = offset + len(payload)
    return got - start


def retransmission_timeout(p, delay, low, high):
    p.accept(delay=delay)
    first = p.expect("data", lambda t: len(t.payload) > 0)
    at = time.monotonic()
    p.expect("retransmission", lambda t: len(t.payload) > 0 and t.seq == first[TCP].seq, timeout=3.0)
    waited = time.monotonic() - at
    if not low <= waited <= high:
        raise Failed("retransmitted after %.3f s" % waited)
    p.send("A", p.snd, ack=p.rcv + len(first[TCP].payload))
    return {"rto_ms": round(waited * 1000)}


def rto_short_sample(p):
    """A first round trip of about 10 ms gives a timeout of about 210 ms."""
    return retransmission_timeout(p, 0.01, 0.15, 0.8)


def rto_long_sample(p):
    """A first round trip of 400 ms gives a timeout of about 1,200 ms."""
    return retransmission_timeout(p, 0.4, 1.0, 2.2)


def fin_crossing(p):
    """Our FIN crosses the stack's before either is acknowledged: the stack
    acknowledges ours and, once its own is acknowledged, is closed."""
    p.accept()
    fin = p.expect("the stack's FIN", lambda t: "F" in str(t.flags))
    p.send("FA", p.snd, ack=fin[TCP].seq)
    p.expect("ACK of our FIN", lambda t: t.ack == p.snd + 1)
    p.send("A", p.snd + 1, ack=fin[TCP].seq + 1)
    return {}


def duplicate_ack_flood(p):
    """Three hundred duplicate ACKs give one fast retransmission, not a
    second when a small counter would wrap."""
    p.accept(delay=0.4)
    flight = data_segments(p, 2 * 1448)
    retransmissions = 0
    for _ in range(300):
        p.send("A", p.snd, ack=p.rcv)
        while True:
            q = p.receive(0)
            if q is None:
                break
            retransmissions += len(q[TCP].payload) > 0 and q[TCP].seq == p.rcv
    while True:
        q = p.receive(0.1)
        if q is None:
            break
        retransmissions += len(q[TCP].payload) > 0 and q[TCP].seq == p.rcv
    if retransmissions != 1:
        raise Failed("%d retransmissions" % retransmissions)
    p.send("A", p.snd, ack=p.rcv + sum(len(v) for v in flight.values()))
    return {}


SCENARIOS = {f.__name__: f for f in (paws, overlap, syn_in_window, bad_synack, zero_window, old_and_out_of_window,
                                      large_mss, nagle, newreno, rto_short_sample, rto_long_sample, fin_crossing,
                                      duplicate_ack_flood)}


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
