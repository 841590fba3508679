#!/usr/bin/env python3
"""The stand-in's request decoder against hand-made bodies."""

import struct
import sys
import unittest

sys.path.insert(0, __import__("os").path.dirname(__file__))
import evsip_requests as er  # noqa: E402


def item(key, value):
    return struct.pack(">II", key, len(value)) + value


def u32(key, value):
    return item(key, struct.pack(">I", value))


def body(msg_type, msg_id, items, version=(0, 15)):
    return struct.pack(">HHII", version[0], version[1], msg_type, msg_id) + items


def utf32(text, bold=()):
    codes = [ord(c) | (0x80000000 if i in bold else 0) for i, c in enumerate(text)] + [0]
    return struct.pack(">%dI" % len(codes), *codes)


class Decode(unittest.TestCase):
    def test_strings_in_both_forms_read_alike(self):
        cases = [(b"a\x08b\x08\0", utf32("ab", bold=(1,)), "a<b>b</b>"),
                 (b"\x08ab\x08\0", utf32("ab", bold=(0, 1)), "<b>ab</b>"),
                 (b"\xc3\xa9\0", utf32("\u00e9"), "\u00e9"),
                 (b"\0", utf32(""), "")]
        for utf8, wide, shown in cases:
            for version, value, form in (((0, 15), utf8, "s8"), ((0, 6), wide, "s32")):
                r = er.decode(body(0, 527, item(384, value) + u32(386, 2), version))
                self.assertEqual(r["problems"], [], shown)
                self.assertEqual(r["summary"], '527 INVITE_USER 384:%s="%s" 386:u32=2' % (form, shown))

    def test_faults_are_named(self):
        cases = [(item(384, b"abc"), "without its terminator"),
                 (item(384, b"a\x08b\0"), "bold run not closed"),
                 (u32(999, 1), "key 999 is not an item of this request"),
                 (item(386, b"\0\0"), "key 386: 2 bytes for u32"),
                 (u32(384, 1)[:-2], "items do not tile the message")]
        for items, problem in cases:
            r = er.decode(body(0, 527, items))
            self.assertTrue(any(problem in p for p in r["problems"]), (problem, r["problems"]))

    def test_containers_nest_and_number_kinds_are_free(self):
        number = item(2842, b"12\0")
        contact = item(2817, u32(2824, 5) + item(2825, b"Ann\0") + item(2839, number))
        r = er.decode(body(0, 2057, contact))
        self.assertEqual(r["summary"], '2057 UPDATE_CONTACT 2817{2824:u32=5 2825:s8="Ann" 2839{2842:s8="12"}}')

    def test_a_tunneled_request_is_named_by_its_first_item(self):
        r = er.decode(body(2, 6, u32(3584, 2561) + u32(3969, 21)))
        self.assertEqual(r["summary"], "tunnel=6 VVM_MARK_AS_READ 3584:u32=2561 3969:u32=21")
        r = er.decode(body(2, 6, u32(3969, 21)))
        self.assertTrue(r["problems"])

    def test_messages_that_are_not_requests_are_left_alone(self):
        self.assertIsNone(er.decode(body(0, 256, b"")))
        self.assertIsNone(er.decode(body(1, 2, b"")))
        self.assertIsNone(er.decode(b"\0" * 11))


if __name__ == "__main__":
    unittest.main()
