"""The pure-Python AES-128 against python3-cryptography, with counters that
wrap in their last four bytes, and its CBC mode against openssl enc. Run
with Debian's python3."""
import os
import shutil
import subprocess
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

    def test_fast_counter_mode_is_the_same_across_the_wrap(self):
        key = os.urandom(16)
        for low in (b"\xff\xff\xff\xfe", b"\0\0\0\0", os.urandom(4)):
            counter, data = os.urandom(12) + low, os.urandom(1000)
            self.assertEqual(aes128.ctr32_fast(key, counter, data), aes128.ctr32(key, counter, data), low.hex())


@unittest.skipIf(shutil.which("openssl") is None, "openssl is missing")
class CbcTest(unittest.TestCase):
    def test_cbc_matches_openssl_both_ways(self):
        for size in (16, 48, 176):
            key, iv, data = os.urandom(16), os.urandom(16), os.urandom(size)
            want = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                                  input=data, capture_output=True, check=True, timeout=30).stdout
            self.assertEqual(aes128.cbc_encrypt(key, iv, data), want)
            self.assertEqual(aes128.cbc_decrypt(key, iv, want), data)

    def test_cbc_refuses_partial_blocks(self):
        with self.assertRaises(ValueError):
            aes128.cbc_decrypt(bytes(16), bytes(16), bytes(17))


if __name__ == "__main__":
    unittest.main()
