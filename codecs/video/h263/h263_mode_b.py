#!/usr/bin/env python3
"""Cuts a raw H.263 file into RFC 2190 mode B packets at bit positions that
are not byte aligned, as an encoder cutting at macroblock boundaries does,
and writes them as records of a 2-byte big-endian length and the packet.

Each cut byte travels in both packets: the earlier one marks its tail with
EBIT, the later one its head with SBIT, and the bits that are not the
packet's own are inverted here, so only a receiver that merges the byte
correctly gets the picture back.

usage: h263_mode_b.py IN.h263 OUT.packets [SEED]
"""
import random
import struct
import sys


def pictures(data):
    starts = [i for i in range(len(data) - 2)
              if data[i] == 0 and data[i + 1] == 0 and (data[i + 2] & 0xFC) == 0x80]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def rtp(seq, marker, payload):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 34, seq & 0xFFFF, seq * 3003, 0x2190) + payload


def mode_b_header(sbit, ebit, intra):
    first = 0x80 | (sbit << 3) | ebit
    # SRC 3 (CIF), QUANT, GOBN, MBA and vectors 0; I in bit 32.
    return bytes([first, 0x60, 0, 0, 0 if intra else 0x80, 0, 0, 0])


def cut(picture, rng):
    """Bit positions where packets end, none leaving a packet that begins
    with two zero bytes (that would read as a new start)."""
    bits = len(picture) * 8
    points, at = [], 0
    while True:
        at += rng.randint(300 * 8, 700 * 8)
        if at >= bits - 16:
            break
        while at < bits - 16 and picture[at // 8] == 0 and picture[at // 8 + 1] == 0:
            at += 13
        if at % 8 == 0:
            at += 3
        if at < bits - 16:
            points.append(at)
    return points + [bits]


def main():
    data = open(sys.argv[1], "rb").read()
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    out, seq = [], 1
    for n, picture in enumerate(pictures(data)):
        begin = 0
        for end in cut(picture, rng):
            first_byte, last_byte = begin // 8, (end + 7) // 8
            chunk = bytearray(picture[first_byte:last_byte])
            sbit, ebit = begin % 8, (8 - end % 8) % 8
            if sbit:
                chunk[0] ^= (0xFF << (8 - sbit)) & 0xFF
            if ebit:
                chunk[-1] ^= (1 << ebit) - 1
            out.append(rtp(seq, end == len(picture) * 8, mode_b_header(sbit, ebit, n == 0) + bytes(chunk)))
            seq += 1
            begin = end
    with open(sys.argv[2], "wb") as f:
        for packet in out:
            f.write(struct.pack(">H", len(packet)) + packet)


if __name__ == "__main__":
    main()
