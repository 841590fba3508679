#!/usr/bin/python3
"""The media peer's GF(2^8) code equals python3-zfec's, and its packets
carry the stream back through its own receiver logic. Run with Debian's
python3, which sees python3-zfec: /usr/bin/python3 tools/service/media_peer_test.py"""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_peer  # noqa: E402
import zfec  # noqa: E402


class CodeTest(unittest.TestCase):
    def test_parity_equals_zfec(self):
        r = random.Random(3)
        for k, size in ((8, 300), (1, 20), (5, 7)):
            sources = [bytes(r.getrandbits(8) for _ in range(size)) for _ in range(k)]
            for m in range(1, 5):
                ours = media_peer.Code(k, k + m)
                theirs = zfec.Encoder(k, k + m).encode(sources)
                for i in range(k + m):
                    self.assertEqual(ours.encode(sources, i), bytes(theirs[i]), (k, m, i))

    def test_any_eight_of_ten_rebuild(self):
        r = random.Random(4)
        sources = [bytes(r.getrandbits(8) for _ in range(64)) for _ in range(8)]
        code = media_peer.Code(8, 10)
        packets = {i: code.encode(sources, i) for i in range(10)}
        for a in range(10):
            for b in range(a + 1, 10):
                held = {i: p for i, p in packets.items() if i not in (a, b)}
                self.assertEqual(code.decode(held), sources, (a, b))


class PacketTest(unittest.TestCase):
    def test_packets_keep_to_the_mtu_and_groups_carry_parity(self):
        r = random.Random(5)
        units = [bytes([0x67]) + bytes(10), bytes([0x68]) + bytes(4)]
        units += [bytes([0x65, 0x80]) + bytes(r.getrandbits(8) for _ in range(4000))]
        units += [bytes([0x41, 0x80]) + bytes(r.getrandbits(8) for _ in range(300)) for _ in range(12)]
        for mtu in (1200, 1308):
            packets = media_peer.build_packets(units, mtu, True, True, 2, 30)
            self.assertTrue(all(len(p) <= mtu for _, p in packets))
            described = [media_peer.describe(p, True) for _, p in packets]
            indices = [d["prefix"]["index"] for d in described]
            self.assertEqual(indices[:10], list(range(10)))
            self.assertTrue(all(d["marker"] for d in described[8:10]))


class RtcpTest(unittest.TestCase):
    def test_feedback_compounds_are_described(self):
        pli = bytes([0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8])
        nack = bytes([0x80, 60, 0, 1, 0, 0x12, 0x34, 0])
        rr = bytes([0x80, 61, 0, 3, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8])
        self.assertEqual(media_peer.describe_rtcp(pli + nack + rr), [
            {"pt": 206, "count": 1, "fmt": 1, "sender_ssrc": 0x01020304, "media_ssrc": 0x05060708},
            {"pt": 60, "count": 0, "ack": 0, "seq": 0x1234},
            {"pt": 61, "count": 0, "loss": [1, 2, 3, 4, 5, 6, 7, 8]}])
        self.assertEqual(media_peer.describe_rtcp(nack + rr[:10]),
                         [{"pt": 60, "count": 0, "ack": 0, "seq": 0x1234}, {"malformed": rr[:10].hex()}])

    def test_feedback_role_packets(self):
        fb = media_peer.Feedback()
        rr1, rr2 = fb.packet({"kind": "rr", "packets": 50, "lost": 2}), fb.packet({"kind": "rr", "packets": 50, "lost": 3})
        # Counters are cumulative: the second report carries 100 more sequence numbers and 5 lost.
        self.assertEqual(rr1[12:16], bytes([0, 0, 0, 2]))
        self.assertEqual(rr2[12:16], bytes([0, 0, 0, 5]))
        self.assertEqual(int.from_bytes(rr2[16:20], "big") - int.from_bytes(rr1[16:20], "big"), 50)
        compound = b"".join(fb.packet({"kind": k, "seq": 7, "counters": list(range(8))})
                            for k in ("pli", "psfb_fir", "fir", "nack", "loss"))
        described = media_peer.describe_rtcp(compound)
        self.assertEqual([(d["pt"], d["count"]) for d in described], [(206, 1), (206, 4), (192, 0), (60, 0), (61, 0)])
        self.assertEqual(described[3]["ack"], 0)
        self.assertEqual(described[3]["seq"], 7)
        self.assertEqual(described[4]["loss"], list(range(8)))


if __name__ == "__main__":
    unittest.main()
