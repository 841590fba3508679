"""The media peer's audio role: its G.711 against ffmpeg's, and its sealed
RTP read back, refusing bad padding, and the impairments of the stream it
sends."""
import argparse
import os
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio_peer  # noqa: E402


@unittest.skipIf(shutil.which("ffmpeg") is None, "ffmpeg is missing")
class G711Test(unittest.TestCase):
    def test_every_code_decodes_as_ffmpeg_does(self):
        for fmt, decode in (("alaw", audio_peer.alaw_decode), ("mulaw", audio_peer.ulaw_decode)):
            raw = audio_peer.ffmpeg(["-f", fmt, "-ar", "8000", "-ac", "1", "-i", "-", "-f", "s16le", "-"], bytes(range(256)))
            self.assertEqual(list(struct.unpack("<256h", raw)), [decode(b) for b in range(256)], fmt)

    def test_encoding_stays_within_a_step_of_the_sample(self):
        for encode, decode in ((audio_peer.alaw_encode, audio_peer.alaw_decode),
                               (audio_peer.ulaw_encode, audio_peer.ulaw_decode)):
            for s in (-32768, -20000, -1000, -9, 0, 9, 1000, 20000, 32767):
                self.assertLessEqual(abs(decode(encode(s)) - s), max(16, abs(s) // 16), s)


class RtpTest(unittest.TestCase):
    KEY = bytes(range(16))

    def header(self, seq=7):
        return struct.pack(">BBHII", 0x80, 8, seq, 1234, 0x55)

    def test_sealed_payloads_read_back_with_and_without_padding(self):
        for size in (16, 38, 160, 172):
            payload = bytes(i % 251 for i in range(size))
            fields, got = audio_peer.parse(audio_peer.seal(self.header(), payload, self.KEY), self.KEY)
            self.assertEqual(got, payload)
            self.assertEqual(fields["padding"], 1 if size % 16 else 0)
            self.assertEqual((fields["seq"], fields["ts"], fields["pt"]), (7, 1234, 8))

    def test_bad_padding_and_partial_blocks_are_refused(self):
        bad = bytes([0xA0]) + self.header()[1:] + bytes(10) + b"\x00"
        self.assertEqual(audio_peer.parse(bad, None)[0]["refused"], "bad padding")
        too_long = bytes([0xA0]) + self.header()[1:] + bytes(3) + b"\x09"
        self.assertEqual(audio_peer.parse(too_long, None)[0]["refused"], "bad padding")
        self.assertEqual(audio_peer.parse(self.header() + bytes(20), self.KEY)[0]["refused"], "not whole blocks")
        self.assertEqual(audio_peer.parse(b"\x00" * 12, None)[0]["refused"], "not RTP")


class ImpairmentsTest(unittest.TestCase):
    def args(self, **given):
        fields = dict(seed=3, drop=None, loss=0.0, duplicate=None, swap=None, jitter_ms=0, ssrc_change_at=None,
                      seq_jump_at=None, silence_at=None)
        fields.update(given)
        return argparse.Namespace(**fields)

    def sent(self, impair, sender, count):
        """The (seq, ts, ssrc) of what goes out of `count` positions sent 20 ms
        apart, in the order it leaves, and the positions left silent."""
        out, silent = [], []
        for i in range(count):
            if impair.before(i, sender, 160):
                silent.append(i)
                continue
            impair.offer(i, sender.packet(b"\x55" * 160, 160), i * 0.02)
            out += impair.due(i * 0.02)
        out += impair.due(1e9)
        return [struct.unpack(">HII", p[2:12]) for p in out], silent

    def test_positions_change_the_stream_as_named(self):
        sender = audio_peer.Sender(None, None, None, 8, 0x55, pad=4)
        sender.seq, sender.ts = 100, 0
        impair = audio_peer.Impairments(self.args(drop=[1], duplicate=[3], swap=[5], seq_jump_at=8, silence_at=10,
                                                  ssrc_change_at=12))
        got, silent = self.sent(impair, sender, 14)
        seqs = [g[0] for g in got]
        self.assertEqual(seqs[:10], [100, 102, 103, 103, 104, 106, 105, 107, 1108, 1109])
        self.assertEqual(silent, [10])
        self.assertEqual(got[8][1] - got[7][1], 160, "the clock runs on at a sequence jump")
        self.assertEqual((seqs[10] - seqs[9], got[10][1] - got[9][1]), (1, 26 * 160),
                         "a silence stops the packets, not the clock")
        self.assertEqual([g[2] == 0x55 for g in got[10:12]], [True, False], "a new SSRC from position 12")
        fields, payload = audio_peer.parse(sender.packet(b"\x01" * 160, 160), None)
        self.assertEqual((fields["padding"], len(payload)), (1, 160))

    def test_a_seed_repeats_its_loss_and_jitter(self):
        runs = []
        for seed in (3, 3, 4):
            sender = audio_peer.Sender(None, None, None, 8, 0x55)
            sender.seq, sender.ts = 0, 0
            runs.append(self.sent(audio_peer.Impairments(self.args(seed=seed, loss=0.1, jitter_ms=60)), sender, 200)[0])
        self.assertEqual(runs[0], runs[1])
        self.assertNotEqual(runs[0], runs[2])
        seqs = [r[0] for r in runs[0]]
        self.assertTrue(150 < len(seqs) < 200, len(seqs))
        self.assertNotEqual(seqs, sorted(seqs), "a 60 ms jitter reorders 20 ms packets")


if __name__ == "__main__":
    unittest.main()
