"""How the stand-in service answers a client's dials and call actions.

A dial (DIAL_CONTACT, JOIN_SCHEDULED_CONF or DIAL_VVM_PILOT) that carries a
CONTACT_REQUEST_ID becomes a call of the service, bound to the dial by that
id inside the CALL container, answered at once as ringing (WAITING, with
what was dialled and its party) and INCALL two steps later, named from
the first record by whom it reaches: a conversation member, a recent call,
a directory user dialled by uid (DIAL_BY_UID, bound to nothing) or a number
of the directory or personal contacts is the person the lists show (name,
number, uid and avatar; initials where the lists give none), any other
number only by itself. So do digits (DIGIT) once a "#" with bit 31 set ends
the dialling: a call to the digits before it, bound to nothing, through
DIALING, WAITING and INCALL a step apart. A dial of the number "666" is
refused with a DIAL_RESPONSE whose CONTACT_RESULT is 2. ENDCALL and REJECT
remove the call (REMOVE_CALL); IGNORECALL only stops the ringing tone.
STARTTRANS on a call, STARTCONF on a two-party call and ADD_PARTICIPANT on
a conference make a consultation call of that call (CALL_PARENT_ID) in
DIALING that becomes the active call: the transferred call marked as in
transfer (conference state 5, undone when the client hangs the
consultation up), the call STARTCONF names made a conference (conference
state 2 with a conference id) of its party. The dial or the digits that
follow go to that consultation call, which keeps its id and moves a step
apart as digits do. CONFERENCE on an answered consultation call merges its
party into the parent's conference (the consultation call removed, the
conference active) and TRANSFER hands the parent's party over to it: both
calls leave the user. Every answered call permits transfer and conference
(permitted actions 4 and 8), a merged conference adding participants too
(64). In a conference, MUTE_PARTICIPANT and
UNMUTE_PARTICIPANT set the party's AUDIO_MUTED, KICK removes the party
(REMOVE_PARTICIPANT), and the lock button's CONFERENCE_BUTTON sets
the lock state. With --dial-sharing the answered calls permit sharing the
screen (PC availability AVAILABLE, permitted action 16): the client's
MEDIA_SHARE_SCREEN_START makes the call's sharing ENABLED with a content
send stream to a receiver of the stand-in's, which counts the packets
that arrive; MEDIA_SHARE_SCREEN_STOP, or the call's end, removes the
stream again. A call the service connects by itself (--connected-call)
comes with its media streams; it ends after its time, or when the client
hangs up, with its streams removed before it. With --dial-video an
answered video call carries H.264 both ways (dial_video.py). Every call
that ends goes into the call history of the contact lists (recent calls,
newest first, their lists invalidated) as the service records it: whom
it was with (by the kind of number its lists give that person, else by
the number's form), its direction and kind, when it started and how long
it was connected. Built from the wire format alone.
"""

import os
import socket
import struct
import threading
import time

import identities
from dial_video import CallVideo, rtp_pair, test_card
from scenarios_calls import (MEDIA, MEDIA_TONE, PAYLOAD_TYPE, PHONE_ACTIVE_CALL, REMOVE_MEDIA_STREAM, call,
                             codec_config, conference_buttons, item, media, participant, text, u16, u32, u64,
                             video_call)

# Actions a client sends.
DIGIT = 515
IGNORECALL, ENDCALL, REJECT = 775, 778, 779
JOIN_SCHEDULED_CONF, DIAL_VVM_PILOT, DIAL_BY_UID, DIAL_CONTACT = 783, 786, 790, 2052
STARTCONF, ADD_PARTICIPANT, CONFERENCE, STARTTRANS, TRANSFER = 1024, 1026, 1027, 1280, 1281
MUTE_PARTICIPANT, UNMUTE_PARTICIPANT, KICK = 1152, 1153, 1154
CONFERENCE_BUTTON, BUTTON_ID, BUTTON_STATE, LOCK_BUTTON = 1028, 789, 790, 0
PARTICIPANT_KEY = 1025
CALL_TYPE, AUDIO_ONLY = 791, 1  # in a dial: the call type the client asks for
CALL_HAS_VIDEO, NOT_AVAILABLE = 0x30B, 1  # featureAvailabilities
MEDIA_SHARE_SCREEN_START, MEDIA_SHARE_SCREEN_STOP = 1792, 1793
DIALS = (DIAL_CONTACT, JOIN_SCHEDULED_CONF, DIAL_VVM_PILOT)
# Items.
CALL_KEY = 769
CONTACT_REQUEST_ID = 0xA00  # 2560: in a dial, in a CALL and in a DIAL_RESPONSE
PHONE_NUMBER_NUMBER = 2842
CONTACT_TYPE, CONTACT_ID = 2945, 2824  # in a dial: whom it names
CALL_P_USER_UID = 0x40E
CONTACT_ENTITY_UID = 2852  # in DIAL_BY_UID
AVATAR_INITIALS, AVATAR_COLOUR, AVATAR_ENTITY, PERSON = 2855, 2856, 2863, identities.USER
DIGIT_KEY, END_OF_DIALLING = 1536, 0x80000023
DIAL_RESPONSE, CONTACT_RESULT = 0xA0C, 0xB06
REMOVE_PARTICIPANT, REMOVE_CALL = 0x701, 0x702
CALL_PARENT_ID, CALL_CONF_STATE, CALL_CONFERENCE_ID = 0x303, 0x307, 0x320
CONF_STATE_NONE, CONF_STATE_CONFERENCE, CONF_STATE_TRANSFER = 1, 2, 5
P_CONF_STATE = 0x407
CALL_DIALLED = 0x308
CALL_PERMITTED_ACTIONS, CALL_PC_AVAILABILITY = 0x311, 0x30C
TRANSFER_AND_CONFERENCE, START_CONTENT_SHARING, ADD_PARTICIPANTS = 0x4 | 0x8, 0x10, 0x40
PC_AVAILABLE, PC_ENABLED = 2, 3  # featureAvailabilities
VIDEO, CONTENT, SEND, RECEIVE = 2, 6, 1, 2  # media types; the client's directions
VIDEO_FPS = 10
H264, H264_PAYLOAD = 3, 96
# callStates.
DIALING, WAITING, INCALL = 2, 3, 4
# The call history: the recent calls' list type, their numbers' kinds,
# outcomes and media.
RECENT_CALLS, PHONE_INTERNAL, PHONE_EXTERNAL = 3, 2837, 2838
MISSED, INCOMING_ANSWERED, OUTGOING_ANSWERED, OUTGOING_UNANSWERED = 1, 0, 4, 5
MEDIA_AUDIO_ONLY, MEDIA_VIDEO = 0, 1

REFUSED_NUMBER = "666"
# Who the call the service connects by itself is with.
CONNECTED_NAME, CONNECTED_NUMBER = "Bea Example", "2002"
STEP = 0.3  # seconds between a call's states unless --dial-step says otherwise


def add_options(parser):
    parser.add_argument("--dial-step", type=float, default=STEP,
                        help="seconds between the states of a call that answers a dial (--answer-dials)")
    parser.add_argument("--dial-sharing", action="store_true",
                        help="calls that answer a dial permit sharing the screen, and a share gets a content stream")
    parser.add_argument("--dial-video", metavar="ANNEXB",
                        help="a video call that answers a dial has video streams both ways: the party's camera "
                             "plays this H.264 clip over and over (a still test card made there first where there is "
                             "no such file), and what the client sends is counted")
    parser.add_argument("--connected-call", metavar="SECONDS:HEX",
                        help="after the registration the service connects a call by itself, with the media streams "
                             "of these items (hex), and ends it after the seconds unless the client hangs up first")


def find(items, key):
    """The decoded value under the key, at any depth of a decoded request."""
    for entry in items:
        if entry["key"] == key and "value" in entry:
            return entry["value"]
        found = find(entry.get("items", []), key)
        if found is not None:
            return found
    return None


class Dialler:
    def __init__(self, session):
        self.session = session
        self.next_call = 301
        self.lock = threading.Lock()
        self.digits = ""
        self.audio_only = False  # the call type of the digits being dialled
        self.consulting = None  # the consultation call the next dial or digits go to
        self.parents = {}  # consultation calls: id -> the call they were made of
        self.parties = {}  # answered calls: id -> [(name, number, identity items)] of their parties
        self.transferring = set()  # calls in transfer
        self.content = None  # the receiver of the call whose screen the client shares
        self.media_calls = {}  # calls connected with media: id -> the items that remove their streams
        self.videos = {}  # answered video calls: id -> their CallVideo
        self.client_receives = {}  # and the port the client takes their party's video on
        self.history = {}  # calls under way: id -> what the call history will say of them

    def new_call(self):
        with self.lock:
            cid = self.next_call
            self.next_call += 1
        return cid

    def handle(self, request):
        """Answers one decoded request (evsip_requests.decode)."""
        msg_id, items = request["id"], request["items"]
        cid = find(items, CALL_KEY)
        if (msg_id in DIALS and find(items, CONTACT_REQUEST_ID) is not None) or msg_id == DIAL_BY_UID:
            request_id = find(items, CONTACT_REQUEST_ID)
            number = find(items, PHONE_NUMBER_NUMBER) or ""
            if number == REFUSED_NUMBER:
                self.session.send_update_with_echo(
                    item(DIAL_RESPONSE, u32(CONTACT_REQUEST_ID, request_id) + u32(CONTACT_RESULT, 2)))
                self.session.record("sent", what="dial_refused", request=request_id)
                return
            with self.lock:
                target, self.consulting = self.consulting, None
            # A consultation call keeps its id: the dial binds no new call to itself.
            threading.Thread(target=self.connect, args=(target or self.new_call(), None if target else request_id,
                                                        number, target is not None,
                                                        find(items, CALL_TYPE) == AUDIO_ONLY,
                                                        self.far_party(items, number)), daemon=True).start()
        elif msg_id == DIGIT:
            if find(items, CALL_TYPE) is not None:
                self.audio_only = find(items, CALL_TYPE) == AUDIO_ONLY
            for entry in items:
                if entry["key"] != DIGIT_KEY or entry.get("kind") != "u32":
                    continue
                if entry["value"] != END_OF_DIALLING:
                    self.digits += chr(entry["value"] & 0x7FFFFFFF)
                    continue
                number, self.digits = self.digits, ""
                with self.lock:
                    target, self.consulting = self.consulting, None
                threading.Thread(target=self.connect, args=(target or self.new_call(), None, number, target is not None,
                                                            self.audio_only, self.far_party([], number)),
                                 daemon=True).start()
        elif msg_id in (STARTTRANS, ADD_PARTICIPANT, STARTCONF) and cid is not None:
            self.consult(cid, msg_id == STARTTRANS, msg_id == STARTCONF)
        elif msg_id == CONFERENCE and cid is not None:
            self.merge(cid)
        elif msg_id == TRANSFER and cid is not None:
            self.transfer(cid)
        elif msg_id in (MUTE_PARTICIPANT, UNMUTE_PARTICIPANT) and cid is not None:
            pid = find(items, PARTICIPANT_KEY)
            muted = 1 if msg_id == MUTE_PARTICIPANT else 0
            self.session.send_update_with_echo(call(cid, INCALL, item(0x400, u32(0x401, pid) + u32(0x408, muted))))
            self.session.record("sent", what="participant_muted", call=cid, participant=pid, muted=muted)
        elif msg_id == KICK and cid is not None:
            pid = find(items, PARTICIPANT_KEY)
            self.session.send_update_with_echo(item(REMOVE_PARTICIPANT, struct.pack(">II", pid, cid)))
            self.session.record("sent", what="participant_left", call=cid, participant=pid)
        elif msg_id == CONFERENCE_BUTTON and cid is not None and find(items, BUTTON_ID) == LOCK_BUTTON:
            locked = find(items, BUTTON_STATE) == 1
            self.session.send_update_with_echo(call(cid, INCALL, conference_buttons(locked)))
            self.session.record("sent", what="conference_lock", call=cid, locked=locked)
        elif msg_id == MEDIA_SHARE_SCREEN_START and cid is not None and self.session.options.dial_sharing:
            self.share(cid)
        elif msg_id == MEDIA_SHARE_SCREEN_STOP and cid is not None and self.session.options.dial_sharing:
            self.unshare(cid, True)
        elif msg_id in (ENDCALL, REJECT) and cid is not None:
            self.unshare(cid, False)
            self.end(cid)
            with self.lock:
                parent = self.parents.pop(cid, None)
                if self.consulting == cid:
                    self.consulting = None
                transferring = parent in self.transferring
                self.transferring.discard(parent)
            if transferring:
                # A cancelled transfer: the call is no longer in transfer.
                self.session.send_update_with_echo(call(parent, INCALL, u32(CALL_CONF_STATE, CONF_STATE_NONE)))
        elif msg_id == IGNORECALL and cid is not None:
            self.session.send_update_with_echo(u32(MEDIA_TONE, 0))
            self.session.record("sent", what="ringing_stopped", call=cid)

    def began(self, cid, name, number, outgoing, video, party=None):
        with self.lock:
            self.history[cid] = {"name": name, "number": number, "outgoing": outgoing, "video": video,
                                 "uid": (party or {}).get("uid"), "key": (party or {}).get("key"),
                                 "start": int(time.time()), "connected": None}

    def connected(self, cid):
        with self.lock:
            if cid in self.history:
                self.history[cid]["connected"] = time.time()

    def record_history(self, cid):
        """The ended call at the top of the recent calls, whose lists the
        client is then told to fetch again."""
        with self.lock:
            ended = self.history.pop(cid, None)
        contacts = getattr(self.session, "contacts", None)
        if ended is None or contacts is None:
            return
        recent = contacts.fixture.setdefault("recent", [])
        answered = ended["connected"] is not None
        entry = {"id": max([e["id"] for e in recent] + [699]) + 1, "name": ended["name"], "number": ended["number"],
                 "key": ended["key"] or (PHONE_EXTERNAL if ended["number"][:1] in ("+", "0") else PHONE_INTERNAL),
                 "count": 1,
                 "time": ended["start"],
                 "outcome": (OUTGOING_ANSWERED if answered else OUTGOING_UNANSWERED) if ended["outgoing"]
                 else (INCOMING_ANSWERED if answered else MISSED),
                 "duration": int(time.time() - ended["connected"]) if answered else 0,
                 "media_status": MEDIA_VIDEO if ended["video"] else MEDIA_AUDIO_ONLY}
        if ended["uid"]:
            entry["uid"] = ended["uid"]
        recent.insert(0, entry)
        contacts.invalidate(RECENT_CALLS)
        self.session.record("sent", what="call_history", call=cid, entry=entry)

    def end(self, cid):
        """Removes the call, and the media streams it came with first."""
        with self.lock:
            removals = self.media_calls.pop(cid, b"")
            video = self.videos.pop(cid, None)
            self.parties.pop(cid, None)
        self.session.send_update_with_echo(removals + item(REMOVE_CALL, struct.pack(">I", cid)))
        self.record_history(cid)
        if video is not None:
            video.close()
            self.session.record("received", what="client_video", call=cid, packets=video.received,
                                file=video.received_path)
        self.session.record("sent", what="call_removed", call=cid)

    def connect_with_media(self, spec):
        """--connected-call: an established call, the active one, with its
        party and its media streams; after its seconds the service ends it,
        unless the client hung up before."""
        seconds, media_hex = spec.split(":", 1)
        media_items = bytes.fromhex(media_hex)
        cid = self.new_call()
        kinds = media_kinds(media_items)
        with self.lock:
            self.media_calls[cid] = b"".join(stream_removals(*kind) for kind in kinds)
        # A call without video streams is a voice call, and the service says so.
        voice = b"" if any(mtype == VIDEO for mtype, _ in kinds) else u32(CALL_HAS_VIDEO, NOT_AVAILABLE)
        # The service put the call through to the user: an incoming call for its history.
        self.began(cid, CONNECTED_NAME, CONNECTED_NUMBER, False, not voice)
        self.connected(cid)
        self.session.send_update_with_echo(
            call(cid, INCALL, text(0x304, CONNECTED_NAME), text(0x305, CONNECTED_NUMBER), voice,
                 participant(1, CONNECTED_NAME, INCALL, CONNECTED_NUMBER), u64(0x309, int(time.time()))) +
            u32(PHONE_ACTIVE_CALL, cid) + media_items)
        self.session.record("sent", what="call_state", call=cid, state=INCALL, request=None)
        if self.session.closed.wait(float(seconds)):
            return
        with self.lock:
            ongoing = cid in self.media_calls
        if ongoing:
            try:
                self.end(cid)
            except OSError:
                return

    def share(self, cid):
        """The call's sharing ENABLED, with the content stream the client
        sends to a receiver of the stand-in's."""
        with self.lock:
            if self.content is not None:
                return
            self.content = receiver = ContentReceiver(self.session, cid)
        ip = bytes(int(part) for part in receiver.address.split("."))
        stream = media(0, CONTENT, SEND, item(0x504, ip), u16(0x505, receiver.port), u16(0x506, free_udp_port()),
                       u32(0x507, H264), item(0x508, codec_config([(PAYLOAD_TYPE, H264_PAYLOAD)])), item(0x509, b""),
                       u32(0x50F, 1))
        self.session.send_update_with_echo(call(cid, INCALL, u32(CALL_PC_AVAILABILITY, PC_ENABLED)) + stream)
        self.session.record("sent", what="content_stream", call=cid, port=receiver.port)

    def unshare(self, cid, asked):
        """Ends the call's content stream, if it has one; sharing is
        AVAILABLE again when the client asked."""
        with self.lock:
            receiver = self.content if self.content is not None and self.content.call == cid else None
            if receiver is not None:
                self.content = None
        if receiver is None and not asked:
            return
        items = call(cid, INCALL, u32(CALL_PC_AVAILABILITY, PC_AVAILABLE)) if asked else b""
        if receiver is not None:
            items += stream_removals(CONTENT, SEND)
            receiver.close()
        self.session.send_update_with_echo(items)
        self.session.record("sent", what="content_stopped", call=cid,
                            packets=receiver.packets if receiver is not None else 0)

    def consult(self, parent, transfer, conference):
        """A consultation call of the parent, dialling, made the active call;
        the parent marked as in transfer, or made a conference of its party
        when STARTCONF asked for one."""
        cid = self.new_call()
        with self.lock:
            self.consulting = cid
            self.parents[cid] = parent
            if transfer:
                self.transferring.add(parent)
        marks = b""
        if transfer:
            marks = u32(CALL_CONF_STATE, CONF_STATE_TRANSFER)
        elif conference:
            marks = u32(CALL_CONF_STATE, CONF_STATE_CONFERENCE) + u32(CALL_CONFERENCE_ID, conference_id(parent))
        self.session.send_update_with_echo(
            call(parent, INCALL, marks) + call(cid, DIALING, u32(CALL_PARENT_ID, parent)) + u32(PHONE_ACTIVE_CALL, cid))
        self.session.record("sent", what="consultation", call=cid, parent=parent, transfer=transfer)

    def answered_consultation(self, cid):
        """The parent of an answered consultation call, and both calls'
        parties, taken out of the consultation; None when the call is none."""
        with self.lock:
            parent = self.parents.get(cid)
            if parent is None or cid not in self.parties or parent not in self.parties:
                return None
            del self.parents[cid]
            return parent, self.parties[parent], self.parties[cid]

    def merge(self, cid):
        """The consultation's party joins the parent's conference, which is
        taken back and becomes the active call; the consultation call goes."""
        found = self.answered_consultation(cid)
        if found is None:
            return
        parent, theirs, joining = found
        everyone = theirs + joining
        self.end(cid)
        with self.lock:
            self.parties[parent] = everyone
        members = b"".join(participant(pid, name, INCALL, number, who + u32(P_CONF_STATE, CONF_STATE_CONFERENCE))
                           for pid, (name, number, who) in enumerate(everyone, 1))
        permitted = TRANSFER_AND_CONFERENCE | ADD_PARTICIPANTS
        self.session.send_update_with_echo(
            call(parent, INCALL, u32(CALL_CONF_STATE, CONF_STATE_CONFERENCE), u32(CALL_CONFERENCE_ID, conference_id(parent)),
                 u32(CALL_PERMITTED_ACTIONS, permitted), members) + u32(PHONE_ACTIVE_CALL, parent))
        self.session.record("sent", what="conference", call=parent, parties=[name for name, _, _ in everyone])

    def transfer(self, cid):
        """The parent's party is handed over to the consultation's: the
        service connects them, and both calls leave the user."""
        found = self.answered_consultation(cid)
        if found is None:
            return
        parent, theirs, to = found
        self.end(cid)
        self.end(parent)
        with self.lock:
            self.transferring.discard(parent)
        self.session.record("sent", what="transferred", call=parent, parties=[theirs[0][0], to[0][0]])


    def far_party(self, items, number):
        """Whom a dial reaches, from the service's own lists (see
        Contacts.far_party), or None."""
        contacts = getattr(self.session, "contacts", None)
        if contacts is None:
            return None
        return contacts.far_party(find(items, CONTACT_TYPE), find(items, CONTACT_ID), number,
                                  find(items, CONTACT_ENTITY_UID))

    def connect(self, cid, request, number, consultation=False, audio_only=False, party=None):
        """The service's call for the dial (bound to its request id unless
        None), through its states, without video when the client asked for
        a voice call; a consultation call may then be joined to its parent
        or take its place. A party the service knows is named as its lists
        name that person, with uid and avatar, wherever the call is dialled
        from; else the call is named by the number dialled."""
        bound = u32(CONTACT_REQUEST_ID, request) if request is not None else b""
        # Every answered call may be transferred or grow into a conference,
        # as the service permits a two-party call.
        permitted = TRANSFER_AND_CONFERENCE | (START_CONTENT_SHARING if self.session.options.dial_sharing else 0)
        joinable = u32(CALL_PERMITTED_ACTIONS, permitted)
        if self.session.options.dial_sharing:
            joinable += u32(CALL_PC_AVAILABILITY, PC_AVAILABLE)
        voice = u32(CALL_HAS_VIDEO, NOT_AVAILABLE) if audio_only else b""
        dialled_text = number
        name, number = (party["name"], party["number"] or number) if party else (number, number)
        who = party_identity(party)
        video, streams = self.video_streams(cid) if not audio_only else (None, b"")
        if not consultation:
            self.began(cid, name, number, True, not audio_only, party)
        step = self.session.options.dial_step
        ringing = participant(1, name, WAITING, number, who)
        answered = (INCALL, call(cid, INCALL, participant(1, name, INCALL, extra=who), joinable) +
                    u32(PHONE_ACTIVE_CALL, cid) + streams, step)
        if request is None:
            # Digits, or a consultation's dial: the service collects them,
            # then rings the number.
            first = call(cid, DIALING, text(0x304, name), text(0x305, number), voice)
            steps = [(DIALING, first, step), (WAITING, call(cid, WAITING, ringing), step), answered]
        else:
            # A dial names its target whole: the service answers it at once
            # with the call ringing that party, named as its lists name them.
            dialled = text(CALL_DIALLED, dialled_text) if dialled_text else b""
            first = call(cid, WAITING, bound, text(0x304, name), text(0x305, number), dialled, voice, ringing)
            steps = [(WAITING, first, 0), answered[:2] + (2 * step,)]
        def wanted():
            with self.lock:
                # A consultation hung up while it rings is not brought back.
                return not (consultation and cid not in self.parents)
        if not send_steps(self.session, steps, "call_state", wanted=wanted, call=cid, request=request):
            return
        with self.lock:
            self.parties[cid] = [(name, number, who)]
        self.connected(cid)
        if video is not None:
            video.start(self.client_receives[cid])

    def video_streams(self, cid):
        """With --dial-video: the call's CallVideo and the items of its two
        H.264 streams, their removal kept for the call's end."""
        clip = self.session.options.dial_video
        if not clip or not test_card(clip):
            return None, b""
        video = CallVideo(clip, self.session.options.address, VIDEO_FPS,
                          os.path.join(os.path.dirname(self.session.recorder.path), "call%d_client_video.264" % cid))
        client = []
        for _ in range(2):
            # Ports for the client to take; a moment free is all the service promises too.
            s = rtp_pair(self.session.options.address)
            client.append(s.getsockname()[1])
            s.close()
        (to_party, from_party), (client_sends, client_receives) = video.party_ports, client
        with self.lock:
            self.videos[cid] = video
            self.media_calls[cid] = stream_removals(VIDEO, SEND) + stream_removals(VIDEO, RECEIVE)
            self.client_receives[cid] = client_receives
        return video, video_call(self.session.options.address, to_party, client_sends, from_party, client_receives,
                                 H264, [(PAYLOAD_TYPE, H264_PAYLOAD)])


def send_steps(session, steps, what, wanted=lambda: True, **fields):
    """A call's (state, items) updates, each recorded, a dial step apart or
    after the pause a step's third element gives; False when the session
    ends first or the call is no longer wanted."""
    for state, items, *pause in steps:
        wait = pause[0] if pause else session.options.dial_step
        if wait and session.closed.wait(wait):
            return False
        if not wanted():
            return False
        try:
            session.send_update_with_echo(items)
        except OSError:
            return False
        session.record("sent", what=what, state=state, **fields)
    return True


def conference_id(cid):
    """The conference a call of the user's becomes: one per call."""
    return 5000 + cid


def party_identity(party):
    """A known party's uid and avatar, as a participant carries them; the
    initials of the name where the lists give the person no avatar."""
    if not party:
        return b""
    items = item(CALL_P_USER_UID, bytes.fromhex(party["uid"])) if party.get("uid") else b""
    # One look everywhere: the colour the lists give this identity elsewhere.
    identity = bytes.fromhex(party["uid"]) if party.get("uid") else party["name"]
    avatar = party.get("avatar") or {"initials": identities.initials_of(party["name"]),
                                     "colour": identities.colour_of(identity), "entity": PERSON}
    return items + (item(AVATAR_INITIALS, avatar["initials"].encode("utf-8")) + u32(AVATAR_COLOUR, avatar["colour"]) +
                    u32(AVATAR_ENTITY, avatar["entity"]))


def stream_removals(mtype, direction):
    """The item that removes the client's stream of the type and direction.
    A stream is named as it was set up: by its device (the phone itself, 0),
    its media type and its direction."""
    return item(REMOVE_MEDIA_STREAM, struct.pack(">III", 0, mtype, direction))


def media_kinds(items):
    """(media type, direction) of each MEDIA item at the top of the items."""
    kinds, at = [], 0
    while at + 8 <= len(items):
        key, length = struct.unpack_from(">II", items, at)
        value, at = items[at + 8:at + 8 + length], at + 8 + length
        if key != MEDIA:
            continue
        fields, inner = {}, 0
        while inner + 8 <= len(value):
            k, n = struct.unpack_from(">II", value, inner)
            if n == 4:
                fields[k] = struct.unpack_from(">I", value, inner + 8)[0]
            inner += 8 + n
        kinds.append((fields.get(0x502, 0), fields.get(0x503, 0)))
    return kinds


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ContentReceiver:
    """Counts the packets of a call's content stream that reach the
    stand-in; records the first."""

    def __init__(self, session, cid):
        self.session, self.call = session, cid
        self.address = session.options.address
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.packets = 0
        self.closed = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.closed.is_set():
            try:
                self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.packets += 1
            if self.packets == 1:
                self.session.record("received", what="content_packet", call=self.call)

    def close(self):
        self.closed.set()
        self.sock.close()
