#!/usr/bin/env python3
"""The signalling role's checks of a client: greetings, frames and replies
made by hand, each fault named once; then a client on a socket against the
running service, whose record names what it got wrong."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import client_checks as cc  # noqa: E402


def item(key, value):
    return struct.pack(">II", key, len(value)) + value


def u32(key, value):
    return item(key, struct.pack(">I", value & 0xFFFFFFFF))


def utf32(key, text):
    return item(key, b"".join(struct.pack(">I", ord(c)) for c in text) + b"\0\0\0\0")


def utf8(key, text):
    return item(key, text.encode() + b"\0")


def body(msg_type, msg_id, items, version=(0, 6)):
    return struct.pack(">HHII", version[0], version[1], msg_type, msg_id) + items


def frame(payload):
    return b"#\0" + struct.pack(">H", len(payload)) + payload


def connection(*leave_out, **values):
    parts = {309: bytes([127, 0, 0, 1]), 310: struct.pack(">I", 4000), 311: struct.pack(">I", 1),
             312: struct.pack(">I", 13), 315: struct.pack(">I", 250), 316: struct.pack(">I", 9)}
    for key, value in values.items():
        parts[int(key[1:])] = value
    return b"".join(item(k, v) for k, v in parts.items() if k not in leave_out)


def hello_items(string=utf32, suid="0123", white_label="quorvane", status=1, container=None, extra=()):
    """A HELLO's items as (key, value) pairs, in the order of the table."""
    parts = [(6, struct.pack(">I", 1)), (2048, struct.pack(">I", 2)), (2049, struct.pack(">I", 3)),
             (2050, struct.pack(">I", 4)), (8, struct.pack(">I", 0x10002)), (129, string(0, "ada")[8:]),
             (130, bytes(128)), (135, string(0, suid)[8:]), (1428, struct.pack(">i", 4000)),
             (308, connection() if container is None else container), (270, struct.pack(">I", 0)),
             (291, string(0, white_label)[8:]), (276, struct.pack(">I", status)), (303, struct.pack(">i", 2)),
             (9, struct.pack(">I", 15))]
    order = [row[0] for row in cc.HELLO_ITEMS]
    return sorted(parts + list(extra), key=lambda kv: order.index(kv[0]))


def names(found):
    return sorted({name for name, _ in found})


class Greeting(unittest.TestCase):
    def test_a_greeting_as_the_protocol_gives_it_passes_in_both_forms(self):
        self.assertEqual(cc.hello(hello_items(), (0, 6)), [])
        self.assertEqual(cc.hello(hello_items(string=utf8), (0, 15)), [])
        typing = hello_items(status=4, extra=[(314, struct.pack(">Q", 77))])
        self.assertEqual(cc.hello(typing, (0, 6)), [])
        # No sign-in duration: no flags either.
        self.assertEqual(cc.hello(hello_items(container=connection(315, 309, p316=bytes(4))), (0, 6)), [])

    def test_each_fault_is_named(self):
        reordered = hello_items()
        reordered[0], reordered[1] = reordered[1], reordered[0]
        short_token = [(k, bytes(127) if k == 130 else v) for k, v in hello_items()]
        flags = lambda n: struct.pack(">i", n)
        cases = [
            (reordered, (0, 6), "hello_order"),
            (hello_items()[:-1], (0, 6), "hello_order"),
            (short_token, (0, 6), "item_size"),
            (hello_items(string=utf8), (0, 6), "string_form"),
            (hello_items(), (0, 15), "string_form"),
            ([(k, struct.pack(">I", 14) if k == 9 else v) for k, v in hello_items()], (0, 6), "evsip_version_item"),
            ([(k, flags(3) if k == 303 else v) for k, v in hello_items()], (0, 6), "feature_flags"),
            (hello_items(extra=[(289, struct.pack(">I", 0))]), (0, 6), "push_call_id"),
            (hello_items(status=6), (0, 6), "phone_status"),
            (hello_items(status=4), (0, 6), "typing_conversation"),
            (hello_items(extra=[(314, bytes(8))]), (0, 6), "typing_conversation"),
            (hello_items(suid="x" * 33), (0, 6), "suid_length"),
            (hello_items(white_label="w" * 256), (0, 6), "white_label_length"),
            ([(k, struct.pack(">i", -1) if k == 1428 else v) for k, v in hello_items()], (0, 6), "media_port"),
            (hello_items(container=connection(310)), (0, 6), "connection_contents"),
            (hello_items(container=connection(p309=bytes(5))), (0, 6), "connection_contents"),
            (hello_items(container=connection() + u32(400, 1)), (0, 6), "connection_contents"),
            (hello_items(container=item(310, struct.pack(">I", 4000)) + item(309, bytes(4)) + connection(309, 310)), (0, 6),
             "connection_order"),
            (hello_items(container=connection(p316=struct.pack(">I", 16))), (0, 6), "connection_flags"),
            (hello_items(container=connection(315)), (0, 6), "connection_flags"),
            (hello_items(container=connection(p311=struct.pack(">I", 6))), (0, 6), "connection_values"),
            (hello_items(container=connection(p310=struct.pack(">I", 4001))), (0, 6), "connection_values"),
            (hello_items(container=connection() + b"\0\0"), (0, 6), "item_kind"),
        ]
        for items, version, name in cases:
            self.assertEqual(names(cc.hello(items, version)), [name], name)
        # Bold marks do not count towards a length.
        self.assertEqual(cc.hello(hello_items(string=utf8, suid="\b" + "x" * 32 + "\b"), (0, 15)), [])

    def test_a_second_sign_in_duration_in_one_session(self):
        durations = []
        self.assertEqual(cc.connection(connection(), durations), [])
        self.assertEqual(names(cc.connection(connection(), durations)), ["connection_flags"])

    def test_the_version_a_client_must_send(self):
        cases = [(None, (0, 6)), ((0, 0), (0, 6)), ((0, 3), (0, 3)), ((0, 15), (0, 15)), ((0, 16), (0, 15)),
                 ((1, 2), (0, 15))]
        for known, sent in cases:
            self.assertEqual(cc.header_version(known), sent, known)
        anything = cc.header_version("any")
        for version, want in (((0, 1), []), ((0, 15), []), ((0, 0), ["header_version"]), ((0, 16), ["header_version"]),
                              ((1, 0), ["header_version"])):
            self.assertEqual(names(cc.message(body(0, 258, b"", version), anything)), want, version)
        replies = [("EVSIPADD=1.2.3.4,EVSIPPORT=5151,EVSIP_VERSION=0.15,FIRMWARE=2,FWREVISION=3", (0, 15)),
                   ("EVSIPADD6=::1,EVSIPPORT=1,FIRMWARE=2,FWREVISION=3", (0, 0)),
                   ("EVSIPADD=1.2.3.4,EVSIPPORT=1,EVSIP_VERSION=x,FIRMWARE=2,FWREVISION=3", (0, 0)),
                   ("EVSIPADD=1.2.3.4,EVSIP_VERSION=0.15,FIRMWARE=2,FWREVISION=3", None),
                   ("RETRY=5", None), ("NO_FIRMWARE_AVAILABLE", None)]
        for reply, version in replies:
            self.assertEqual(cc.announced_version(reply), version, reply)


class Frames(unittest.TestCase):
    def test_the_stream_holds_only_frames_within_the_limit(self):
        good = frame(body(0, 258, b""))
        cases = [(b"xy" + good, ["bytes_before_marker"]), (b"xyz", ["bytes_before_marker"]),
                 (b"#\x01" + good[2:], ["frame_byte1"]),
                 (frame(body(0, 258, item(5, bytes(cc.MAX_BODY - 19)))), ["body_too_long"]),
                 (good + good[:5], [])]
        for data, want in cases:
            frames, rest, found = cc.split_frames(data)
            self.assertEqual(names(found), want, data[:8])
        frames, rest, found = cc.split_frames(good + good[:5])
        self.assertEqual((frames, rest), ([good], good[:5]))

    def test_headers(self):
        cases = [(body(0, 258, b"", (0, 15)), ["header_version"]), (body(1, 2, b""), ["message_type"]),
                 (body(0, 1155, b""), []), (body(0, 1157, b""), ["unknown_action"]),
                 (body(0, 258, b"\0\0\0\1\0\0\0\x09"), ["items_do_not_tile"]), (b"\0" * 11, ["header_short"])]
        for payload, want in cases:
            self.assertEqual(names(cc.message(payload, (0, 6))), want, payload)


def time_value(seconds):
    return struct.pack(">qiiiiiiiI", seconds, 1, 2, 3, 4, 5, 126, 0, 30)


def reply(action, *items):
    return [(k, struct.pack(">i", v)) for k, v in items] if action == cc.TIME_REPLY else \
        [(k, struct.pack(">I", v)) for k, v in items]


class Replies(unittest.TestCase):
    def ledger(self, *bodies):
        ledger = cc.Ledger()
        ledger.sent(frame(body(1, 0, b"")))  # the WELCOME owes nothing
        for b in bodies:
            ledger.sent(frame(b))
        return ledger

    def test_a_time_then_the_echo_of_its_message(self):
        update = body(1, 2, u32(2306, 7) + u32(2306, 8) + item(1, time_value(5_000_000_000)))
        ledger = self.ledger(update)
        self.assertEqual(ledger.pending(), [("time", 5_000_000_000), ("echo", 8)])
        wrapped = struct.unpack(">i", struct.pack(">I", 5_000_000_000 & 0xFFFFFFFF))[0]
        self.assertEqual(ledger.received(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, wrapped), (3, 100)), 10.0), [])
        self.assertEqual(ledger.received(cc.ECHO_RESPONSE, reply(0, (2306, 8))), [])
        self.assertEqual(ledger.pending(), [])

    def test_each_fault_is_named(self):
        update = body(1, 2, u32(2306, 7) + item(1, time_value(1000)))
        cases = [
            ([(cc.ECHO_RESPONSE, reply(0, (2306, 7)))], ["reply_order"]),
            ([(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 999), (3, 1)))], ["time_reply_value"]),
            ([(cc.TIME_REPLY, reply(cc.TIME_REPLY, (3, 1), (2, 1000)))], ["time_reply_items"]),
            ([(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, -4)))], ["time_reply_clock"]),
            ([(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, 1))),
              (cc.ECHO_RESPONSE, reply(0, (2306, 6)))], ["echo_value"]),
            ([(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, 1))),
              (cc.ECHO_RESPONSE, [(2306, bytes(2))])], ["echo_items"]),
            ([(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, 1))),
              (cc.ECHO_RESPONSE, reply(0, (2306, 7))), (cc.ECHO_RESPONSE, reply(0, (2306, 7)))], ["reply_unasked"]),
        ]
        for replies, want in cases:
            ledger, found = self.ledger(update), []
            for action, items in replies:
                found += ledger.received(action, items, 10.0)
            self.assertEqual(names(found), want, want)

    def test_the_client_clock_keeps_pace(self):
        update = body(1, 2, item(1, time_value(1000)))
        ledger = self.ledger(update, update, update)
        self.assertEqual(ledger.received(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, 50)), 100.0), [])
        self.assertEqual(ledger.received(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, 80)), 130.5), [])
        self.assertEqual(names(ledger.received(cc.TIME_REPLY, reply(cc.TIME_REPLY, (2, 1000), (3, 81)), 160.0)),
                         ["time_reply_clock"])

    def test_what_a_client_reads_no_further_or_ignores_owes_nothing(self):
        cases = [body(1, 2, item(1, time_value(1)[:39])), body(1, 2, item(2306, bytes(2))), body(2, 3, u32(2306, 1)),
                 body(1, 2, struct.pack(">II", 1, 400) + time_value(1)), body(1, 2, b"")]
        for b in cases:
            self.assertEqual(self.ledger(b).pending(), [], b.hex())


class Service(unittest.TestCase):
    """A hand-made client against service.py on plain TCP."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qzchecks.")
        ready = os.path.join(self.folder, "ready.json")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "service.py"), "--tls-port", "-1", "--tcp-port", "0", "--folder",
             self.folder, "--ready-file", ready, "--time-interval", "1", "--first-time", "0.2"],
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as f:
            self.port = json.load(f)["tcp_port"]

    def tearDown(self):
        self.process.terminate()
        self.process.wait(20)

    def records(self):
        with open(os.path.join(self.folder, "record.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def violations(self):
        return sorted({r["name"] for r in self.records() if r["event"] == "violation"})

    def test_a_client_that_answers_the_echo_before_the_time_and_pads_its_frames(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        hello = body(0, 256, b"".join(item(k, v) for k, v in hello_items()))
        sock.sendall(b"\n" + frame(hello))
        data, deadline = b"", time.monotonic() + 20
        # The service's TIME comes with an echo before it in one message.
        while time.monotonic() < deadline:
            data += sock.recv(65536)
            bodies = cc.frames_of(data)
            owed = [cc.expected_replies(b) for b in bodies[1:]]
            timed = [o for o in owed if o and o[0][0] == "time"]
            if timed:
                break
        self.assertEqual([kind for kind, _ in timed[0]], ["time", "echo"])
        (_, seconds), (_, sequence) = timed[0]
        # Everything before that message is answered as it should be.
        for o in owed[:owed.index(timed[0])]:
            for kind, value in o:
                self.assertEqual(kind, "echo")
                sock.sendall(frame(body(0, 260, u32(2306, value))))
        sock.sendall(frame(body(0, 260, u32(2306, sequence))) +
                     frame(body(0, 258, item(2, struct.pack(">i", seconds & 0x7FFFFFFF)) + item(3, bytes(4)))))
        sock.sendall(frame(body(0, 514, b"", (0, 15))))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "header_version" not in self.violations():
            time.sleep(0.05)
        sock.close()
        self.assertEqual(self.violations(), ["bytes_before_marker", "header_version", "reply_order"])


if __name__ == "__main__":
    unittest.main()
