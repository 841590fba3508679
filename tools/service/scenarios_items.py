"""Updates the stand-in service sends after the greeting to exercise the
client's item parsers: contact lists, settings, removals, miscellaneous
orders and voicemail through a tunnel. Built from the wire format alone.

Each scenario is a list of message bodies; `bodies(name)` gives them.
"""

import struct
import time

from service import MAX_BODY, REPLY, UPDATE, body, item, u32, utf8

TUNNELED = 2


def update(items):
    return body(REPLY, UPDATE, items)


def split(items_list, msg_type=REPLY, msg_id=UPDATE):
    """As few bodies as the frame limit allows, items kept whole and in order."""
    out, current = [], b""
    for it in items_list:
        if len(current) + len(it) + 12 > MAX_BODY:
            out.append(body(msg_type, msg_id, current))
            current = b""
        current += it
    if current:
        out.append(body(msg_type, msg_id, current))
    return out


def contact(index, name):
    numbers = item(0xB17, utf8(0xB1A, "+44 20 7946 %04d" % index) + utf8(0xB1B, "work"))
    numbers += item(0xB19, utf8(0xB1A, "07700 9%05d" % index) + u32(0xB1C, index % 2))
    return item(0xB00, u32(0xB05, index) + u32(0xB08, 1000 + index) + utf8(0xB09, name) +
                u32(0xB0C, 1) + numbers + utf8(0xB13, "Example Ltd"))


def contacts(count=35):
    """A directory of `count` entries in 500-byte-ish items, the list
    summary with a ribbon of 27 indexes, and the end marker."""
    ribbon = b"".join(struct.pack(">I", min(i * 2, count - 1)) for i in range(27))
    info = item(0xB80, u32(0xB81, 1) + item(0xB82, ribbon) + u32(0xB83, count))
    entries = [contact(i, "Person %02d" % i) for i in range(count)]
    return split([info] + entries + [item(0xB86, b"")])


def settings():
    """The settings of a client on settings version 0, then of version 2."""
    old = item(0xC03, item(6, u32(4005, 3) + u32(4006, 7)) + item(7, u32(3001, 250)))
    new = item(0xC03, item(5, u32(2003, 1)) + u32(9, 2))
    first = item(0xC00, utf8(0xC01, "ada@example.org") + utf8(0xC02, "hunter2-secret") + old)
    return [update(first + utf8(0xC04, "9876")), update(item(0xC00, new) + utf8(0xC04, "12"))]


def removals():
    preset = item(0x680, u32(0x681, 1) + utf8(0x682, "Window") + item(0x690, u32(0x692, 0) + u32(0x693, 15)))
    return [update(preset + u32(0x708, 7) + item(0x704, struct.pack(">II", 4, 55)) + item(0x704, struct.pack(">II", 1, 9)) +
                 item(0x703, struct.pack(">IIi", 3, 1, 2)) + item(0x702, b"\0\0") + u32(0x707, 99) + u32(0x706, 4) +
                 item(0x700, struct.pack(">Ii", 5, 0)))]


def misc():
    mtr = item(0x980, u32(0x982, 2) + u32(0x985, 1))
    bandwidth = item(0x1700, u32(0x1701, 3) + u32(0x1702, 52428801))
    tunnel = item(0x590, u32(0x591, 0) + u32(0x592, 6))
    help_items = u32(0x1D1, 1) + utf8(0x1D2, "Share your screen") + utf8(0x1D3, "Plug in") + utf8(0x1D3, "Press share")
    return [update(u32(0x901, 1) + item(0x905, struct.pack(">ii", 5, 30)) + utf8(0x907, "Room 1") + mtr + bandwidth +
                 tunnel + item(0x1D0, help_items) + u32(0x903, 0))]


def voicemail(tunnel_id=1):
    """Voicemail items in a tunneled message: a client without an open
    voicemail tunnel must drop them."""
    message = u32(0xF81, 500) + u32(0xF82, 0) + utf8(0xF83, "Bo") + u32(0xF8A, 42)
    return [body(TUNNELED, tunnel_id, u32(0xF00, 1) + item(0xF80, message) + u32(0xFF0, 400))]


def wall_time(hour, minute, mday, month, year, dst, next_update=30):
    """A TIME for a given wall clock of the service (month 1-12); the
    seconds since 1970 are the stand-in's own clock."""
    return item(1, struct.pack(">qiiiiiiiI", int(time.time()), hour, minute, 0, mday, month - 1, year - 1900,
                               dst, next_update))


def time_dst():
    """Wall clocks on days of 25 and 23 hours in Europe and at the turn of
    the year, one message each, the last one left in force."""
    return [update(wall_time(0, 10, 25, 10, 2026, 1)), update(wall_time(23, 30, 25, 10, 2026, 0)),
            update(wall_time(0, 10, 29, 3, 2026, 0)), update(wall_time(23, 30, 31, 12, 2026, 0))]


SCENARIOS = {"time_dst": time_dst, "contacts": contacts, "settings": settings, "removals": removals, "misc": misc, "voicemail": voicemail}


def bodies(name):
    return SCENARIOS[name]()
