"""What the signalling role holds a client to, written from the wire format.

Every fault found is a violation with a name that a test can look for:

frames       bytes_before_marker, frame_byte1, body_too_long, header_short,
             items_do_not_tile, message_type, unknown_action
header       header_version (the version the client must send: 0.6 while it
             cannot know the service's version, the service's own from 0.1
             to 0.15 once told it, 0.15 for any later one), string_form (a
             string that is not in the form its message's version selects)
greeting     hello_first, hello_repeated, hello_order, item_size, item_kind,
             evsip_version_item, feature_flags, push_call_id, phone_status,
             typing_conversation, suid_length, white_label_length, media_port
connection   connection_contents, connection_order, connection_flags,
             connection_values (the container 308, in HELLO and
             REPORT_PHONE_CONNECTION)
replies      time_reply_items, time_reply_value, time_reply_clock,
             echo_items, echo_value, reply_order, reply_unasked
requests     request_item (an item of a request of the wrong kind or size,
             a string not in its message's form, or an item that request
             does not carry)

The service answers the client's replies against a ledger of what it sent:
each REPLY message after the first of a session asks for one TIME_REPLY per
TIME item of 40 bytes (sent while the message is read, with the service's
time as a signed 32-bit value) and, when it carried MISC_ECHO_SEQ items of 4
bytes, one ECHO_RESPONSE with the last of them once the message is read.
"""

import itertools
import struct
import threading
import time

from evsip_requests import items_of, utf8_text, utf32_text

ACTION, REPLY, TUNNELED = 0, 1, 2
MAX_BODY = 18427
HELLO, TIME_REPLY, ECHO_RESPONSE, REPORT_PHONE_CONNECTION = 256, 258, 260, 1920
TIME, MISC_ECHO_SEQ = 1, 2306
TIME_LENGTH = 40
CLIENT_EVSIP_VERSION = 15
PHONE_FEATURE_FLAGS = 2
PHONE_STATUS_IM_TYPING = 4
SUID_CHARACTERS, WHITE_LABEL_CHARACTERS = 32, 255
# The client's clock and the service's may drift apart between two replies
# by this many seconds (whole-second clocks and a loaded machine); a clock
# in other units, or not a clock, is far off.
CLOCK_SLACK = 10

# ACTION ids a client may send: the protocol's table and the two presenter
# actions sent without a row in it.
ACTIONS = {0, 256, 257, 258, 259, 260} | set(range(512, 531)) | {
    768, 769, 772, 773, 774, 775, 776, 777, 778, 779, 780, 781, 782, 783, 784, 785, 786, 787, 788, 789, 790, 791,
    792, 1024, 1025, 1026, 1027, 1028, 1152, 1153, 1154, 1155, 1156, 1280, 1281, 1536, 1537, 1538, 1539, 1540,
    1792, 1793, 1794, 1795, 1796, 1797, 1798, 1799, 1872, 1873, 1920, 1921, 1922, 2048, 2049, 2050, 2052, 2053,
    2054, 2055, 2056, 2057, 2058, 2059, 2304, 2305, 2560, 2561, 2562, 2816, 2817} | set(range(3072, 3099))

# HELLO items in their order: (key, required, kind). Kinds: a width in
# bytes, "string" or "container".
HELLO_ITEMS = [(6, True, 4), (2048, True, 4), (2049, True, 4), (2050, True, 4), (8, True, 4),
               (129, True, "string"), (130, True, 128), (135, True, "string"), (1428, True, 4),
               (308, True, "container"), (270, True, 4), (291, True, "string"), (285, False, None),
               (289, False, 4), (276, True, 4), (314, False, 8), (303, True, 4), (9, True, 4)]
PHONE_STATUSES = range(0, 6)

# The phone-connection container: (key, required, widths).
CONNECTION_ITEMS = [(309, False, (4, 16)), (310, True, (4,)), (311, True, (4,)), (312, True, (4,)),
                    (315, False, (4,)), (316, True, (4,))]
CONNECTION_TYPES, CONNECTION_SUBTYPES = range(0, 6), range(0, 22)
CONNECTION_FLAGS = 0xF


def u32(value):
    return struct.unpack(">I", value)[0]


def i32(value):
    return struct.unpack(">i", value)[0]


# What a client sends as its header version, whatever it was told.
SENDABLE_VERSIONS = {(0, minor) for minor in range(1, 16)}


def header_version(known):
    """The version a client sends to a service of the given version
    (None: it does not know it; "any": a client that may have been told
    any version, checked against SENDABLE_VERSIONS)."""
    if known == "any":
        return None
    if known is None or known == (0, 0):
        return (0, 6)
    major, minor = known
    if major == 0 and 1 <= minor <= 15:
        return (0, minor)
    return (0, 15)


def announced_version(reply):
    """The service's version that a configuration answer of its upgrade
    server tells a client: (0, 0) when it names none or one that does not
    read; None when the client keeps none from it (a status word, another
    server, or a required key missing)."""
    words = ("DEVICE_UNKNOWN", "RETRY=")
    if "EVTFTP=" in reply or reply.startswith(words) or reply in ("NO_FIRMWARE_AVAILABLE", "OVER_PROVISIONED"):
        return None
    if not ("EVSIPADD=" in reply or "EVSIPADD6=" in reply) or not all(
            key in reply for key in ("EVSIPPORT=", "FIRMWARE=", "FWREVISION=")):
        return None
    at = reply.find("EVSIP_VERSION=")
    if at < 0:
        return (0, 0)
    text = reply[at + len("EVSIP_VERSION="):].split(",")[0]
    major, _, rest = text.partition(".")
    minor = "".join(itertools.takewhile(str.isdigit, rest))
    if not major.isdigit() or not minor:
        return (0, 0)
    return int(major), int(minor)


def is_utf8(version):
    return version[0] != 0 or version[1] > 6


def string(value, utf8, problems, key):
    """The text of a string item in the form the version selects; None
    with a problem when it is not one."""
    return (utf8_text if utf8 else utf32_text)(value, problems, key)


def in_order(keys, table):
    """Whether keys follow the table's order, each at most once."""
    positions = [next(i for i, row in enumerate(table) if row[0] == k) for k in keys]
    return positions == sorted(set(positions))


def connection(value, session_durations=None):
    """Violations of one phone-connection container: (name, detail)."""
    out = []
    items = items_of(value)
    if items is None:
        return [("item_kind", "308: items do not tile the container")]
    keys = [k for k, _ in items]
    known = {row[0]: row for row in CONNECTION_ITEMS}
    for key, inner in items:
        if key not in known:
            out.append(("connection_contents", "308: key %d is not an item of the container" % key))
        elif len(inner) not in known[key][2]:
            out.append(("connection_contents", "308: key %d of %d bytes" % (key, len(inner))))
    for key, required, _ in CONNECTION_ITEMS:
        if required and key not in keys:
            out.append(("connection_contents", "308: key %d missing" % key))
    listed = [k for k in keys if k in known]
    if not in_order(listed, CONNECTION_ITEMS):
        out.append(("connection_order", "308: keys %s" % keys))
    values = {k: v for k, v in items if k in known and len(v) in known[k][2]}
    if 311 in values and u32(values[311]) not in CONNECTION_TYPES:
        out.append(("connection_values", "308: connection type %d" % u32(values[311])))
    if 312 in values and u32(values[312]) not in CONNECTION_SUBTYPES:
        out.append(("connection_values", "308: connection subtype %d" % u32(values[312])))
    if 316 in values:
        flags = u32(values[316])
        if flags & ~CONNECTION_FLAGS:
            out.append(("connection_flags", "308: flags %#x" % flags))
        if flags and 315 not in values:
            out.append(("connection_flags", "308: flags %#x without a sign-in duration" % flags))
    if 315 in values and session_durations is not None:
        session_durations.append(u32(values[315]))
        if len(session_durations) > 1:
            out.append(("connection_flags", "308: a second sign-in duration in one session"))
    return out


def hello(items, version, session_durations=None):
    """Violations of a HELLO's items (key, value pairs): (name, detail)."""
    out = []
    keys = [k for k, _ in items]
    table = {row[0]: row for row in HELLO_ITEMS}
    expected = [k for k, required, _ in HELLO_ITEMS if required or k in keys]
    if keys != expected:
        out.append(("hello_order", "keys %s, expected %s" % (keys, expected)))
    utf8 = is_utf8(version)
    values, texts = {}, {}
    for key, value in items:
        row = table.get(key)
        if row is None or key in values:
            continue
        kind = row[2]
        if isinstance(kind, int) and len(value) != kind:
            out.append(("item_size", "key %d of %d bytes, expected %d" % (key, len(value), kind)))
            continue
        if kind == "string":
            problems = []
            text = string(value, utf8, problems, key)
            if text is None or problems:
                out.append(("string_form", "key %d in a %d.%d message: %s" % (key, version[0], version[1],
                                                                              "; ".join(problems))))
                continue
            texts[key] = text
        values[key] = value
    if 9 in values and u32(values[9]) != CLIENT_EVSIP_VERSION:
        out.append(("evsip_version_item", "key 9 is %d" % u32(values[9])))
    if 303 in values and i32(values[303]) != PHONE_FEATURE_FLAGS:
        out.append(("feature_flags", "key 303 is %d" % i32(values[303])))
    if 289 in keys:
        # The push-notification call id is never set on this platform, and
        # never sent as 0 anywhere.
        out.append(("push_call_id", "key 289 sent"))
    status = u32(values[276]) if 276 in values else None
    if status is not None and status not in PHONE_STATUSES:
        out.append(("phone_status", "key 276 is %d" % status))
    if (314 in keys) != (status == PHONE_STATUS_IM_TYPING):
        out.append(("typing_conversation", "key 314 %s with status %s" % (
            "sent" if 314 in keys else "missing", status)))
    for key, limit, name in ((135, SUID_CHARACTERS, "suid_length"), (291, WHITE_LABEL_CHARACTERS, "white_label_length")):
        # Bold marks are not characters of the text.
        text = texts.get(key, "").replace("<b>", "").replace("</b>", "")
        if len(text) > limit:
            out.append((name, "key %d of %d characters" % (key, len(text))))
    port = i32(values[1428]) if 1428 in values else None
    if port is not None and not 0 <= port <= 0xFFFF:
        out.append(("media_port", "key 1428 is %d" % port))
        port = None
    if 308 in values:
        out += connection(values[308], session_durations)
        inner = dict(items_of(values[308]) or [])
        if port is not None and len(inner.get(310, b"")) == 4 and u32(inner[310]) != port:
            out.append(("connection_values", "308: media port %d, key 1428 %d" % (u32(inner[310]), port)))
    return out


def time_item(value):
    """The service's time of a TIME value, or None when the client must
    ignore it."""
    if len(value) != TIME_LENGTH:
        return None
    return struct.unpack_from(">q", value)[0]


def expected_replies(payload):
    """The replies a client owes for one REPLY body it reads as a message
    (not the session's first): ("time", value) for each TIME, then
    ("echo", sequence) when any MISC_ECHO_SEQ came."""
    if len(payload) <= 12:
        return []
    msg_type = u32(payload[4:8])
    if msg_type != REPLY:
        return []
    out, echo, at = [], None, 12
    # The client walks while an item's head fits and stops at the first
    # item that runs past the end.
    while at + 8 <= len(payload):
        key, length = struct.unpack_from(">II", payload, at)
        if length > len(payload) - at - 8:
            break
        value = payload[at + 8:at + 8 + length]
        if key == TIME and time_item(value) is not None:
            out.append(("time", time_item(value)))
        elif key == MISC_ECHO_SEQ and length == 4:
            echo = u32(value)
        at += 8 + length
    if echo is not None:
        out.append(("echo", echo))
    return out


def frames_of(data):
    """Complete frames of data the service sends: bodies in order."""
    out, at = [], 0
    while True:
        at = data.find(b"#", at)
        if at < 0 or len(data) - at < 4:
            return out
        length = struct.unpack_from(">H", data, at + 2)[0]
        if length > MAX_BODY + 5 or len(data) - at - 4 < length:
            return out
        out.append(data[at + 4:at + 4 + length])
        at += 4 + length


class Ledger:
    """The replies a session's client owes, in the order it owes them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.owed = []
        self.bodies = 0
        self.last_clock = None

    def sent(self, data):
        """Notes the frames of data (call under the session's send lock,
        before writing, so that the ledger keeps the stream's order)."""
        with self.lock:
            for payload in frames_of(data):
                self.bodies += 1
                # The first message of a session is read as the WELCOME.
                if self.bodies > 1:
                    self.owed += expected_replies(payload)

    def pending(self):
        with self.lock:
            return list(self.owed)

    def received(self, action, items, now=None):
        """Violations of one TIME_REPLY or ECHO_RESPONSE (items as key,
        value pairs)."""
        now = time.monotonic() if now is None else now
        kind = "time" if action == TIME_REPLY else "echo"
        out = []
        if kind == "time":
            if [(k, len(v)) for k, v in items] != [(2, 4), (3, 4)]:
                return [("time_reply_items", "items %s" % [(k, len(v)) for k, v in items])]
            value, clock = i32(items[0][1]), i32(items[1][1])
        else:
            if [(k, len(v)) for k, v in items] != [(MISC_ECHO_SEQ, 4)]:
                return [("echo_items", "items %s" % [(k, len(v)) for k, v in items])]
            value = u32(items[0][1])
        with self.lock:
            if not self.owed:
                return [("reply_unasked", "%s %d with nothing owed" % (kind, value))]
            owed_kind, owed_value = self.owed[0]
            if owed_kind != kind:
                return [("reply_order", "%s %d while %s %d is owed first" % (kind, value, owed_kind, owed_value))]
            self.owed.pop(0)
            if kind == "echo" and value != owed_value:
                out.append(("echo_value", "sequence %d, expected %d" % (value, owed_value)))
            if kind == "time":
                want = struct.unpack(">i", struct.pack(">I", owed_value & 0xFFFFFFFF))[0]
                if value != want:
                    out.append(("time_reply_value", "service time %d, expected %d" % (value, want)))
                if clock < 0:
                    out.append(("time_reply_clock", "clock %d" % clock))
                elif self.last_clock is not None:
                    then, before = self.last_clock
                    if abs((clock - before) - (now - then)) > CLOCK_SLACK:
                        out.append(("time_reply_clock", "clock moved %d s in %.1f s" % (clock - before, now - then)))
                self.last_clock = (now, clock)
        return out


def split_frames(buffer):
    """The whole frames at the start of what a client sent: (frames, the
    rest, violations). A client's stream holds nothing between frames."""
    frames, out = [], []
    while buffer:
        start = buffer.find(b"#")
        if start < 0:
            out.append(("bytes_before_marker", "%d bytes without a frame marker" % len(buffer)))
            return frames, b"", out
        if start:
            out.append(("bytes_before_marker", "%d bytes before a frame marker" % start))
            buffer = buffer[start:]
        if len(buffer) < 4:
            break
        length = struct.unpack_from(">H", buffer, 2)[0]
        if len(buffer) < 4 + length:
            break
        if buffer[1] != 0:
            out.append(("frame_byte1", "byte 1 is %#04x" % buffer[1]))
        if length > MAX_BODY:
            out.append(("body_too_long", "body of %d bytes" % length))
        frames.append(buffer[:4 + length])
        buffer = buffer[4 + length:]
    return frames, buffer, out


def message(payload, version):
    """Violations of one message body a client sent, against the header
    version it must carry (None: any version a client may be told)."""
    if len(payload) < 12:
        return [("header_short", "body of %d bytes" % len(payload))]
    major, minor, msg_type, msg_id = struct.unpack_from(">HHII", payload)
    out = []
    if version is None:
        if (major, minor) not in SENDABLE_VERSIONS:
            out.append(("header_version", "%d.%d is no version a client sends" % (major, minor)))
    elif (major, minor) != version:
        out.append(("header_version", "%d.%d, expected %d.%d" % (major, minor, version[0], version[1])))
    if msg_type not in (ACTION, TUNNELED):
        out.append(("message_type", "type %d" % msg_type))
    elif msg_type == ACTION and msg_id not in ACTIONS:
        out.append(("unknown_action", "action %d" % msg_id))
    if items_of(payload[12:]) is None:
        out.append(("items_do_not_tile", "%d bytes of items" % (len(payload) - 12)))
    return out


def request_items(problems, version):
    """A request decoder's problems (evsip_requests.decode) as violations;
    its strings are read in the form the message's version selects."""
    return [("request_item", "%s (version %d.%d)" % (p, version[0], version[1])) for p in problems]
