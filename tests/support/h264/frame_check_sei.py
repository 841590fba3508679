#!/usr/bin/env python3
"""Adds frame-check SEI units to an H.264 Annex B stream.

Usage: frame_check_sei.py IN.264 OUT.264 WIDTH HEIGHT [--trailing] [--alter-from N]
Each picture's record (frame_num, a line, the sum of that line's luma
samples) is computed from the picture ffmpeg decodes, and written as a
user-data-unregistered SEI unit after the picture's last slice: payload type
5, size 24, the frame-check UUID and the 8-byte little-endian record, with
emulation prevention. --trailing ends each unit with the stop bit byte 0x80;
--alter-from N changes the sum of pictures N and later. Baseline streams
(frame_mbs_only, no field pictures) only. Prints the number of records.
"""

import argparse
import subprocess
import struct

UUID = bytes([0x57, 0x45, 0xF2, 0x31, 0x0C, 0x18, 0x4A, 0x4D,
              0x8C, 0x88, 0x4C, 0xFD, 0xF0, 0x58, 0x9E, 0xC3])


def split_annexb(data):
    units, i, n = [], 0, len(data)
    starts = []
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    for k, begin in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[begin:end].rstrip(b"\x00")
        units.append(unit)
    return units


def unescape(unit):
    out, zeros = bytearray(), 0
    for b in unit:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    # A unit may not end in a zero byte: the start-code search would drop it.
    if out and out[-1] == 0:
        out.append(3)
    return bytes(out)


class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if (self.pos >> 3) < len(self.data) else 0
            v = (v << 1) | ((byte >> (7 - (self.pos & 7))) & 1)
            self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


def log2_max_frame_num(sps):
    r = Bits(unescape(sps)[1:])
    profile = r.u(8)
    r.u(16)
    r.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128):
        raise SystemExit("only baseline streams")
    return r.ue() + 4


def slice_header(unit, bits):
    r = Bits(unescape(unit)[1:])
    first_mb = r.ue()
    r.ue()
    r.ue()
    return first_mb, r.u(bits)


def line_of(frame_num, height):
    return ((frame_num + 1) * 0xF006E0DB) % (1 << 32) % height


def sei_unit(record, trailing):
    rbsp = bytes([5, 24]) + UUID + record + (b"\x80" if trailing else b"")
    return b"\x06" + escape(rbsp)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("width", type=int)
    p.add_argument("height", type=int)
    p.add_argument("--trailing", action="store_true")
    p.add_argument("--alter-from", type=int, default=-1)
    a = p.parse_args()
    raw = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                          "-i", a.input, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                         check=True, stdout=subprocess.PIPE, timeout=60).stdout
    size = a.width * a.height * 3 // 2
    frames = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]
    units = split_annexb(open(a.input, "rb").read())
    out, bits, picture, frame_num = [], 4, -1, 0

    def close_picture():
        line = line_of(frame_num, a.height)
        row = frames[picture][line * a.width:(line + 1) * a.width]
        total = sum(row) + (1 if a.alter_from >= 0 and picture >= a.alter_from else 0)
        out.append(sei_unit(struct.pack("<HHI", frame_num & 0xFFFF, line, total & 0xFFFFFFFF),
                            a.trailing))

    for unit in units:
        kind = unit[0] & 31
        if kind == 7:
            bits = log2_max_frame_num(unit)
        if kind in (1, 5):
            first_mb, num = slice_header(unit, bits)
            if first_mb == 0:
                if picture >= 0:
                    close_picture()
                picture += 1
                frame_num = num
        out.append(unit)
    if picture >= 0:
        close_picture()
    if picture + 1 != len(frames):
        raise SystemExit("pictures %d, frames %d" % (picture + 1, len(frames)))
    with open(a.output, "wb") as f:
        for unit in out:
            f.write(b"\x00\x00\x00\x01" + unit)
    print(picture + 1)


if __name__ == "__main__":
    main()
