#!/usr/bin/env python3
"""Rewrites one entry's uncompressed size, in its local header and in the
central directory, to a smaller figure than its data inflates to: an archive
that unpacks to more than it states. Usage: understate_zip.py ZIP NAME SIZE"""
import struct
import sys
import zipfile


def main(path, name, size):
    with zipfile.ZipFile(path) as z:
        local = z.getinfo(name).header_offset
    data = bytearray(open(path, "rb").read())
    assert data[local:local + 4] == b"PK\x03\x04"
    struct.pack_into("<I", data, local + 22, size)
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + length] == name.encode():
            struct.pack_into("<I", data, at + 24, size)
        at = data.find(b"PK\x01\x02", at + 46)
    open(path, "wb").write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
