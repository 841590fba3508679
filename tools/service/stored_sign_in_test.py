#!/usr/bin/env python3
"""The stored sign-in tool run as a program: options are options, never the
name of the file it writes."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'stored_sign_in.py')


def run(folder, *args):
    return subprocess.run([sys.executable, TOOL, *args], cwd=folder, capture_output=True, text=True, timeout=30)


class StoredSignInTool(unittest.TestCase):
    def test_options_write_nothing(self):
        cases = [
            (['--help'], 0, 'usage:'),
            (['-h'], 0, 'usage:'),
            ([], 2, 'the following arguments are required: settings_file'),
            (['--settings', 'x.dat'], 2, 'unrecognized arguments: --settings'),
            (['a.dat', 'b.dat'], 2, 'unrecognized arguments: b.dat'),
        ]
        for args, code, says in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as folder:
                done = run(folder, *args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(says, done.stdout + done.stderr)
                self.assertEqual(os.listdir(folder), [])

    def test_writes_the_settings_file_it_is_given(self):
        with tempfile.TemporaryDirectory() as folder:
            done = run(folder, 'settings.dat')
            self.assertEqual((done.returncode, done.stdout), (0, 'written\n'), done.stderr)
            with open(os.path.join(folder, 'settings.dat'), 'rb') as f:
                data = f.read()
            self.assertEqual(len(data), 7631)
            for off, number in ((0, 1), (2048, 2), (3184, 3)):
                magic, n, crc, size = struct.unpack_from('<8sIII', data, off)
                self.assertEqual((magic, n), (b'SETTINGS', number))
                self.assertEqual(zlib.crc32(data[off + 20:off + 20 + size]), crc)


if __name__ == '__main__':
    unittest.main()
