"""What the stand-in service tells a client about itself and its calls:
the registration (capabilities, owner, primary line), calls with their
participants, media streams, tones and meetings, and malformed containers.

Each scenario is a list of (delay in seconds, UPDATE items) that a session
sends after its registration. Keys and layouts follow the wire format of the
service's items; nothing here is shared with the client.
"""

import struct
import time

import identities

BOLD = "\b"


def item(key, value):
    return struct.pack(">II", key, len(value)) + value


def u32(key, value):
    return item(key, struct.pack(">I", value & 0xFFFFFFFF))


def u64(key, value):
    return item(key, struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF))


def u16(key, value):
    return item(key, struct.pack(">H", value))


def text(key, value):
    return item(key, value.encode("utf-8") + b"\0")


def org_name(name):
    """OWNER_TEXT_1: a flag, then the organisation's name; a guest has none."""
    return struct.pack(">I", 1) + name.encode("utf-8") + b"\0" if name else struct.pack(">I", 0)


# Top-level keys.
PHONE_ID, PHONE_ACTIVE_CALL, PHONE_CAPABILITY_MASK_1 = 0x100, 0x102, 0x118
PHONE_SCHEDULED_CONF_URL, PHONE_SUPPORT_URL = 0x120, 0x122
OWNER, LINE, MEET_ME, SCHEDULED_CONF, CALL, MEDIA, MEDIA_TONE = 0x133, 0x200, 0x280, 0x2C0, 0x300, 0x500, 0x580
REMOVE_MEDIA_STREAM = 0x703

OWNER_UID = identities.OWNER_UID


def registration_items():
    """Capabilities, the owner with initials and colour, organisation and
    plan, a primary line named as the user is everywhere."""
    owner = (item(0xB24, OWNER_UID) + text(0xB27, identities.OWNER_INITIALS) + u32(0xB28, identities.OWNER_COLOUR) +
             item(0xB31, org_name(identities.OWNER_ORG)) + text(0xB32, identities.OWNER_PLAN))
    line = (u32(0x201, 1) + u32(0x207, 1) + text(0x202, identities.OWNER_NAME) + text(0x203, identities.OWNER_NAME) +
            text(0x204, "1001") + u32(0x206, 1) + u32(0x205, 1))
    return u32(PHONE_CAPABILITY_MASK_1, 0x10000 | 0x8000 | 0x4) + item(OWNER, owner) + item(LINE, line)


def participant(pid, name, state, number="", extra=b""):
    items = u32(0x401, pid) + u32(0x402, state) + text(0x404, name)
    if number:
        items += text(0x406, number)
    return item(0x400, items + extra)


def call(cid, state, *rest):
    return item(CALL, u32(0x301, cid) + u32(0x306, state) + b"".join(rest))


# callStates: 2 DIALING, 3 WAITING, 4 INCALL, 6 RINGING.
OUTGOING = [
    (0.2, call(101, 2, text(0x304, "Bea Example"), text(0x305, "2002"), text(0x308, "2002"), u32(0x30E, 0))),
    (0.2, call(101, 3, participant(1, "Bea " + BOLD + "Example" + BOLD, 3, "2002"))),
    (0.2, call(101, 4, participant(1, "Bea " + BOLD + "Example" + BOLD, 4), u64(0x309, 1700000000)) +
     u32(PHONE_ACTIVE_CALL, 101)),
]

# An established call that may be held and transferred (permitted actions
# 0x311: hold 2, transfer 4), the active call.
TRANSFERABLE = [
    (0.2, call(105, 4, text(0x304, "Eve Example"), text(0x305, "5005"), u32(0x311, 0x6),
               participant(1, "Eve Example", 4, "5005"), u64(0x309, 1700000000)) + u32(PHONE_ACTIVE_CALL, 105)),
]

INCOMING = [
    (0.2, call(202, 6, text(0x304, "Cy Caller"), text(0x305, "3003"), participant(7, "Cy Caller", 6, "3003")) +
     u32(MEDIA_TONE, 4)),
]


def media(device, mtype, direction, *rest):
    return item(MEDIA, u32(0x501, device) + u32(0x502, mtype) + u32(0x503, direction) + b"".join(rest))




def codec_config(params):
    """A codec configuration: (id, value) pairs, a value a 32-bit number or
    bytes."""
    return b"".join(item(pid, struct.pack(">I", value) if isinstance(value, int) else value)
                    for pid, value in params)


# Codec parameter ids.
PAYLOAD_TYPE, SAMPLE_RATE, FRAME_SIZE, BITRATE, STREAM_MUX_CONFIG = 0x100, 0x200, 0x201, 0x202, 0x600
AAC_SBR = 0x601


def audio_call(peer_ip, peer_port, local_port, codec, tx_params, rx_params, key=b"", dtmf=None, tx_codec=None):
    """UPDATE items of a call's two audio streams with one peer: the codec,
    each direction's parameters and the media key (16 bytes, or none),
    both started. dtmf maps a direction (1 send, 2 receive) to the
    parameters of a telephone-event configuration that stream carries;
    tx_codec, when given, is the send stream's codec instead."""
    ip = bytes(int(part) for part in peer_ip.split("."))
    dtmf = dtmf or {}
    return b"".join(media(0, 1, direction, item(0x504, ip), u16(0x505, peer_port), u16(0x506, local_port),
                          u32(0x507, tx_codec if direction == 1 and tx_codec is not None else codec),
                          item(0x508, codec_config(params)), item(0x509, key), u32(0x50F, 1),
                          *([item(0x50E, codec_config(dtmf[direction]))] if direction in dtmf else []))
                    for direction, params in ((1, tx_params), (2, rx_params)))


def video_call(peer_ip, tx_peer_port, tx_local_port, rx_peer_port, rx_local_port, codec, params, key=b""):
    """UPDATE items of a call's two video streams, both started: the sending
    stream from tx_local_port to the peer's tx_peer_port, the receiving one on
    rx_local_port from its rx_peer_port; the codec and its parameters (as
    audio_call's) and the media key (16 bytes, or none) are the same both
    ways."""
    ip = bytes(int(part) for part in peer_ip.split("."))
    return b"".join(media(0, 2, direction, item(0x504, ip), u16(0x505, peer_port), u16(0x506, local_port),
                          u32(0x507, codec), item(0x508, codec_config(params)), item(0x509, key), u32(0x50F, 1))
                    for direction, peer_port, local_port in ((1, tx_peer_port, tx_local_port),
                                                             (2, rx_peer_port, rx_local_port)))


def video_fast_update(direction):
    """The UPDATE item that asks the client for an intra picture on a video
    stream of the call."""
    return media(0, 2, direction, u32(0x50A, 1))


def stream(mtype, direction, local_port, codec, config=bytes(12)):
    return media(0, mtype, direction, item(0x504, bytes([127, 0, 0, 9])), u16(0x505, 40000 + local_port),
                 u16(0x506, local_port), u32(0x507, codec), item(0x508, config), item(0x509, bytes(16)))


# G.711 A-law (audio codec 2) both ways, as the service signals it.
ALAW_CONFIG = codec_config([(PAYLOAD_TYPE, 8), (SAMPLE_RATE, 8000), (BITRATE, 64000), (FRAME_SIZE, 20)])

MEDIA_STREAMS = [
    (0.2, stream(1, 1, 20000, 2, ALAW_CONFIG) + stream(1, 2, 20002, 2, ALAW_CONFIG) + stream(2, 2, 20004, 96)),
    (0.2, item(REMOVE_MEDIA_STREAM, struct.pack(">III", 0, 2, 2))),
]


def meeting(mid, label, start, end, *rest):
    return item(SCHEDULED_CONF, u32(0x2C1, mid) + text(0x2C2, label) + u32(0x2C3, start) + u32(0x2C4, end) +
                b"".join(rest))


MEETINGS = [
    (0.2, meeting(31, "Standup", 1900000000, 1900000900) +
     meeting(32, "Review", 1900003600, 1900007200, u32(0x2C5, 1), u64(0x2D0, 4242)) +
     item(SCHEDULED_CONF, u32(0x2C1, 33) + text(0x2C2, "No times")) +
     item(MEET_ME, u32(0x281, 1) + text(0x282, "Ada's room") + text(0x283, "8001") + u32(0x285, 2)) +
     text(PHONE_SCHEDULED_CONF_URL, "https://meet.example/list") + text(PHONE_SUPPORT_URL, "file:///etc/passwd")),
]

MALFORMED = [
    # Identifying items missing or late, then a container whose last item
    # runs past its end; the walk goes on with the items after each.
    (0.2, item(CALL, u32(0x306, 4) + text(0x304, "nobody")) +
     item(SCHEDULED_CONF, text(0x2C2, "no id")) +
     item(LINE, u32(0x207, 5) + u32(0x201, 9)) +
     item(MEDIA, u32(0x502, 1)) +
     item(CALL, u32(0x301, 303) + u32(0x306, 4) + struct.pack(">II", 0x304, 64) + b"x\0\0\0") +
     u32(PHONE_ID, 4711)),
]


def conference_party(pid, name, number, role, initials, colour):
    """A party in a conference (conference state 2) with its role and avatar."""
    return item(0x400, u32(0x401, pid) + u32(0x402, 4) + text(0x404, name) + text(0x406, number) + u32(0x407, 2) +
                u32(0x40F, role) + text(0xB27, initials) + u32(0xB28, colour))


# A conference of three: the client, a presenter (role 2) and an attendee
# (role 3) whose surnames the service marks bold; it becomes the active call.
CONFERENCE = [
    (0.2, call(303, 4, u32(0x307, 2), u32(0x320, 555), text(0x319, "Weekly sync"),
               conference_party(1, "Bea " + BOLD + "Example" + BOLD, "2001", 2, "BE", 0x112233),
               conference_party(2, "Cy " + BOLD + "Sample" + BOLD, "2002", 3, "CS", 0x445566)) +
     u32(PHONE_ACTIVE_CALL, 303)),
]

# A video call (video availability 2) that shares the local screen (PC
# availability 6): dialling, waiting, then established, having started 61 s
# before the service did.
VIDEO = [
    (1.0, call(404, 2, text(0x304, "Dee Video"), text(0x305, "4004"), u32(0x30B, 2)) + u32(PHONE_ACTIVE_CALL, 404)),
    (0.5, call(404, 3, u32(0x30B, 2))),
    (0.5, call(404, 4, u32(0x30B, 2), u32(0x30C, 6), u64(0x309, int(time.time()) - 61))),
]

def meeting_party(pid, name, number, muted=0, role=None):
    """A party present in a conference, its microphone muted or not, with
    a town-hall role when given."""
    items = (u32(0x401, pid) + u32(0x402, 4) + text(0x404, name) + text(0x406, number) + u32(0x407, 2) +
             u32(0x408, muted))
    if role is not None:
        items += u32(0x40F, role)
    return item(0x400, items)


def conference_buttons(locked):
    """The lock button's state (button 0) of a conference."""
    return item(0x314, u32(0x315, 0) + u32(0x316, 1 if locked else 0))


# Permitted actions of the user's meetings: transfer 4, conference 8, add
# participant 64, mute 128, kick 256, make presenters 512.
MEETING_PERMITTED = 0x4 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200
MEETING_ID, TOWN_HALL_ID = 606, 707

# A meeting the user runs: three others (one muted, one known only by its
# number), lock controls offered (control set 1), not locked; the active
# call. A name carries markup, which a client must show as it stands.
def meeting_call(*more):
    return [
        (0.2, call(MEETING_ID, 4, u32(0x307, 2), u32(0x320, 4242), text(0x319, "Team meeting"),
                   u32(0x311, MEETING_PERMITTED), u32(0x313, 1), conference_buttons(False),
                   meeting_party(11, "Ann Able", "2011"), meeting_party(12, "<b>Bo</b> Bold", "2012", muted=1),
                   meeting_party(13, "", "2013"), *more) +
         u32(PHONE_ACTIVE_CALL, MEETING_ID)),
    ]


MEETING_CALL = meeting_call()
# The same meeting with its conversation (CALL_CONVERSATION_ID), the IM
# fixture's conversation 9.
MEETING_CHAT_ID = 9
MEETING_CHAT_CALL = meeting_call(u64(0x323, MEETING_CHAT_ID))

# A town hall where the user presents (call role 2): A and B in the
# audience (role 3), P presenting; the active call.
TOWN_HALL_CALL = [
    (0.2, call(TOWN_HALL_ID, 4, u32(0x307, 2), u32(0x320, 4343), text(0x319, "All hands"),
               u32(0x311, MEETING_PERMITTED), u32(0x313, 1), u32(0x326, 2), conference_buttons(False),
               meeting_party(21, "Alma Audience", "2021", role=3), meeting_party(22, "Pia Presenter", "2022", role=2),
               meeting_party(23, "Ben Audience", "2023", role=3)) +
     u32(PHONE_ACTIVE_CALL, TOWN_HALL_ID)),
]

SCENARIOS = {"meeting_call": MEETING_CALL, "meeting_chat_call": MEETING_CHAT_CALL, "town_hall_call": TOWN_HALL_CALL, "outgoing_call": OUTGOING, "transferable_call": TRANSFERABLE, "video_call": VIDEO, "incoming_call": INCOMING, "media_streams": MEDIA_STREAMS,
             "meetings": MEETINGS, "malformed": MALFORMED, "conference_call": CONFERENCE}
