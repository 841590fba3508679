#!/usr/bin/env python3
"""Makes the members of an embedded resource archive and packs them.

gen_resources.py <archive> <members folder> <image file> <source file>

The sounds (48 kHz, 16-bit mono WAV with the plain 44-byte header) and the
muted-video picture are synthesised here, so the build owns no binary blobs.
The image is byte-for-byte the same on every run: gzip members carry mtime 0,
the directory is sorted by name hash and then by name.
"""

import gzip
import hashlib
import math
import os
import struct
import sys
import zlib

RATE = 48000


def wav(samples):
    data = struct.pack('<%dh' % len(samples), *samples)
    header = struct.pack('<4sI4s4sIHHIIHH4sI', b'RIFF', 36 + len(data), b'WAVE', b'fmt ', 16, 1, 1, RATE,
                         RATE * 2, 2, 16, b'data', len(data))
    return header + data


def tone(freqs, seconds, level=0.25):
    n = int(RATE * seconds)
    out = []
    for i in range(n):
        t = i / RATE
        v = sum(math.sin(2 * math.pi * f * t) for f in freqs) / max(1, len(freqs))
        # 5 ms ramps keep the cadence free of clicks.
        ramp = min(1.0, i / 240, (n - i) / 240)
        out.append(int(32767 * level * v * ramp))
    return out


def silence(seconds):
    return [0] * int(RATE * seconds)


def cadence(freqs, pattern, level=0.25):
    out = []
    for on, off in pattern:
        out += tone(freqs, on, level) + silence(off)
    return out


def pink_noise(seconds):
    # Voss-McCartney with a fixed linear congruential source: same bytes every build.
    state = 12345
    rows = [0.0] * 8
    out = []
    for i in range(int(RATE * seconds)):
        for k in range(8):
            if i % (1 << k) == 0:
                state = (state * 1103515245 + 12345) & 0x7fffffff
                rows[k] = state / 0x7fffffff - 0.5
        out.append(int(32767 * 0.2 * sum(rows) / 4))
    return out


def sounds():
    return {
        'busy.wav': cadence([480, 620], [(0.5, 0.5)] * 2),
        'call_waiting.wav': cadence([440], [(0.3, 0.1), (0.3, 0.5)]),
        'click.wav': tone([2000], 0.01, 0.5),
        'digit.wav': tone([697, 1209], 0.1),
        'failed.wav': cadence([950], [(0.33, 0)]) + cadence([1400], [(0.33, 0)]) + cadence([1800], [(0.33, 0.5)]),
        'hold.wav': cadence([440, 480], [(0.2, 0.1), (0.2, 1.0)], 0.15),
        'offhook.wav': cadence([1400, 2060, 2450, 2600], [(0.1, 0.1)] * 4),
        'pink_noise.wav': pink_noise(1.0),
        'ringing.wav': cadence([440, 480], [(2.0, 4.0)]),
        'ringing_beep.wav': cadence([1000], [(0.2, 0.2)] * 2 + [(0.2, 2.0)]),
        'ringing_fast.wav': cadence([440, 480], [(0.5, 0.5)] * 3),
        'ringing_long.wav': cadence([440, 480], [(3.0, 3.0)]),
        'ringing_percussive.wav': cadence([880, 1320], [(0.05, 0.15)] * 6 + [(0.05, 1.5)]),
        'ringing_slow.wav': cadence([440, 480], [(1.0, 5.0)]),
        'ringing_traditional.wav': cadence([400, 450], [(0.4, 0.2), (0.4, 2.0)]),
        'ringing_triple.wav': cadence([440, 480], [(0.3, 0.2)] * 2 + [(0.3, 2.5)]),
        'secondary.wav': cadence([440], [(0.1, 0.1), (0.1, 0.6)]),
        'waiting.wav': cadence([440], [(0.3, 9.7)]),
    }


def muted_picture():
    """QZIZ, I420 1280x720: a dark frame with a struck-through camera shape."""
    w, h = 1280, 720
    y = bytearray(w * h)
    for row in range(h):
        y[row * w:(row + 1) * w] = bytes([24 + row * 16 // h]) * w
    def fill(x0, y0, x1, y1, v):
        for row in range(y0, y1):
            y[row * w + x0:row * w + x1] = bytes([v]) * (x1 - x0)
    fill(520, 300, 720, 420, 180)
    fill(720, 330, 780, 390, 180)
    for i in range(-200, 200):
        cx, cy = 640 + i, 360 + i * 3 // 5
        fill(cx - 4, cy - 4, cx + 4, cy + 4, 235)
    chroma = bytes([128]) * ((w // 2) * (h // 2))
    body = struct.pack('<5I', 3, w, h, 0, 0) + bytes(y) + chroma + chroma
    return b'QZIZ' + zlib.compress(body, 9)


def one_at_a_time(name):
    h = 0
    for b in name.encode():
        h = (h + b) & 0xffffffff
        h = (h + (h << 10)) & 0xffffffff
        h ^= h >> 6
    h = (h + (h << 3)) & 0xffffffff
    h ^= h >> 11
    return (h + (h << 15)) & 0xffffffff


def pack(members):
    data = bytearray()
    records = []
    for name in sorted(members, key=lambda n: (one_at_a_time(n), n)):
        raw = members[name]
        packed = gzip.compress(raw, compresslevel=9, mtime=0)
        records.append((one_at_a_time(name), 8 + len(data), len(packed), len(raw), name))
        data += packed
    directory = bytearray()
    for hash_, offset, stored, size, name in records:
        encoded = name.encode() + b'\0'
        directory += struct.pack('<5I', 20 + len(encoded), hash_, offset, stored, size) + encoded
    return struct.pack('<II', 8 + len(data), len(records)) + bytes(data) + bytes(directory)


def write_if_changed(path, content):
    if os.path.exists(path):
        with open(path, 'rb') as f:
            if f.read() == content:
                return
    with open(path, 'wb') as f:
        f.write(content)


def main():
    archive, folder, image_path, source_path = sys.argv[1:5]
    if archive == 'wavs':
        members = {name: wav(samples) for name, samples in sounds().items()}
    elif archive == 'images':
        members = {'softphone_video_muted.qzif': muted_picture()}
    else:
        sys.exit('unknown archive ' + archive)
    os.makedirs(folder, exist_ok=True)
    for name, content in members.items():
        write_if_changed(os.path.join(folder, name), content)
    image = pack(members)
    write_if_changed(image_path, image)
    # The digest makes the source change with the image, so cached objects follow it.
    symbol = 'presource_image_' + archive
    source = """// Made by gen_resources.py; image digest %s.
asm(".section .rodata\\n.balign 16\\n.global %s_begin\\n.global %s_end\\n%s_begin:\\n"
    ".incbin \\"%s\\"\\n%s_end:\\n.previous\\n");
""" % (hashlib.sha256(image).hexdigest(), symbol, symbol, symbol, image_path, symbol)
    write_if_changed(source_path, source.encode())


if __name__ == '__main__':
    main()
