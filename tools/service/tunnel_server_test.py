#!/usr/bin/env python3
"""Tests of the stand-in tunnel server: the addresses it may listen on, its
UDP role's acknowledgements in DATA, and the records its TCP roles read."""

import argparse
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_codec as tc  # noqa: E402
from tunnel_server import Records, UdpServer  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tunnel_server.py")
PEER = ("127.0.0.1", 40000)
ITEM = b"\0\0\0"  # three bytes of record header with nothing behind


class Socket:
    def __init__(self):
        self.sent = []

    def sendto(self, data, peer):
        self.sent.append((data, peer))


def server_in_data(ack):
    args = argparse.Namespace(id="s", wrong_session=False, strays=False, flood=0, echo=False, fault=None,
                              drop_every=0, drop_share=0, seed=1, delay_ms=300, host="127.0.0.1", reset_at=None,
                              refuse=0)
    s = UdpServer(Socket(), args)
    s.state, s.peer, s.ack = "DATA", PEER, ack
    return s


def acknowledged(s):
    """The acknowledgement the server's next ACK carries."""
    s.ack_due = 0
    s.tick()
    data, peer = s.sock.sent[-1]
    seq, ack, flags = struct.unpack_from("!IIB", data)
    assert peer == PEER and flags == tc.ACK
    return ack


class Acknowledgements(unittest.TestCase):
    def test_the_acknowledgement_follows_the_client_past_gaps_but_never_back(self):
        cases = [
            # (first ack, sequence numbers received in order, ack then)
            ("in order", 1000, [1000, 1003, 1006], 1009),
            ("past a lost packet", 1000, [1000, 1006], 1009),
            ("a late packet after the gap", 1000, [1006, 1003], 1009),
            ("beyond the window", 1000, [1000, 1003 + 524288], 1003),
            ("across the wrap", 0xFFFFFFFE, [0xFFFFFFFE, 4], 7),
        ]
        for name, first, seqs, expected in cases:
            with self.subTest(name):
                s = server_in_data(first)
                for seq in seqs:
                    s.datagram(struct.pack("!IIB", seq, 0, tc.PSH | tc.ACK) + ITEM, PEER)
                self.assertEqual(acknowledged(s), expected)


class SequenceNumbers(unittest.TestCase):
    def test_what_the_server_sends_wraps_past_two_to_the_32(self):
        s = server_in_data(0xFFFFFFFF)
        s.next_seq = 0xFFFFFFF0
        s.echo(b"x" * 40)
        s.echo(b"y" * 40)
        (first, _), (second, _) = s.sock.sent[-2:]
        seq1, ack1, _ = struct.unpack_from("!IIB", first)
        seq2, _, _ = struct.unpack_from("!IIB", second)
        self.assertEqual((seq1, ack1), (0xFFFFFFF0, 0xFFFFFFFF))
        self.assertEqual(seq2, (0xFFFFFFF0 + len(first) - 9) & 0xFFFFFFFF)


def inner_packet(size, ident):
    return tc.ip_header(size, ident, tc.PROTO_UDP, b"\x0a\0\0\x01", b"\x0a\0\0\x02") + bytes(size - 20)


class StreamRecords(unittest.TestCase):
    def test_records_come_whole_wherever_the_reads_cut_the_stream(self):
        big = inner_packet(1400, 3)
        records = [tc.item(tc.TYPE_TCP, inner_packet(28, 1)), tc.item(tc.TYPE_TCP, inner_packet(1200, 2)),
                   tc.item(tc.TYPE_TCP, big[:700], 2, 9, 0), tc.item(tc.TYPE_TCP, big[700:], 2, 9, 1),
                   tc.item(tc.TYPE_TCP, big[:1396], 2, 10, 0), tc.item(tc.TYPE_TCP, big[1396:], 2, 10, 1)]
        stream = b"".join(records)
        for step in (1, 3, 7, 27, 28, 29, 1000, len(stream)):
            with self.subTest(read=step):
                reader, got = Records(), []
                for at in range(0, len(stream), step):
                    whole = reader.feed(stream[at:at + step])
                    self.assertIsNotNone(whole)
                    got += whole
                self.assertEqual(got, records)
                self.assertEqual(reader.rest, b"")

    def test_bytes_that_cannot_begin_a_record_end_the_stream(self):
        good = tc.item(tc.TYPE_TCP, inner_packet(40, 1))
        for name, stream in [("wrong magic", good + b"\x16\x03\x01" + bytes(40)),
                             ("longer than a record may be", good + b"\x17\x03\x01\x10\x00" + bytes(40))]:
            with self.subTest(name):
                reader = Records()
                self.assertEqual(reader.feed(stream[:len(good)]), [good])
                self.assertIsNone(reader.feed(stream[len(good):]))
                self.assertEqual(reader.rest, stream[len(good):])


class Addresses(unittest.TestCase):
    def test_only_loopback_or_with_its_tun_device_the_address_behind_it(self):
        # 169.254.10.x is allowed without a device of its own: a second
        # server listens there beside the one that holds the device.
        for name, extra in [("any other, without a device", ["--host", "10.0.0.1"]),
                            ("any other, with a device", ["--host", "10.0.0.1", "--tun", "qzt9"])]:
            with self.subTest(name):
                r = subprocess.run([sys.executable, SERVER] + extra, capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("loopback addresses only", r.stderr)


if __name__ == "__main__":
    unittest.main()
