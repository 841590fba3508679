"""AES-128 encryption (FIPS-197) in pure Python, for the stand-in's peers
that must read or write what the client encrypts without anything beyond the
standard library. The forward cipher serves counter mode; the inverse one
serves the CBC decryption of call media (the payload of RTP after its header,
the IV the header's sequence number and timestamp bytes repeated).

ctr32() is counter mode whose increment stays in the last four bytes of the
counter block (a carry out of byte 12 is dropped), the form messaging uses.
The module checks itself against the published vectors when imported.
"""


def _xtime(b):
    b <<= 1
    return (b ^ 0x11B) & 0xFF if b & 0x100 else b


def _sbox():
    box = [0] * 256
    p = q = 1
    while True:
        # p runs through the multiplicative group, q through its inverses.
        p = p ^ _xtime(p)
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xFF
        if q & 0x80:
            q ^= 0x09
        x = q ^ ((q << 1) | (q >> 7)) ^ ((q << 2) | (q >> 6)) ^ ((q << 3) | (q >> 5)) ^ ((q << 4) | (q >> 4))
        box[p] = (x ^ 0x63) & 0xFF
        if p == 1:
            break
    box[0] = 0x63
    return box


SBOX = _sbox()


def expand_key(key):
    """The eleven round keys of a 16-byte key, as lists of 16 bytes."""
    if len(key) != 16:
        raise ValueError("AES-128 takes a 16-byte key")
    words = [list(key[i:i + 4]) for i in range(0, 16, 4)]
    rcon = 1
    for i in range(4, 44):
        t = list(words[i - 1])
        if i % 4 == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = _xtime(rcon)
        words.append([a ^ b for a, b in zip(words[i - 4], t)])
    return [sum(words[r * 4:r * 4 + 4], []) for r in range(11)]


def encrypt_block(round_keys, block):
    s = [a ^ b for a, b in zip(block, round_keys[0])]
    for r in range(1, 11):
        s = [SBOX[b] for b in s]
        # Shift rows: the state is column-major, byte (row, col) at 4*col+row.
        s = [s[(4 * ((i // 4 + i % 4) % 4)) + i % 4] for i in range(16)]
        if r != 10:
            mixed = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                t = a[0] ^ a[1] ^ a[2] ^ a[3]
                mixed += [a[i] ^ t ^ _xtime(a[i] ^ a[(i + 1) % 4]) for i in range(4)]
            s = mixed
        s = [a ^ b for a, b in zip(s, round_keys[r])]
    return bytes(s)


INV_SBOX = [0] * 256
for _i, _v in enumerate(SBOX):
    INV_SBOX[_v] = _i


def _mul(a, b):
    out = 0
    while b:
        if b & 1:
            out ^= a
        a = _xtime(a)
        b >>= 1
    return out


_MUL9, _MUL11, _MUL13, _MUL14 = ([_mul(x, m) for x in range(256)] for m in (9, 11, 13, 14))


def decrypt_block(round_keys, block):
    s = [a ^ b for a, b in zip(block, round_keys[10])]
    for r in range(9, -1, -1):
        s = [s[(4 * ((i // 4 - i % 4) % 4)) + i % 4] for i in range(16)]
        s = [INV_SBOX[b] ^ k for b, k in zip(s, round_keys[r])]
        if r != 0:
            mixed = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                mixed += [_MUL14[a[i]] ^ _MUL11[a[(i + 1) % 4]] ^ _MUL13[a[(i + 2) % 4]] ^ _MUL9[a[(i + 3) % 4]]
                          for i in range(4)]
            s = mixed
    return bytes(s)


def cbc_encrypt(key, iv, data):
    """CBC over whole blocks, no padding of its own."""
    if len(data) % 16:
        raise ValueError("CBC takes whole blocks")
    keys, prev, out = expand_key(bytes(key)), bytes(iv), bytearray()
    for i in range(0, len(data), 16):
        prev = encrypt_block(keys, bytes(a ^ b for a, b in zip(data[i:i + 16], prev)))
        out += prev
    return bytes(out)


def cbc_decrypt(key, iv, data):
    if len(data) % 16:
        raise ValueError("CBC takes whole blocks")
    keys, prev, out = expand_key(bytes(key)), bytes(iv), bytearray()
    for i in range(0, len(data), 16):
        block = bytes(data[i:i + 16])
        out += bytes(a ^ b for a, b in zip(decrypt_block(keys, block), prev))
        prev = block
    return bytes(out)


def increment32(counter):
    low = (int.from_bytes(counter[12:], "big") + 1) & 0xFFFFFFFF
    return counter[:12] + low.to_bytes(4, "big")


def ctr32(key, counter, data, on_block=None):
    """Counter mode over data from the 16-byte counter block; on_block is
    called with each counter block used."""
    keys = expand_key(bytes(key))
    counter = bytes(counter)
    out = bytearray()
    for i in range(0, len(data), 16):
        if on_block:
            on_block(counter)
        stream = encrypt_block(keys, counter)
        out += bytes(a ^ b for a, b in zip(data[i:i + 16], stream))
        counter = increment32(counter)
    return bytes(out)


def ctr32_fast(key, iv, data):
    """AES-128 in counter mode over the last 32 bits of the counter block,
    through python3-cryptography when it is installed (an attachment of
    megabytes takes minutes here)."""
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    except ImportError:
        return ctr32(key, iv, data)
    out, block = [], iv
    while data:
        # A 128-bit counter and a 32-bit one part where the low word wraps.
        room = (2 ** 32 - int.from_bytes(block[12:], "big")) * 16
        part, data = data[:room], data[room:]
        cipher = Cipher(algorithms.AES(key), modes.CTR(block)).encryptor()
        out.append(cipher.update(part) + cipher.finalize())
        block = block[:12] + b"\0\0\0\0"
    return b"".join(out)


def _self_check():
    # FIPS-197 appendix C.1.
    got = encrypt_block(expand_key(bytes(range(16))), bytes.fromhex("00112233445566778899aabbccddeeff"))
    if got.hex() != "69c4e0d86a7b0430d8cdb78070b4c55a":
        raise AssertionError("AES-128 fails FIPS-197 C.1")
    if decrypt_block(expand_key(bytes(range(16))), got).hex() != "00112233445566778899aabbccddeeff":
        raise AssertionError("AES-128 inverse cipher fails FIPS-197 C.1")
    # SP 800-38A F.5.1, CTR-AES128.Encrypt.
    got = ctr32(bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"), bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
                bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"))
    if got.hex() != ("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"):
        raise AssertionError("AES-128 CTR fails SP 800-38A F.5.1")


_self_check()
