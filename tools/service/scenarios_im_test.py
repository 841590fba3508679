"""The IM role's check of a sent attachment against the stored object:
the object is encrypted here with python3-cryptography's AES-CTR (a peer of
the role's own counter mode), and every way the message can disagree with
it is a problem. Run with Debian's python3."""
import hashlib
import json
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import identities  # noqa: E402
import im_pushes  # noqa: E402
import scenarios_contacts  # noqa: E402
import scenarios_im  # noqa: E402
import storage_server  # noqa: E402
from im_requests import tag_iv  # noqa: E402
from service import REPLY, UPDATE, body, frame  # noqa: E402

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # pragma: no cover
    Cipher = None

KEY = bytes(range(16))


def encrypt(iv, data):
    e = Cipher(algorithms.AES(KEY), modes.CTR(iv)).encryptor()
    return e.update(data) + e.finalize()


@unittest.skipIf(Cipher is None, "python3-cryptography is missing")
class AttachmentCheckTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.role = scenarios_im.ImRole({"conversations": [
            {"id": 9, "key": KEY.hex(), "nonce": 1, "storage_uri_prefix": "/store/9", "storage_host": "127.0.0.1",
             "sapi_token": None}]})
        self.role.storage = storage_server.State(self.folder.name, os.path.join(self.folder.name, "switches.json"))
        os.makedirs(os.path.join(self.folder.name, "objects"))
        self.iv = os.urandom(12) + b"\0\0\0\0"
        self.plain = os.urandom(100000)
        self.store("/store/9/attachment-5", encrypt(self.iv, self.plain))

    def tearDown(self):
        self.folder.cleanup()

    def store(self, path, body):
        with open(self.role.storage.file_of(path), "wb") as f:
            f.write(body)

    def items(self, change=None):
        name = encrypt(tag_iv(self.iv, 5238), b"report.pdf")
        items = {5235: b"attachment-5\0", 5236: hashlib.md5(self.plain).digest(), 5237: self.iv, 5238: name}
        items.update(change or {})
        return list(items.items())

    def test_cases(self):
        cases = [
            ("matching", self.items(), []),
            ("another MD5", self.items({5236: bytes(16)}), ["is not the MD5"]),
            ("another IV", self.items({5237: os.urandom(16)}), ["is not the MD5"]),
            ("no object", self.items({5235: b"attachment-6\0"}), ["no stored object at /store/9/attachment-6"]),
            ("no hash", [i for i in self.items() if i[0] != 5236], ["without its IV, hash or id"]),
            ("short IV", self.items({5237: bytes(12)}), ["without its IV, hash or id"]),
        ]
        for what, items, want in cases:
            with self.subTest(what):
                name, problems = self.role.attachment_problems(9, items)
                self.assertEqual(len(problems), len(want), problems)
                for p, w in zip(problems, want):
                    self.assertIn(w, p)
                if what == "matching":
                    self.assertEqual(name, "report.pdf")

    def test_a_flipped_byte_in_the_stored_object_is_found(self):
        body = bytearray(encrypt(self.iv, self.plain))
        body[5000] ^= 1
        self.store("/store/9/attachment-5", bytes(body))
        self.assertIn("is not the MD5", self.role.attachment_problems(9, self.items())[1][0])


class CyclePushTest(unittest.TestCase):
    """A cycle goes out in bodies the signalling can carry."""

    def cycle(self, long_text):
        messages = [{"index": i, "origin": i % 2, "text": "Message %d" % i} for i in range(1, 50)]
        messages.append({"index": 50, "origin": 1, "text": long_text})
        return {"change_sequence": 7, "members": [{"index": 0, "name": "Ada"}, {"index": 1, "name": "Bob"}],
                "messages": messages}

    def test_cases(self):
        # (long text, sends expected: 1 whole, or one per item when split)
        for what, text, sends in [("short", "B" * 100, 1), ("16 kB", "B" * 16384, 52)]:
            with self.subTest(what):
                cycle = self.cycle(text)
                out = im_pushes.cycle_messages(9, KEY, cycle)
                self.assertEqual(len(out), sends)
                self.assertTrue(all(len(s) + 12 <= im_pushes.MAX_BODY for s in out))
                self.assertEqual(b"".join(out), b"".join(im_pushes.cycle_items(9, KEY, dict(cycle, split=sends > 1))))

    def test_a_text_no_body_holds_is_refused(self):
        with self.assertRaisesRegex(ValueError, "does not fit a body of 18427"):
            im_pushes.cycle_messages(9, KEY, self.cycle("B" * 60000))


class ListedConversationTest(unittest.TestCase):
    """Each conversation the contact service lists is served: a subscription
    of it is answered with its values and it has a first cycle to push;
    joining one makes it held, as one joined from elsewhere."""

    def setUp(self):
        self.role = scenarios_im.ImRole({"conversations": [dict(scenarios_im.NEW_CONVERSATION, id=9, key=KEY.hex())]})
        self.listed = [{"id": 9, "type": 1, "title": "Nine"},
                       {"id": 880, "type": 0, "title": "Room", "description": "Topic"},
                       {"id": 881, "type": 1, "title": "Open", "joinable": True, "favourite": True}]
        self.public = [{"id": 882, "type": 1, "title": "Public", "flags": 6, "member_flags": 0, "joinable": True}]
        self.role.know_contacts({"conversations": self.listed, "public_groups": self.public,
                                 "directory": [{"uid": "0A0B0C", "first": "Bea", "last": "Example"}]})

    def test_every_listed_conversation_is_subscribed_with_a_cycle(self):
        # (id, has a cycle, cycle title or None)
        for conv, cycled, title in [(9, False, None), (880, True, "Room"), (881, True, "Open")]:
            with self.subTest(conv=conv):
                self.assertTrue(self.role.answer_for(3072, 1, conv).startswith(struct.pack(">I", 5120)))
                cycle = self.role.conversations[conv].get("cycle")
                self.assertEqual(cycle is not None, cycled)
                if cycle:
                    self.assertEqual(cycle["title"], title)
                    self.assertEqual(len(im_pushes.cycle_messages(conv, bytes(16), cycle)), 1)
        self.assertEqual(self.role.conversations[880]["cycle"]["description"], "Topic")
        self.assertFalse(self.role.conversations[880]["cycle"]["flags"] & scenarios_im.CONVERSATION_PUBLIC)
        # A favourite of the contact lists is one in its own flags too.
        favourite = {conv: bool(self.role.conversations[conv]["cycle"]["flags"] & scenarios_im.CONVERSATION_FAVOURITE)
                     for conv in (880, 881)}
        self.assertEqual(favourite, {880: False, 881: True})
        self.assertTrue(self.role.conversations[881]["cycle"]["flags"] & scenarios_im.CONVERSATION_PUBLIC)
        self.assertEqual(self.role.held, {})

    def test_favouring_and_unfavouring_change_the_flags_of_the_next_cycle(self):
        # (conversation, favourite asked, whether a cycle is due)
        for conv, favourite, due in [(881, False, True), (881, False, False), (880, True, True), (880, False, True),
                                     (9, True, False), (77, True, False)]:
            with self.subTest(conv=conv, favourite=favourite):
                before = self.role.conversations.get(conv, {}).get("cycle", {}).get("change_sequence", 0)
                cycle = self.role.set_favourite(conv, favourite)
                self.assertEqual(cycle is not None, due)
                if cycle is not None:
                    self.assertEqual(bool(cycle["flags"] & scenarios_im.CONVERSATION_FAVOURITE), favourite)
                    self.assertGreater(cycle["change_sequence"], before)
                    self.assertEqual(cycle, self.role.conversations[conv]["cycle"])
        # A joined conversation is listed with the favourite its flags hold.
        self.role.answer_for(3091, 7, 881)
        self.assertFalse(self.role.listing(881)["favourite"])
        self.role.set_favourite(881, True)
        self.assertTrue(self.role.listing(881)["favourite"])

    def test_a_listed_conversation_is_served_with_the_favourite_flag_its_list_has(self):
        text = scenarios_contacts.Text([1, 0])
        base = {"id": 5, "type": 1, "title": "T", "unread": 0, "last_activity": 0, "member_flags": 4,
                "description": ""}
        # (fixture flags, favourite from the fixture or changed since, flags served)
        for flags, favourite, served in [(2, True, 18), (2, None, 2), (18, False, 2), (18, True, 18), (6, True, 22)]:
            with self.subTest(flags=flags, favourite=favourite):
                entry = dict(base, flags=flags, favourite=favourite)
                sent = scenarios_contacts.entry_items(text, 0, scenarios_contacts.CONVERSATION, entry, 0)
                self.assertIn(struct.pack(">III", 5129, 4, served), sent)
                self.assertEqual(sent.count(struct.pack(">II", 5129, 4)), 1)

    def test_a_listed_conversation_leads_with_the_last_text_the_role_holds(self):
        self.role.conversations[9]["cycle"] = {
            "members": [{"index": 0, "name": "Ada", "flags": 12}, {"index": 1, "name": "Eve", "flags": 4}],
            "messages": [{"index": 1, "origin": 1, "text": "first"}, {"index": 2, "origin": 0, "text": "last"},
                         {"index": 3, "origin": 1, "type": 1}]}
        listed = [dict(e) for e in self.listed] + [{"id": 883, "title": "Own", "preview": {"text": "kept"}}]
        self.role.lead_with_last_texts(listed)
        # (id, the preview's text and members, or None without one)
        for conv, text, members in [(9, "last", [{"index": 0, "name": ""}]), (880, None, None),
                                    (883, "kept", None)]:
            with self.subTest(conv=conv):
                entry = next(e for e in listed if e["id"] == conv)
                self.assertEqual(entry.get("preview", {}).get("text"), text)
                if members is not None:
                    self.assertEqual(entry["preview"]["members"], members)
                    self.assertEqual(entry["preview"]["time"], 1700000002)
        # What the contact service makes of it reads back as sent.
        self.assertIn(b"last\0", scenarios_contacts.preview(listed[0]["preview"]))

    def test_a_listed_room_with_unread_messages_holds_them_from_a_member_and_leads_with_the_last(self):
        role = scenarios_im.ImRole({})
        listed = [{"id": 884, "type": 1, "title": "Busy", "unread": 2, "last_activity": 1760000000},
                  {"id": 885, "type": 1, "title": "Quiet", "unread": 0}]
        role.know_contacts({"conversations": listed, "directory": [{"uid": "0A0B0C", "first": "Bea", "last": "Example"}]})
        busy = role.conversations[884]["cycle"]
        self.assertEqual([(m["index"], m["origin"]) for m in busy["messages"]], [(1, 1), (2, 1)])
        self.assertEqual([identities.plain(m["name"]) for m in busy["members"]], [identities.OWNER_NAME, "Bea Example"])
        self.assertEqual(busy["unread"], 2)
        self.assertEqual(busy["initials"], identities.initials_of("Busy"), "a group keeps its own look")
        self.assertEqual(role.conversations[885]["cycle"]["messages"], [])
        role.lead_with_last_texts(listed)
        self.assertEqual(listed[0]["preview"]["text"], busy["messages"][-1]["text"])
        self.assertEqual(listed[0]["preview"]["members"], [{"index": 1, "name": busy["members"][1]["name"]}])
        self.assertNotIn("preview", listed[1])

    def test_a_one_to_one_conversation_has_the_other_person(self):
        # (id, the members' names)
        for conv, names in [(880, [identities.OWNER_NAME, "Bea Example"]), (881, [identities.OWNER_NAME])]:
            with self.subTest(conv=conv):
                members = self.role.conversations[conv]["cycle"]["members"]
                self.assertEqual([identities.plain(m["name"]) for m in members], names)

    def test_a_listed_conversation_joined_is_held(self):
        self.role.answer_for(3091, 7, 881)
        self.assertIn(881, self.role.held)
        self.assertIsNotNone(self.role.listing(881))
        self.assertEqual(self.role.follow_up(7)[0], 881)

    def test_a_public_group_the_user_is_not_in_is_offered_then_joined_and_listed_once(self):
        groups = 0x30A00  # the group browser's kinds: active memberships and joinable groups

        def offered(fixture):
            return [e["id"] for _, e in scenarios_contacts.page(fixture, scenarios_contacts.OMNI, "", groups)]

        fixture = {"conversations": [dict(e, member_flags=13) for e in self.listed], "public_groups": self.public}
        # The one-to-one conversation is not a group.
        self.assertEqual(offered(fixture), [882, 9, 881])
        self.assertNotIn(882, self.role.conversations)
        self.role.answer_for(3091, 8, 882)
        cycle = self.role.conversations[882]["cycle"]
        self.assertEqual(cycle["title"], "Public")
        self.assertTrue(cycle["flags"] & scenarios_im.CONVERSATION_PUBLIC)
        listing = self.role.listing(882)
        self.assertTrue(listing["member_flags"] & scenarios_contacts.MEMBER_ACTIVE)
        fixture["conversations"].insert(0, listing)
        self.assertEqual(offered(fixture), [882, 9, 881])


class GroupMessagesTest(unittest.TestCase):
    """A group made opens with its making, one joined with the joining, as
    the service tells its members."""

    def setUp(self):
        self.role = scenarios_im.ImRole({})
        self.role.know_contacts({"public_groups": [{"id": 882, "type": 1, "title": "Public", "flags": 6}],
                                 "directory": [{"uid": "0A0B0C", "first": "Bea", "last": "Example"}]})

    def test_cases(self):
        made = self.role.next_conversation
        self.role.answer_for(3074, 1, 0)
        cycle = self.role.held[made]["cycle"]
        cycle["title"] = "Autumn"
        cycle["members"].append(scenarios_im.person_member(1, "0a0b0c", "Bea", scenarios_im.MEMBER_ACTIVE))
        # A second commit makes nothing new.
        for _ in range(2):
            self.role.change(3082, made, ())
        self.role.answer_for(3091, 2, 882)
        # (conversation, message type, subject, title, members active at commit)
        for conv, kind, title, at_commit in [(made, 9, "Autumn", [0, 1]), (882, 3, None, [])]:
            with self.subTest(conv=conv):
                cycle = self.role.held[conv]["cycle"]
                self.assertEqual([m["message_type"] for m in cycle["messages"]], [kind])
                m = cycle["messages"][0]
                self.assertEqual((m["index"], m["origin"], m["interstice"]["subject"]), (1, 0, 0))
                self.assertEqual(m["interstice"].get("title"), title)
                self.assertEqual([x["index"] for x in cycle["members"]
                                  if x["flags"] & scenarios_im.MEMBER_ACTIVE_AT_COMMIT], at_commit)
                # Two members: the one who made it or the one who joined,
                # and someone of the directory.
                self.assertEqual([x["name"] for x in cycle["members"]], [identities.OWNER_MEMBER_NAME, "Bea"
                                  if conv == made else identities.member_name("Bea", "Example")])
                wire = im_pushes.message_item(KEY, m)
                self.assertIn(struct.pack(">IIII", 5172, 4, kind, 5178), wire)
                if title:
                    sealed = encrypt(im_pushes.index_iv(1), title.encode())
                    self.assertIn(struct.pack(">II", 5138, len(sealed)) + sealed, wire)


class LookTest(unittest.TestCase):
    """Every person and conversation shows initials on a colour of its own
    identity, and white initials stay readable on each colour."""

    def test_white_initials_are_readable_on_every_colour(self):
        for colour in identities.PALETTE + (identities.OWNER_COLOUR,):
            with self.subTest(colour="%06x" % colour):
                self.assertGreaterEqual(identities.contrast_with_white(colour), 3.0)

    def test_initials_and_colours_follow_the_identity(self):
        # (name, initials)
        for name, initials in [("Ada \bExample\b", "AE"), ("Room 0 \u2014 caf\u00e9", "RC"), ("Chlo\u00e9", "C"),
                               ("  ", "")]:
            with self.subTest(name=name):
                self.assertEqual(identities.initials_of(name), initials)
        uids = [identities.directory_uid(i) for i in range(40)]
        self.assertEqual(len({identities.colour_of(u) for u in uids}), len(identities.PALETTE))
        self.assertEqual([identities.colour_of(u) for u in uids], [identities.colour_of(u) for u in list(uids)])


class FakeSession:
    """What the IM role's session sends and records, without a socket."""

    def __init__(self):
        self.sent, self.events = [], []
        self.version = (0, 15)

    def send(self, data):
        self.sent.append(data)

    def record(self, event, **values):
        self.events.append(dict(values, event=event))

    def violation(self, name, detail):
        self.events.append({"event": "violation", "name": name, "detail": detail})


class AcknowledgementTest(unittest.TestCase):
    """Answers wait for the acknowledgement the client sends, and only those
    are replayed on the next connection; withheld requests are answered now
    or on the next connection."""

    def test_only_answers_the_client_acknowledges_are_held(self):
        # (action, status, held)
        for action, status, held in [(scenarios_im.SUBSCRIBE, 0, False), (scenarios_im.SUBSCRIBE, 1, True),
                                     (3081, 0, True), (3081, 2, True)]:
            with self.subTest(action=action, status=status):
                role = scenarios_im.ImRole({})
                role.keep_for_acknowledgement(action, 4, status, b"answer")
                self.assertEqual(4 in role.unacknowledged, held)

    def test_withheld_requests_are_answered_now_once_or_on_the_next_connection(self):
        for order, sent_now in [({"answer_withheld": True}, 1), ({"release_withheld": True}, 0)]:
            with self.subTest(order=order):
                role = scenarios_im.ImRole({"first_cloud_index": 2})
                role.withhold_request(3081, 131, 9)
                session = FakeSession()
                im = scenarios_im.ImSession(session, role)
                im.command(json.dumps(order))
                answer = scenarios_im.response(131, 0, None, scenarios_im.u32(5169, 2))
                self.assertEqual(session.sent, [frame(body(REPLY, UPDATE, answer, session.version))] * sent_now)
                self.assertEqual(role.withheld, [])
                self.assertEqual(role.unacknowledged, {131: answer})
                answered = [e for e in session.events if e["event"] == "im_answered"]
                self.assertEqual(len(answered), sent_now)
                self.assertEqual(role.acknowledge(131), "answer")
                self.assertIsNone(role.acknowledge(131))


class EchoTest(unittest.TestCase):
    """A text sent in a one-to-one conversation is taken under the next
    cloud index, leads the conversation's listing, and comes back from the
    other person."""

    def test_a_sent_text_is_listed_and_echoed(self):
        role = scenarios_im.ImRole({"first_cloud_index": 100, "first_new_conversation": 5000})
        ben = identities.directory_uid(1)
        role.know_contacts({"directory": [{"id": 1, "first": "Ben", "last": "Kowalski", "uid": ben}]})
        uid_item = struct.pack(">II", 5159, 15) + bytes.fromhex(ben)
        role.answer_for(3084, 1, None, [(5152, uid_item)])
        # Asked again, the service answers the duologue it has.
        again = role.answer_for(3084, 3, None, [(5152, uid_item)])
        self.assertEqual(again, scenarios_im.item(5120, scenarios_im.u64(5121, 5000)))
        self.assertEqual(role.follow_up(3)[0], 5000)
        listed = role.listing(5000)
        self.assertEqual((listed["title"], listed["avatar"]["initials"], listed["type"]), ("Ben Kowalski", "BK", 0))
        self.assertEqual(listed["avatar"]["colour"], identities.colour_of(bytes.fromhex(ben)))
        self.assertEqual(role.answer_for(3081, 2, 5000, (), "Lunch?"), struct.pack(">III", 5169, 4, 1))
        self.assertEqual(role.listing(5000)["preview"]["text"], "Lunch?")
        self.assertEqual(role.listing(5000)["preview"]["members"], [{"index": 0, "name": ""}])
        self.assertEqual(role.partner(5000), 1)
        echo = role.post(5000, role.partner(5000), "Lunch?", 1760000100)
        self.assertEqual((echo["index"], echo["origin"]), (2, 1))
        listed = role.listing(5000)
        self.assertEqual((listed["preview"]["origin"], listed["last_activity"]), (1, 1760000100))
        self.assertEqual(listed["preview"]["members"], [{"index": 1, "name": "Ben \bKowalski\b"}])
        members = role.conversations[5000]["cycle"]["members"]
        self.assertEqual([m["name"] for m in members], [identities.OWNER_MEMBER_NAME, "Ben \bKowalski\b"])

    def test_a_duologue_asked_for_hidden_is_listed_once_written_in_or_asked_for_shown(self):
        ben = identities.directory_uid(1)
        uid_item = (5152, struct.pack(">II", 5159, 15) + bytes.fromhex(ben))
        hidden = (5222, struct.pack(">I", 0))
        shown = (5222, struct.pack(">I", 1))
        # (how it is asked for first, then what happens, listed before, listed after)
        for first, then, before, after in [
                ([uid_item], None, True, True),
                ([uid_item, shown], None, True, True),
                ([uid_item, hidden], "text", False, True),
                ([uid_item, hidden], "echo", False, True),
                ([uid_item, hidden], "asked hidden", False, False),
                ([uid_item, hidden], "asked shown", False, True)]:
            with self.subTest(first=first, then=then):
                role = scenarios_im.ImRole({"first_cloud_index": 100, "first_new_conversation": 5000})
                role.know_contacts({"directory": [{"id": 1, "first": "Ben", "last": "Kowalski", "uid": ben}]})
                role.answer_for(3084, 1, None, first)
                self.assertEqual(role.listing(5000) is not None, before)
                flags = role.held[5000]["cycle"]["flags"]
                self.assertEqual(bool(flags & scenarios_im.CONVERSATION_HIDDEN), not before)
                if then == "text":
                    role.answer_for(3081, 2, 5000, (), "Lunch?")
                elif then == "echo":
                    role.post(5000, role.partner(5000), "Lunch?", 1760000100)
                elif then == "asked hidden":
                    role.answer_for(3084, 3, None, [uid_item, hidden])
                elif then == "asked shown":
                    role.answer_for(3084, 3, None, [uid_item, shown])
                self.assertEqual(role.listing(5000) is not None, after)
                self.assertEqual(len(role.held), 1, "one duologue for two people")

    def test_an_upload_beside_the_texts_gets_its_storage_credentials(self):
        role = scenarios_im.ImRole({"first_cloud_index": 100})
        answer = role.answer_for(3098, 7, 9)
        self.assertIn(b"attachment-7", answer)
        self.assertIn(b"stand-in-token", answer)


class EveryKindTest(unittest.TestCase):
    """Every kind of request a client sends into a one-to-one conversation,
    a group it reads and a public group it has just joined is answered,
    echoed where it is a message, and every cycle after it still goes out;
    a read index sent is kept and comes back with the next cycles."""

    def setUp(self):
        self.role = scenarios_im.ImRole({})
        self.role.know_contacts({
            "conversations": [{"id": 880, "type": 0, "title": "Bea"}, {"id": 881, "type": 1, "title": "Room", "unread": 3}],
            "public_groups": [{"id": 882, "type": 1, "title": "Book club", "flags": 6, "joinable": True}],
            "directory": [{"uid": "0A0B0C", "first": "Bea", "last": "Example"},
                          {"uid": "0D0E0F", "first": "Cai", "last": "Example"}]})
        self.role.echo_delay = 0
        self.session = FakeSession()
        self.session.closed = __import__("threading").Event()
        self.im = scenarios_im.ImSession(self.session, self.role)
        self.request_id, self.counter = 0, 0

    def send(self, action, conv, *items, about=b"", request_id=None):
        """One request as the client puts it on the wire (about: more of its
        5120); its request id."""
        self.request_id += 1
        request_id = self.request_id if request_id is None else request_id
        top = list(items) + [(5216, struct.pack(">I", request_id))]
        if conv is not None:
            top.insert(0, (5120, scenarios_im.u64(5121, conv) + about))
        data = b"".join(scenarios_im.item(k, v) for k, v in top)
        payload = b"\0\0\0\0" + struct.pack(">II", 0, action) + data
        from evsip_requests import items_of
        self.im.on_message(payload, items_of(data))
        return request_id

    def acknowledge(self, request_id):
        self.send(scenarios_im.ACK, None, request_id=request_id)

    def message(self, conv, text=None, file_name=None):
        """5168 of a text, or of an attachment with an optional caption."""
        import aes128
        c = self.role.conversations[conv]
        key = bytes.fromhex(c["key"])
        self.counter += 1
        iv = struct.pack(">QI", c["nonce"], self.counter) + b"\0\0\0\0"
        payload = b"" if text is None else scenarios_im.item(5179, aes128.ctr32(key, iv, text.encode("utf-8")))
        if file_name is not None:
            file_iv = os.urandom(12) + b"\0\0\0\0"
            attrs = scenarios_im.u32(5249, 64) + scenarios_im.u32(5250, 48)
            payload += scenarios_im.item(5232, scenarios_im.item(5238, aes128.ctr32(key, tag_iv(file_iv, 5238), file_name.encode()))
                                         + scenarios_im.text(5235, "attachment-%d" % self.counter)
                                         + struct.pack(">IIQ", 5234, 8, 1234) + scenarios_im.text(5240, "application/pdf")
                                         + scenarios_im.item(5236, b"\x11" * 16) + scenarios_im.item(5237, file_iv)
                                         + scenarios_im.item(5248, aes128.ctr32(key, tag_iv(file_iv, 5248), attrs)))
        message_type = 0 if file_name is None else 14
        return (5168, scenarios_im.u32(5172, message_type) + scenarios_im.u32(5173, self.counter) +
                scenarios_im.item(5178, payload))

    def events(self, name):
        return [e for e in self.session.events if e["event"] == name]

    def test_every_kind_into_every_conversation_is_answered_and_echoed(self):
        real_timer = scenarios_im.threading.Timer

        class AtOnce:
            def __init__(self, _delay, f, args):
                self.f, self.args, self.daemon = f, args, True

            def start(self):
                self.f(*self.args)

        scenarios_im.threading.Timer = AtOnce
        self.addCleanup(setattr, scenarios_im.threading, "Timer", real_timer)
        joined = self.send(3091, 882)
        self.acknowledge(joined)
        made = self.send(3074, None)
        group = self.role.follow_ups[made]
        self.acknowledge(made)
        bea = (5152, struct.pack(">II", 5159, 15) + bytes.fromhex("0A0B0C".ljust(30, "0")))
        for conv in (880, 881, 882, group):
            kinds = [("text", 3081, [self.message(conv, "Hi book club")]),
                     ("attachment", 3081, [self.message(conv, file_name="notes.pdf")]),
                     ("attachment with a caption", 3081, [self.message(conv, "see", "plan.pdf")]),
                     ("receipts", 3080, [(5152, scenarios_im.u32(5156, 2) + scenarios_im.u32(5157, 2))]),
                     ("title", 3078, []),
                     ("member added", 3083, [bea]), ("member removed", 3077, [(5152, scenarios_im.u32(5153, 1))]),
                     ("public", 3092, []), ("private", 3093, []), ("commit", 3082, []), ("meet now", 3094, []),
                     ("upload", 3098, [(5232, struct.pack(">IIQ", 5234, 8, 10))]), ("mute", 3089, []),
                     ("leave", 3088, [])]
            for what, action, items in kinds:
                with self.subTest(conv=conv, kind=what):
                    echoed = len(self.events("im_echoed"))
                    # Someone answers where anyone but the user is there to.
                    answers = self.role.partner(conv) is not None
                    sent = self.send(action, conv, *items, about=scenarios_im.text(5123, "New") if action == 3078 else b"")
                    self.assertIn(sent, [e["request_id"] for e in self.events("im_answered")])
                    if what in ("text", "attachment with a caption"):
                        self.assertEqual(len(self.events("im_echoed")), echoed + answers)
                    # Whatever it holds now still goes out.
                    im_pushes.cycle_messages(conv, bytes.fromhex(self.role.conversations[conv]["key"]),
                                             self.role.conversations[conv]["cycle"])
        self.assertEqual(self.events("violation"), [])
        self.assertEqual(self.events("im_push_refused"), [])

    def test_an_attachment_leads_the_listing_with_its_file(self):
        joined = self.send(3091, 882)
        self.acknowledge(joined)
        self.send(3081, 882, self.message(882, file_name="notes.pdf"))
        preview = self.role.listing(882)["preview"]
        self.assertEqual((preview["text"], preview["attachment"]["name"], preview["attachment"]["mime"]),
                         ("", "notes.pdf", "application/pdf"))
        sent = self.role.conversations[882]["cycle"]["messages"][-1]
        self.assertEqual((sent["attachment"]["name"], sent["attachment"]["width"], "text" in sent), ("notes.pdf", 64, False))
        wire = scenarios_contacts.preview(preview)
        self.assertIn(b"notes.pdf\0", wire)
        self.assertIn(struct.pack(">III", 5172, 4, 14), wire)

    def test_a_read_index_is_kept_and_comes_back_in_later_cycles(self):
        cycle = self.role.conversations[881]["cycle"]
        self.assertEqual(scenarios_im.unread_of(cycle), 3)
        read = (5152, scenarios_im.u32(5156, 3) + scenarios_im.u32(5157, 3))
        self.send(3080, 881, read)
        me = next(m for m in cycle["members"] if m["flags"] & scenarios_im.MEMBER_SELF)
        self.assertEqual((me["read"], scenarios_im.unread_of(cycle)), (3, 0))
        pushed = b"".join(im_pushes.cycle_items(881, bytes.fromhex(self.role.conversations[881]["key"]), cycle))
        self.assertIn(struct.pack(">III", 5157, 4, 3), pushed)
        # An older index sent again does not move it back; a newer message is unread.
        self.send(3080, 881, (5152, scenarios_im.u32(5156, 1) + scenarios_im.u32(5157, 1)))
        self.assertEqual(me["read"], 3)
        self.role.post(881, 1, "later", 1760000000)
        self.assertEqual(scenarios_im.unread_of(cycle), 1)


if __name__ == "__main__":
    unittest.main()
