#!/usr/bin/env python3
"""The stand-in's meetings against requests made by hand: a join by a
listed meeting's dial number or conference id becomes that meeting's call,
an unknown id or dial number is refused, other digits stay the dialler's, meet now starts
a group's meeting once, and ending a meeting ends it for everyone."""

import os
import struct
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scenarios_dial  # noqa: E402
import scenarios_meetings as sm  # noqa: E402
from evsip_requests import items_of  # noqa: E402


class Options:
    dial_step = 0
    dial_sharing = False
    dial_video = None
    address = "127.0.0.1"


class Session:
    """What a connection offers the meetings: updates it sends, kept."""

    def __init__(self):
        self.options, self.closed = Options(), threading.Event()
        self.sent, self.records = [], []
        self.dialler = scenarios_dial.Dialler(self)

    def send_update_with_echo(self, items=b""):
        self.sent.append(items)

    def record(self, event, **fields):
        self.records.append(dict(fields, event=event))

    def wait_for(self, what, count=1):
        for _ in range(200):
            if sum(r.get("what") == what for r in self.records) >= count:
                return True
            self.closed.wait(0.01)
        return False


def u32_entry(key, value):
    return {"key": key, "kind": "u32", "value": value}


def digits(number):
    return [u32_entry(sm.DIGIT_KEY, ord(c)) for c in number] + [u32_entry(sm.DIGIT_KEY, sm.END_OF_DIALLING)]


def top_items(update):
    """The update's (key, value) pairs, CALL containers opened."""
    return [(k, items_of(v) if k == 0x300 else v) for k, v in items_of(update)]


class MeetingsTest(unittest.TestCase):
    def setUp(self):
        self.book = sm.Book(now=1_800_000_000)
        self.session = Session()
        self.meetings = sm.Meetings(self.session, self.book)

    def test_the_list_names_each_meeting_with_its_id_state_and_chat(self):
        self.meetings.send_list()
        listed = [dict(items_of(v)) for k, v in items_of(self.session.sent[0]) if k == sm.SCHEDULED_CONF]
        self.assertEqual([struct.unpack(">I", m[0x2C1])[0] for m in listed], [41, 42, 43])
        self.assertEqual([m[0x2C7].rstrip(b"\0").decode() for m in listed], ["735914260", "624083517", "508271936"])
        self.assertEqual([struct.unpack(">I", m[0x2C5])[0] for m in listed], [sm.NOW, sm.SOON, sm.NORMAL])
        self.assertTrue(all(len(m[0x2D2]) == 15 and struct.unpack(">Q", m[0x2D0])[0] for m in listed))

    def test_a_dial_number_or_a_conference_id_joins_its_meeting(self):
        for step, (request, meeting, bound) in enumerate((({"id": sm.DIGIT, "items": digits("735914260")}, 41, None),
                                        ({"id": sm.JOIN_SCHEDULED_CONF, "items": [
                                            u32_entry(sm.CONTACT_REQUEST_ID, 7), u32_entry(sm.SCHEDULED_CONF_ID, 42)]},
                                         42, 7))):
            with self.subTest(meeting=meeting):
                self.session.sent.clear()
                self.assertTrue(self.meetings.handle(request))
                self.assertTrue(self.session.wait_for("meeting_call", 2 * (step + 1)))
                first, connected = [dict(top_items(s)) for s in self.session.sent[-2:]]
                call = dict(connected[0x300])
                self.assertEqual(struct.unpack(">I", call[0x306])[0], sm.INCALL)
                self.assertEqual(struct.unpack(">I", call[0x320])[0], meeting)
                self.assertEqual(call[0x319].rstrip(b"\0").decode(), self.book.meetings[meeting]["label"])
                self.assertEqual(struct.unpack(">Q", call[0x323])[0], self.book.meetings[meeting]["conversation"])
                parties = [dict(items_of(v)) for k, v in connected[0x300] if k == 0x400]
                self.assertEqual(len(parties), len(self.book.meetings[meeting]["people"]))
                self.assertEqual(0x326 in call, meeting == 42)  # the town hall, where the user presents
                self.assertEqual(struct.unpack(">I", dict(first[0x300])[0xA00])[0] if bound else None, bound)
                self.assertEqual(struct.unpack(">I", connected[0x102])[0], struct.unpack(">I", call[0x301])[0])

    def test_an_unknown_id_is_refused_and_other_digits_stay_the_diallers(self):
        self.assertTrue(self.meetings.handle({"id": sm.JOIN_SCHEDULED_CONF, "items": [
            u32_entry(sm.CONTACT_REQUEST_ID, 9), u32_entry(sm.SCHEDULED_CONF_ID, 99)]}))
        response = dict(items_of(dict(top_items(self.session.sent[-1]))[sm.DIAL_RESPONSE]))
        self.assertEqual(struct.unpack(">I", response[sm.CONTACT_RESULT])[0], 2)
        self.assertFalse(self.meetings.handle({"id": sm.DIGIT, "items": digits("2002")}))
        self.assertFalse(self.meetings.handle({"id": sm.DIGIT, "items": digits("07700900123")}))
        # Nine digits are a meeting's dial number: one the service does not
        # hold makes a call that fails as unavailable, never one answered.
        self.session.sent.clear()
        self.assertTrue(self.meetings.handle({"id": sm.DIGIT, "items": digits("123456789")}))
        self.assertTrue(self.session.wait_for("meeting_refused", 2))
        states = [struct.unpack(">I", dict(dict(top_items(s))[0x300])[0x306])[0] for s in self.session.sent]
        self.assertEqual(states, [sm.DIALING, sm.FAILEDU])
        dialling = dict(dict(top_items(self.session.sent[0]))[0x300])
        self.assertEqual([dialling[k].rstrip(b"\0").decode() for k in (0x305, sm.CALL_DIALLED)], ["123456789"] * 2)
        self.assertFalse(any(r.get("what") == "meeting_call" for r in self.session.records))
        # Digits that only end a number begun before are not a meeting's.
        self.session.dialler.digits = "1"
        self.assertFalse(self.meetings.handle({"id": sm.DIGIT, "items": digits("735914260")}))

    def test_meet_now_starts_a_groups_meeting_once_and_its_end_removes_it(self):
        people = [{"name": "Bea Example", "uid": None}]
        self.assertTrue(self.meetings.meet_now(880000000001, "Room 1", people))
        self.assertFalse(self.meetings.meet_now(880000000001, "Room 1", people))
        started = self.book.of_conversation(880000000001)
        self.assertEqual(started["state"], sm.NOW)
        self.meetings.join(started, None)
        self.assertTrue(self.session.wait_for("meeting_call", 2))
        cid = next(c for c, m in self.book.calls.items() if m == started["id"])
        self.assertTrue(self.meetings.handle({"id": sm.CONFERENCE_BUTTON, "items": [
            u32_entry(sm.CALL_KEY, cid), u32_entry(sm.BUTTON_ID, sm.END_BUTTON), u32_entry(sm.BUTTON_STATE, 1)]}))
        removals = [k for k, _ in items_of(self.session.sent[-2])] + [k for k, _ in items_of(self.session.sent[-1])]
        self.assertIn(0x702, removals)  # the call
        self.assertIn(sm.REMOVE_SCHEDULED_CONF, removals)
        self.assertIsNone(self.book.of_conversation(880000000001))
        self.assertNotIn(started["id"], self.book.meetings)


if __name__ == "__main__":
    unittest.main()
