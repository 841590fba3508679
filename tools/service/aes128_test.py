"""The pure-Python AES-128 against python3-cryptography, with counters that
wrap in their last four bytes. Run with Debian's python3."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aes128  # noqa: E402

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # pragma: no cover
    Cipher = None


@unittest.skipIf(Cipher is None, "python3-cryptography is missing")
class Aes128Test(unittest.TestCase):
    def test_blocks_match(self):
        for _ in range(50):
            key, block = os.urandom(16), os.urandom(16)
            want = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(block)
            self.assertEqual(aes128.encrypt_block(aes128.expand_key(key), block), want)

    def test_counter_mode_wraps_in_the_low_word(self):
        key = os.urandom(16)
        counter = os.urandom(12) + b"\xff\xff\xff\xfe"
        data = os.urandom(70)
        enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        want, c = bytearray(), counter
        for i in range(0, len(data), 16):
            want += bytes(a ^ b for a, b in zip(data[i:i + 16], enc.update(c)))
            c = c[:12] + ((int.from_bytes(c[12:], "big") + 1) & 0xFFFFFFFF).to_bytes(4, "big")
        blocks = []
        self.assertEqual(aes128.ctr32(key, counter, data, blocks.append), bytes(want))
        self.assertEqual([b[12:].hex() for b in blocks], ["fffffffe", "ffffffff", "00000000", "00000001", "00000002"])
        self.assertEqual({b[:12] for b in blocks}, {counter[:12]})


if __name__ == "__main__":
    unittest.main()
