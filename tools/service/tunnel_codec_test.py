#!/usr/bin/python3
"""Tests of the stand-in's tunnel codec; checksums against scapy. Run with
Debian's python3, which sees python3-scapy:
/usr/bin/python3 tools/service/tunnel_codec_test.py"""

import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_codec as tc  # noqa: E402

A, B = bytes((10, 0, 0, 1)), bytes((10, 0, 0, 2))


class Layouts(unittest.TestCase):
    def test_sizes(self):
        sid = bytes(range(32))
        self.assertEqual(len(tc.client_hello(sid, b"r" * 28)), 152)
        self.assertEqual(len(tc.server_hello(sid, b"r" * 28)), 79)
        self.assertEqual(len(tc.CHANGE_CIPHER_SPEC), 6)
        self.assertEqual(len(tc.id_record(b"client-id", b"z" * 36)), 41)
        self.assertEqual(len(tc.packet(tc.TYPE_UDP, A, B, 1, 2, 0, 0, tc.PSH | tc.ACK, tc.heartbeat_item())), 60)
        syn = tc.packet(tc.TYPE_TCP, A, B, 1, 2, 7, 0, tc.SYN, mtu=1400)
        self.assertEqual(len(syn), 48)
        self.assertEqual(syn[32], 0x70)
        self.assertEqual(syn[40:48], bytes((2, 4, 0x05, 0x50, 3, 3, 4, 0)))

    def test_client_hello_fields(self):
        hello = tc.client_hello(b"s" * 32, b"r" * 28, marker=b"RTCP")
        self.assertEqual(hello[:11], bytes((0x16, 3, 1, 0, 147, 1, 0, 0, 143, 3, 1)))
        self.assertEqual(hello[11:19], b"\0\0\0\0RTCP")
        self.assertEqual(struct.unpack_from("!H", hello, 76)[0], 72)
        self.assertEqual(struct.unpack_from("!36H", hello, 78), tc.CIPHER_SUITES)
        self.assertEqual(hello[150:], b"\x01\x00")

    def test_id_record_round_trip(self):
        self.assertEqual(tc.parse_id_record(tc.id_record(b"abc", b"\1" * 40)), b"abc")
        self.assertEqual(tc.parse_id_record(tc.id_record(b"x" * 35, b"")), b"x" * 35)

    def test_heartbeat_header_sums_to_zero(self):
        inner = tc.heartbeat_inner()
        self.assertEqual(tc.checksum(inner), 0xFFFF)
        self.assertEqual(inner[:10], bytes((0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17)))


class Checks(unittest.TestCase):
    def udptun(self, flags, seq=0, ack=0):
        return tc.udptun_header(1, 2, 17, seq, ack, flags)

    def test_udptun_rules(self):
        cases = [
            (self.udptun(tc.ACK, 5, 9), None),
            (self.udptun(tc.ACK)[:16], "Malformed UDPtun packet (payload_size=16)"),
            (self.udptun(tc.PSH | tc.SYN | tc.RST), "Malformed UDPtun packet (PSH and RST)"),
            (self.udptun(tc.SYN | tc.RST | tc.ACK, 0), "Malformed UDPtun packet (SYN-RST and ACK)"),
            (self.udptun(tc.SYN | tc.RST | tc.ACK, 3), "Malformed UDPtun packet (SYN-RST and seq=3)"),
            (self.udptun(tc.SYN, 1, 4), "Malformed UDPtun packet (ACK not set but ack_seq=4"),
            (self.udptun(tc.SYN | tc.RST), None),
            (self.udptun(0x40 | tc.ACK), "Malformed UDPtun packet (res=0x02)"),
        ]
        for header, want in cases:
            self.assertEqual(tc.check_udptun(header), want)

    def test_icmp_types(self):
        for t in (0, 3, 8, 11, 42):
            self.assertIsNone(tc.check_icmp(bytes((t,)) + b"\0" * 7))
        for t in (1, 7, 19, 29, 43):
            self.assertEqual(tc.check_icmp(bytes((t,)) + b"\0" * 7), "Invalid ICMP packet (type=%d)" % t)

    def test_reply_rst(self):
        syn = tc.packet(tc.TYPE_UDP, A, B, 1, 2, 1000, 0, tc.SYN, b"i" * 36)
        rst = tc.reply_rst(syn)
        self.assertEqual(len(rst), 37)
        self.assertEqual(struct.unpack_from("!IIB", rst, 28), (0, 1001, tc.RST | tc.ACK))
        self.assertEqual(rst[12:20], B + A)
        data = tc.packet(tc.TYPE_TCP, A, B, 1, 2, 5, 777, tc.PSH | tc.ACK, b"x" * 10)
        rst = tc.reply_rst(data)
        self.assertEqual(len(rst), 40)
        self.assertEqual(struct.unpack_from("!IIBB", rst, 24), (777, 0, 0x50, tc.RST))
        self.assertIsNone(tc.reply_rst(tc.packet(tc.TYPE_TCP, A, B, 1, 2, 5, 0, tc.RST)))


class Stream(unittest.TestCase):
    def test_records_found_among_garbage(self):
        inner = tc.heartbeat_inner() + b"p" * 10
        inner = inner[:2] + struct.pack("!H", len(inner)) + inner[4:]
        rec = tc.item(tc.TYPE_TCP, inner)
        self.assertEqual(tc.record_length(rec), len(rec))
        rng = random.Random(5)
        garbage = bytes(rng.randrange(256) for _ in range(2000))
        self.assertEqual(tc.split_records(garbage + rec + rec), [rec, rec])

    def test_not_starts(self):
        inner = tc.ip_header(40, 0, 17, A, B) + b"\0" * 20
        good = tc.item(tc.TYPE_TCP, inner)
        self.assertEqual(tc.record_length(good), len(good))
        for bad in (good[:3] + struct.pack("!H", 1501) + good[5:], good[:5] + b"\4" + good[6:],
                    good[:7] + b"\1" + good[8:], good[:8] + b"\x46" + good[9:10] + b"\0\x30" + good[12:]):
            self.assertEqual(tc.record_length(bad), -1)


class Socks(unittest.TestCase):
    def test_vectors(self):
        self.assertEqual(tc.socks5_auth(), bytes.fromhex("050100"))
        self.assertEqual(tc.socks5_request(3, A, 5000), bytes.fromhex("05030001 0A000001 1388"))
        self.assertFalse(tc.socks5_auth_reply_ok(bytes.fromhex("05FF")))
        self.assertTrue(tc.socks4_reply_ok(bytes((1, 90)) + b"\0" * 6))
        self.assertFalse(tc.socks5_udp_header_ok(tc.socks5_udp_header(A, 1, frag=0x81)))
        self.assertEqual(tc.socks4_request(A, 443), bytes.fromhex("040101BB0A00000100"))


class ScapySums(unittest.TestCase):
    def setUp(self):
        import scapy.all as scapy  # python3-scapy, a test package
        self.scapy = scapy

    def test_same_sums_as_scapy(self):
        s = self.scapy
        for payload in (b"", b"a", b"abc" * 33, bytes(range(256)) * 5 + b"x"):
            for layer in (s.UDP(sport=5, dport=6), s.TCP(sport=5, dport=6, flags="PA", seq=9, ack=3),
                          s.ICMP(type=8, id=7, seq=1)):
                ref = bytes(s.IP(src="10.0.0.1", dst="10.0.0.2", flags="DF", id=3) / layer / payload)
                zeroed = bytearray(ref)
                hl = 20
                at = {17: 6, 6: 16, 1: 2}[ref[9]]
                zeroed[10:12] = b"\0\0"
                zeroed[hl + at:hl + at + 2] = b"\0\0"
                self.assertEqual(tc.fill_checksums(bytes(zeroed)).hex(), ref.hex())


if __name__ == "__main__":
    unittest.main()
