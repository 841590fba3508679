"""NOTIFICATION items (5632) the stand-in pushes, written from the wire
format alone, from JSON such as
  {"type": 60, "missed_calls": 2, "message_count": 1, "unread_im": 3,
   "generic": {"title": "...", "body": "..."},
   "call": {"start_time": 1700000000, "call_id": 7, "name": "...", "label": "...", "number": "..."},
   "conference": {"id": 3, "label": "...", "start_time": 100, "end_time": 200, "state": 1, "conversation": 9},
   "conversation": {"id": 9, "type": 1, "title": "...", "unread": 2, "flags": 0, "colour": 3368601, "initials": "TM"},
   "members": [{"index": 1, "name": "...", "flags": 4, "uid": "<15 bytes hex>"}],
   "message": {"index": 4, "origin": 1, "time": 1700000000, "type": 0, "text": "..."}}
Texts are UTF-8 with a terminating zero.
"""

import struct

from service import item, u32


def u64(key, value):
    return item(key, struct.pack(">Q", value))


def text(key, value):
    return item(key, value.encode("utf-8") + b"\0")


def fields(spec, table):
    """Items of spec's named values, by (name, key, writer) rows."""
    return b"".join(write(key, spec[name]) for name, key, write in table if name in spec)


GENERIC = [("title", 5665, text), ("body", 5666, text)]
PARTICIPANT = [("call_id", 1025, u32), ("name", 1028, text), ("label", 1029, text), ("number", 1030, text),
               ("uid", 1038, lambda k, v: item(k, bytes.fromhex(v)))]
CONFERENCE = [("id", 705, u32), ("label", 706, text), ("start_time", 707, u32), ("end_time", 708, u32),
              ("state", 709, u32), ("conversation", 720, u64)]
CONVERSATION = [("id", 5121, u64), ("type", 5122, u32), ("title", 5123, text), ("unread", 5126, u32),
                ("flags", 5129, u32), ("colour", 2856, u32), ("initials", 2855, lambda k, v: item(k, v.encode()))]
MEMBER = [("index", 5153, u32), ("name", 5155, text), ("flags", 5158, u32),
          ("uid", 5159, lambda k, v: item(k, bytes.fromhex(v)))]
MESSAGE = [("index", 5169, u32), ("origin", 5170, u32), ("time", 5171, u64), ("type", 5172, u32)]
BADGES = [("missed_calls", 259, u32), ("message_count", 260, u32), ("unread_im", 297, u32), ("type", 5633, u32)]


def notification(spec):
    items = fields(spec, BADGES)
    if "generic" in spec:
        items += item(5664, fields(spec["generic"], GENERIC))
    if "call" in spec:
        c = spec["call"]
        items += item(768, u64(777, c.get("start_time", 0)) + item(1024, fields(c, PARTICIPANT)))
    if "conference" in spec:
        items += item(704, fields(spec["conference"], CONFERENCE))
    if "conversation" in spec:
        items += item(5120, fields(spec["conversation"], CONVERSATION))
    if "members" in spec:
        items += item(5200, b"".join(item(5152, fields(m, MEMBER)) for m in spec["members"]))
    if "message" in spec:
        m = spec["message"]
        items += item(5168, fields(m, MESSAGE) + item(5178, text(5180, m["text"]) if "text" in m else b""))
    return item(5632, items)
