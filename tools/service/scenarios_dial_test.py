#!/usr/bin/env python3
"""The stand-in's call history against dials made by hand: a call to a
person of the lists is recorded with the kind of number the lists give
that person, as the history's older entries of that person are; a number
nobody in the lists has, by the form of the number."""

import copy
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scenarios_contacts  # noqa: E402
import scenarios_dial as sd  # noqa: E402
import scenarios_meetings_test  # noqa: E402
from scenarios_meetings_test import u32_entry  # noqa: E402

with open(os.path.join(HERE, "contacts.json"), encoding="utf-8") as f:
    FIXTURE = json.load(f)


class Session(scenarios_meetings_test.Session):
    """A connection's side with the contact lists of contacts.json."""

    def __init__(self):
        super().__init__()
        self.contacts = scenarios_contacts.Contacts(self, copy.deepcopy(FIXTURE))

    def send(self, data):
        pass


class HistoryTest(unittest.TestCase):
    def test_a_call_is_recorded_with_the_kind_of_number_its_party_has(self):
        lena = next(e for e in FIXTURE["recent"] if e["name"] == "Lena Çelik")
        cases = [("a person of the directory by number", lena["number"], "Lena Çelik", lena["key"]),
                 ("a number nobody has", "07700900123", "07700900123", sd.PHONE_EXTERNAL),
                 ("a short number nobody has", "4321", "4321", sd.PHONE_INTERNAL)]
        for step, (what, number, name, key) in enumerate(cases, 1):
            with self.subTest(what):
                session = Session()
                session.dialler.handle({"id": sd.DIAL_CONTACT, "items": [
                    u32_entry(sd.CONTACT_REQUEST_ID, 40 + step),
                    {"key": sd.PHONE_NUMBER_NUMBER, "kind": "text", "value": number}]})
                self.assertTrue(session.wait_for("call_state", 2))
                cid = next(r["call"] for r in session.records if r.get("what") == "call_state")
                session.dialler.handle({"id": sd.ENDCALL, "items": [u32_entry(sd.CALL_KEY, cid)]})
                entry = next(r["entry"] for r in session.records if r.get("what") == "call_history")
                self.assertEqual((entry["name"], entry["key"]), (name, key))
                self.assertEqual(session.contacts.fixture["recent"][0], entry)


if __name__ == "__main__":
    unittest.main()
