"""The media peer's audio role: its G.711 against ffmpeg's, and its sealed
RTP read back, refusing bad padding."""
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


if __name__ == "__main__":
    unittest.main()
