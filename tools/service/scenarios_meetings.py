"""The user's meetings as the stand-in service keeps them (--meetings).

Written from the wire format alone. After the registration the service
lists a few meetings around the present time (SCHEDULED_CONF: id, label,
start and end, state, dial number, uid and the conversation of the
meeting's chat): one running now, a town hall starting soon and one
tomorrow. A client joins one by its conference id (JOIN_SCHEDULED_CONF,
answered under its CONTACT_REQUEST_ID; an id the service does not know is
refused with CONTACT_RESULT 2) or by dialling its dial number (DIGIT, the
digits ended by a "#" with bit 31 set; nine digits, the form of its dial
numbers, that no meeting has are refused: the call they make goes from
DIALING to FAILEDU, unavailable). Either way the service connects a
meeting call: conference state 2 with the meeting's conference id, title,
lock controls (control set 1) and the meeting's permitted actions, its
participants (named and with avatars as the directory gives them; a
town hall with its presenters and audience and the user presenting), the
conversation of its chat (CALL_CONVERSATION_ID), which the IM role holds
with the meeting's people, and the media a dialled call has (the
dialler's, with --dial-video). IM_MEET_NOW in a group starts a meeting of
that group, once: the group's members meet, the group gets a MEET_NOW
message from the user and the meeting is listed as running (state NOW)
with the group's conversation, which the client shows as the group's
ongoing meeting. The end-meeting button (CONFERENCE_BUTTON 1) ends the
meeting for everyone: the call goes, and a meeting started by meet now
leaves the list (REMOVE_SCHEDULED_CONF); hanging up only leaves it.
"""

import struct
import threading
import time

import identities
from scenarios_calls import (MEETING_PERMITTED, PHONE_ACTIVE_CALL, SCHEDULED_CONF, call, conference_buttons, item,
                             text, u32, u64)
from scenarios_dial import find, send_steps

# Actions a client sends.
DIGIT, JOIN_SCHEDULED_CONF, CONFERENCE_BUTTON = 515, 783, 1028
# Items.
CALL_KEY, CALL_DIALLED, BUTTON_ID, BUTTON_STATE, END_BUTTON = 769, 0x308, 789, 790, 1
CONTACT_REQUEST_ID, DIAL_RESPONSE, CONTACT_RESULT = 0xA00, 0xA0C, 0xB06
SCHEDULED_CONF_ID, DIGIT_KEY, END_OF_DIALLING = 705, 1536, 0x80000023
REMOVE_SCHEDULED_CONF = 0x707
# scheduledConfStates and callStates.
NORMAL, SOON, NOW, ENDED = 1, 2, 3, 5
DIALING, INCALL, FAILEDU = 2, 4, 9
# The length of the service's dial numbers of meetings.
MEETING_DN_DIGITS = 9
CONFERENCE, PRESENTER, AUDIENCE = 2, 2, 3
# Meetings that meet now take ids and dial numbers from here on.
FIRST_MEET_NOW = 60


def person(index, muted=False, role=None):
    """The directory's person at a list position, as a meeting names them."""
    return {"index": index, "muted": muted, "role": role}


# The directory's people (contacts.json) by list position.
DIRECTORY = {0: ("Anna", "Smith"), 1: ("Ben", "Kowalski"), 2: ("Chloé", "Santos"), 6: ("Grace", "Brown"),
             7: ("Hanna", "Ivanova"), 8: ("Ivan", "Lindqvist"), 10: ("Kai", "Zhang"), 11: ("Lena", "Çelik")}


def scheduled(now):
    """The listed meetings, placed around `now`: times on the quarter hour."""
    quarter = now - now % 900
    return [
        {"id": 41, "label": "Weekly sync", "dn": "735914260", "state": NOW, "start": quarter - 900,
         "end": quarter + 2700, "conversation": 770000000041, "welcome": "Notes from last week are pinned above",
         "people": [person(0), person(1, muted=True), person(2)]},
        {"id": 42, "label": "All hands", "dn": "624083517", "state": SOON, "start": quarter + 900,
         "end": quarter + 4500, "conversation": 770000000042, "town_hall": True,
         "welcome": "Questions for the panel go here",
         "people": [person(6, role=PRESENTER), person(7, role=AUDIENCE), person(8, role=AUDIENCE)]},
        {"id": 43, "label": "Design review", "dn": "508271936", "state": NORMAL, "start": quarter + 86400,
         "end": quarter + 86400 + 3600, "conversation": 770000000043, "welcome": "Drafts are in the shared folder",
         "people": [person(11), person(10)]},
    ]


def uid_of(meeting_id):
    """The meeting's 15-byte uid."""
    return b"meeting-" + struct.pack(">I", meeting_id) + b"\0\0\0"


def listing(m):
    """A meeting's SCHEDULED_CONF container."""
    return item(SCHEDULED_CONF, u32(0x2C1, m["id"]) + text(0x2C2, m["label"]) + u32(0x2C3, m["start"]) +
                u32(0x2C4, m["end"]) + u32(0x2C5, m["state"]) + text(0x2C7, m["dn"]) +
                u64(0x2D0, m.get("conversation", 0)) + item(0x2D2, uid_of(m["id"])))


def party(pid, p):
    """A participant present in the meeting, with uid and avatar."""
    name = p["name"]
    items = u32(0x401, pid) + u32(0x402, INCALL) + text(0x404, name) + u32(0x407, CONFERENCE) + \
        u32(0x408, 1 if p.get("muted") else 0)
    if p.get("uid"):
        items += item(0x40E, bytes.fromhex(p["uid"]))
    if p.get("role") is not None:
        items += u32(0x40F, p["role"])
    identity = bytes.fromhex(p["uid"]) if p.get("uid") else name
    items += text(0xB27, identities.initials_of(name)) + u32(0xB28, identities.colour_of(identity)) + \
        u32(0xB2F, identities.USER)
    return item(0x400, items)


def named(p):
    """A directory person of a meeting with name and uid."""
    first, last = DIRECTORY[p["index"]]
    return dict(p, name=identities.member_name(first, last), uid=identities.directory_uid(p["index"]))


class Book:
    """The service's meetings, the same for every connection."""

    def __init__(self, now=None):
        self.lock = threading.Lock()
        self.meetings = {m["id"]: dict(m, people=[named(p) for p in m["people"]])
                         for m in scheduled(int(time.time()) if now is None else now)}
        self.next_id = FIRST_MEET_NOW
        self.calls = {}  # meeting call id -> meeting id

    def by_dn(self, dn):
        with self.lock:
            return next((m for m in self.meetings.values() if m["dn"] == dn), None)

    def of_conversation(self, conv):
        with self.lock:
            return next((m for m in self.meetings.values() if m.get("conversation") == conv and m["state"] == NOW),
                        None)

    def meet_now(self, conv, title, people):
        """The group's running meeting: a new one unless it has one."""
        running = self.of_conversation(conv)
        if running is not None:
            return running, False
        now = int(time.time())
        with self.lock:
            mid = self.next_id
            self.next_id += 1
            m = {"id": mid, "label": title, "dn": "9%08d" % (conv % 10 ** 8), "state": NOW, "start": now,
                 "end": now + 3600, "conversation": conv, "people": people, "ad_hoc": True}
            self.meetings[mid] = m
        return m, True


class Meetings:
    """One connection's side of the book: the listing, joins and ends."""

    def __init__(self, session, book):
        self.session, self.book = session, book

    def send_list(self):
        with self.book.lock:
            items = b"".join(listing(m) for m in self.book.meetings.values())
        self.session.send_update_with_echo(items)
        self.session.record("sent", what="meetings", ids=sorted(self.book.meetings))

    def handle(self, request):
        """True when the request was a meeting's: a join, or its end."""
        msg_id, items = request["id"], request["items"]
        if msg_id == JOIN_SCHEDULED_CONF and find(items, CONTACT_REQUEST_ID) is not None:
            request_id = find(items, CONTACT_REQUEST_ID)
            with self.book.lock:
                m = self.book.meetings.get(find(items, SCHEDULED_CONF_ID))
            if m is None or m["state"] == ENDED:
                self.session.send_update_with_echo(
                    item(DIAL_RESPONSE, u32(CONTACT_REQUEST_ID, request_id) + u32(CONTACT_RESULT, 2)))
                self.session.record("sent", what="meeting_refused", request=request_id,
                                    meeting=find(items, SCHEDULED_CONF_ID))
                return True
            self.join(m, request_id)
            return True
        if msg_id == DIGIT:
            number = dialled(items)
            m = self.book.by_dn(number)
            dialler = self.session.dialler
            if number is None or dialler.digits or dialler.consulting is not None:
                return False
            if m is not None:
                self.join(m, None)
                return True
            if len(number) == MEETING_DN_DIGITS and number.isdigit():
                self.refuse(number)
                return True
            return False
        cid = find(items, CALL_KEY)
        if msg_id == CONFERENCE_BUTTON and find(items, BUTTON_ID) == END_BUTTON and find(items, BUTTON_STATE) == 1:
            with self.book.lock:
                mid = self.book.calls.get(cid)
            if mid is None:
                return False
            self.end_for_all(cid, mid)
            return True
        return False

    def join(self, m, request_id):
        threading.Thread(target=self.connect, args=(m, self.session.dialler.new_call(), request_id),
                         daemon=True).start()

    def refuse(self, number):
        """Digits of a meeting the service does not hold: the call they make
        fails, as a number that reaches no one does."""
        cid = self.session.dialler.new_call()
        steps = [(DIALING, call(cid, DIALING, text(0x304, number), text(0x305, number), text(CALL_DIALLED, number))),
                 (FAILEDU, call(cid, FAILEDU))]
        threading.Thread(target=send_steps, args=(self.session, steps, "meeting_refused"),
                         kwargs={"call": cid, "number": number}, daemon=True).start()

    def connect(self, m, cid, request_id):
        """The meeting call, through DIALING to INCALL, the active call."""
        dialler = self.session.dialler
        with self.book.lock:
            self.book.calls[cid] = m["id"]
        bound = u32(CONTACT_REQUEST_ID, request_id) if request_id is not None else b""
        conference = u32(0x307, CONFERENCE) + u32(0x320, m["id"]) + text(0x319, m["label"])
        parties = b"".join(party(pid, p) for pid, p in enumerate(m["people"], 1))
        chat = u64(0x323, m["conversation"]) if m.get("conversation") else b""
        role = u32(0x326, PRESENTER) if m.get("town_hall") else b""
        video, streams = dialler.video_streams(cid)
        steps = [(DIALING, call(cid, DIALING, bound, text(0x304, m["label"]), text(0x305, m["dn"]), conference)),
                 (INCALL, call(cid, INCALL, conference, u32(0x311, MEETING_PERMITTED), u32(0x313, 1),
                               conference_buttons(False), parties, chat, role, u64(0x309, int(time.time()))) +
                  u32(PHONE_ACTIVE_CALL, cid) + streams)]
        if not send_steps(self.session, steps, "meeting_call", call=cid, meeting=m["id"], request=request_id):
            return
        if video is not None:
            video.start(dialler.client_receives[cid])

    def end_for_all(self, cid, mid):
        """The meeting ends: its call goes; one started by meet now leaves
        the list and its group's ongoing meeting with it, a scheduled one
        is listed as ended."""
        with self.book.lock:
            m = self.book.meetings.get(mid)
            self.book.calls.pop(cid, None)
            if m is not None and m.get("ad_hoc"):
                del self.book.meetings[mid]
            elif m is not None:
                m["state"] = ENDED
        self.session.dialler.end(cid)
        if m is None:
            return
        self.session.send_update_with_echo(item(REMOVE_SCHEDULED_CONF, struct.pack(">I", mid)) if m.get("ad_hoc")
                                           else listing(m))
        self.session.record("sent", what="meeting_ended", meeting=mid, call=cid)

    def meet_now(self, conv, title, people):
        """IM_MEET_NOW accepted in a group: its running meeting, listed;
        True when it was started now."""
        m, started = self.book.meet_now(conv, title, [dict(p) for p in people])
        self.session.send_update_with_echo(listing(m))
        self.session.record("sent", what="meet_now", meeting=m["id"], conversation=conv, started=started)
        return started


def hold_chats(book, im_role):
    """The IM role holds each listed meeting's chat with its people."""
    with book.lock:
        meetings = [m for m in book.meetings.values() if m.get("conversation")]
    for m in meetings:
        im_role.hold_meeting_chat(m["conversation"], m["label"], m["people"], m.get("welcome"))


def dialled(items):
    """The digits of a DIGIT request that ends the dialling, else None."""
    digits = [entry["value"] for entry in items if entry["key"] == DIGIT_KEY and entry.get("kind") == "u32"]
    if not digits or digits[-1] != END_OF_DIALLING or END_OF_DIALLING in digits[:-1]:
        return None
    return "".join(chr(d & 0x7FFFFFFF) for d in digits[:-1])


def add_options(parser):
    parser.add_argument("--meetings", action="store_true",
                        help="list the user's meetings around now, connect meeting calls to those who join one by "
                             "its id or dial number, and start a meeting in a group that meets now "
                             "(scenarios_meetings.py)")
