#!/usr/bin/env python3
"""Writes a settings.dat holding a stored sign-in to the stand-in service:
the user ada@example.test, its SUID, a sign-in token (bytes 1..128) and the
credentials confirmed, with no fixed configuration-server address. A core
that finds it provisions straight through the settings operation, so the
client starts signed in."""
import argparse
import struct
import zlib


def image():
    data = bytearray(7631)

    def section(off, number, payload):
        data[off:off + 20] = struct.pack('<8sIII', b'SETTINGS', number, zlib.crc32(payload), len(payload))
        data[off + 20:off + 20 + len(payload)] = payload

    s1 = bytearray(2028)
    struct.pack_into('<I', s1, 0, 1)
    s1[20:24] = b'\xff\xff\xff\xff'
    s2 = bytearray(1116)
    for i, c in enumerate('ada@example.test'):
        struct.pack_into('<I', s2, 8 + 4 * i, ord(c))
    s2[1028:1060] = b'0123456789abcdef0123456789abcdef'
    s3 = bytearray(4427)
    s3[3550:3678] = bytes(range(1, 129))
    s3[4426] = 1
    section(0, 1, bytes(s1))
    section(2048, 2, bytes(s2))
    section(3184, 3, bytes(s3))
    return bytes(data)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('settings_file', help='the settings.dat to write (replaced if it is there)')
    args = parser.parse_args(argv)
    with open(args.settings_file, 'wb') as f:
        f.write(image())
    print('written')


if __name__ == '__main__':
    main()
