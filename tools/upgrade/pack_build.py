#!/usr/bin/env python3
"""Packs a build image for the client's upgrade: a 512-byte header and a zip.

Header (little-endian): "QUORVANE", header version, chunk type, size, flags,
CRC-32 of bytes 24.. at 20, version word at 24, revision at 28, file-system
offset and size at 32 and 36. Bytes 64..127 carry an Ed25519 signature of the
SHA-256 of the image with those bytes and the CRC zeroed; the CRC is computed
last. The private key is the caller's (openssl genpkey -algorithm ed25519);
it never belongs in the repository.
"""
import argparse
import hashlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile
import zlib

HEADER = 512
SIG_AT, SIG_SIZE = 64, 64


def zip_folder(folder):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(root, name)
                z.write(full, os.path.relpath(full, folder))
    return out.getvalue()


def zip_entries(entries):
    """A zip of (name, content, Unix mode) entries, names taken as given."""
    out = io.BytesIO()
    warnings.simplefilter("ignore")  # a repeated name is what some tests want
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return out.getvalue()


def sign(digest, key):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "digest")
        with open(path, "wb") as f:
            f.write(digest)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path],
                              check=True, capture_output=True).stdout


def pack(archive, version, revision, key=None, chunk_type=7, header_version=1, magic=b"QUORVANE", flags=0,
         header_size=HEADER):
    header = bytearray(HEADER)
    header[0:8] = magic[:8].ljust(8, b"\0")
    size = HEADER + len(archive)
    struct.pack_into("<HHIB", header, 8, header_version, chunk_type, size, flags)
    struct.pack_into("<III", header, 24, version, revision, HEADER)
    struct.pack_into("<I", header, 36, len(archive))
    image = bytearray(header) + archive
    if key:
        signature = sign(hashlib.sha256(bytes(image)).digest(), key)
        assert len(signature) == SIG_SIZE
        image[SIG_AT:SIG_AT + SIG_SIZE] = signature
    struct.pack_into("<I", image, 20, zlib.crc32(bytes(image[24:])) & 0xFFFFFFFF)
    if header_size < HEADER:
        # A short image: only the first header_size bytes of the header.
        return bytes(image[:header_size])
    return bytes(image)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True)
    src = p.add_mutually_exclusive_group(required=True)
    src.add_argument("--dir", help="folder whose files form the archive")
    src.add_argument("--zip", help="an archive made elsewhere")
    p.add_argument("--version", required=True, type=lambda s: int(s, 0))
    p.add_argument("--revision", required=True, type=lambda s: int(s, 0))
    p.add_argument("--type", type=int, default=7)
    p.add_argument("--key", help="Ed25519 private key (PEM) to sign with")
    a = p.parse_args()
    if a.dir:
        archive = zip_folder(a.dir)
    else:
        with open(a.zip, "rb") as f:
            archive = f.read()
    image = pack(archive, a.version, a.revision, a.key, a.type)
    with open(a.out, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
