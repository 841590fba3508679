"""Contact lists the stand-in service serves over EVSIP from a fixture file.

Written from the wire format alone. Answers GET_CONTACT_LIST (2048) and
GET_CONTACT_DETAIL (2049) with CONTACT_REQUEST_ID (2560), a list summary
CONTACT_LIST_INFO (2944: type 2945, total 2947, view sequence 2948, ribbon
2946), the entries in their containers (omni results in the container of
their own type, with a match mask 2850) and CONTACT_LIST_END (2950). Pushes
the favourites unasked after the greeting. Commands appended to a control
file, one JSON object a line, send REMOVE_CONTACT (1796), CONTACT_VIEW_-
INVALIDATE (2570), pushed favourites or a NOTIFICATION (5632,
notification_items.py) on demand. With "version": [0, 6] in
the fixture the bodies carry that version and strings as UTF-32. A
favourite names its id before anything else: a client finds favourites by
id alone. The fixture's own data fits a client (at most 14 favourites);
"scenario": "oversized_favourites" serves 40.

An omni list asked for dial strings (type filter bit 15) ends with one
dial string (2854) when the search text, without blanks, "-", "(" and
")", is a "+" or digits followed by digits: its number under PHONE_-
EXTERNAL with the entity DIALHINT_PSTN for a text that begins with "+"
or "0", else under PHONE_INTERNAL with DIALHINT_OTHER. A directory or
personal entry with "duologue" carries that conversation id (2853).
"slow_replies": [n, seconds] in the fixture, or the command
{"slow_replies": [n, seconds]}, holds back the next n list answers that
long each, while later ones go out at once.

The search rule is the fixture's "search_rule"; `page()` computes a list as
the service serves it, for tests to compute expected pages from.

An omni list serves a listed conversation when its type filter has a
bit of the conversation's kind: 8 one-to-one, 9 a group the user is an
active member of, 10 one the user is an inactive member of, 11 a group
anyone may join. The fixture's "public_groups" are groups anyone may
join that the signed-in user is not in: only an omni list asked for
joinable groups (bit 11) serves them, before the conversations the user
is in, and one the user has joined (now among those) only once.

Conversation lists (type 7) filter by the request's mask: 0x10000 keeps the
favourites (a fixture conversation's "favourite", which also sets FAVOURITE
(16) in its flags 5129), 0x20000 the others, and
the favourites come by title. A conversation's "preview" ({"origin",
"time", "text", "members": [{"index", "name"}], and for a file "attachment":
{"name", "mime", "size"}) is served as 5167 with a message of plain text
(5180), or an attachment (its caption 5180 and 5232 in plain), and its member list (without one, the last
text the IM role holds of the conversation); its "typing" (a member's
name) as 5139 with the count 5141. People, recent calls of people and conversations carry avatar items
(2855 initials, 2856 colour, 2863 entity type) as identities.py makes
them, unless the fixture gives an entry its own "avatar"; a person's name
is served first name first, with the part the list is sorted by in bold.
ADD_AS_FAVOURITE and REMOVE_FAVOURITE of
a listed conversation move it between the favourite and other lists, which
are then invalidated. A recent call's "uid"
is served as the user's uid (2852). The detail of a conversation member
(contact type 20, named by conversation id and member index) is the
directory's entry of the member's uid in the IM role's conversation; the
signed-in user's own uid gets the owner's entry.

Every list a client asks for (its type and mask) has a view sequence of its
own: the fixture's "sequences" give the first list of a type its number
(1 without one) unless another list holds it, later lists and later
contents take numbers no other list had. The command
{"invalidate": type} sends CONTACT_VIEW_INVALIDATE for each list of that
type (the type's number when none was asked for yet); a request naming a
view sequence it answered before gets a delta: the list information with
the current sequence and only the entries of its range that differ from
what that sequence served, in place or in content. {"move": [type, from,
to]} moves an entry of the fixture's list of that type. {"change":
{"id": conversation, field: value...}} sets fields of a listed
conversation (its "typing", "unread", "preview"...; null removes one) and
invalidates the conversation lists, as the service does when a member
starts or stops typing.
"""

import json
import struct
import threading
import time

import identities
import notification_items
from identities import OWNER_UID
from service import MAX_BODY, REPLY, UPDATE, body, frame, item, u32

GLOBAL, PERSONAL, RECENT, FAVOURITE, OMNI, RECENT_EMAIL, CONVERSATION, DIALSTRING, IM_MEMBER = 1, 2, 3, 4, 5, 6, 7, 15, 20
CONTAINER = {GLOBAL: 2816, PERSONAL: 2817, RECENT: 2818, FAVOURITE: 2819, CONVERSATION: 2815, DIALSTRING: 2854,
             IM_MEMBER: 2814}
PHONE_INTERNAL, PHONE_EXTERNAL = 2837, 2838
DIALHINT_PSTN, DIALHINT_OTHER = 7, 8
SOURCES = {GLOBAL: "directory", PERSONAL: "personal", RECENT: "recent", FAVOURITE: "favourites",
           CONVERSATION: "conversations"}
FAVOURITED, NOT_FAVOURITED = 0x10000, 0x20000
CONVERSATION_FAVOURITE = 16
MEMBER_ACTIVE = 1 << 2
SORT_FIRST_LAST = 1
MATCH_NAME = 1


def load(path):
    """The fixture; its "scenario" names an entry of its "scenarios" whose
    keys replace the fixture's own (so that data a client cannot hold, such
    as more favourites than its slots, is only served when asked for)."""
    with open(path, encoding="utf-8") as f:
        fixture = json.load(f)
    name = fixture.get("scenario")
    if name:
        fixture.update(fixture["scenarios"][name])
    # A personal contact or a recent call of a user of the directory (the
    # same name) is known by that user's uid, as the service matches them.
    users = {}
    for e in fixture.get("directory", []):
        if "uid" in e and "first" in e:
            users.setdefault("%s %s" % (e["first"], e["last"]), e["uid"])
    for e in fixture.get("personal", []) + fixture.get("recent", []):
        name = e["name"] if "name" in e else "%s %s" % (e.get("first"), e.get("last"))
        if "uid" not in e and name in users:
            e["uid"] = users[name]
    return fixture


def name_of(entry):
    if "title" in entry:
        return entry["title"]
    if "first" in entry:
        return "%s %s" % (entry["first"], entry["last"])
    return entry["name"]


def matches(entry, search):
    return not search or search.casefold() in name_of(entry).casefold()


def dial_string(search):
    """The dial string a search text stands for, or None."""
    text = "".join(c for c in (search or "") if c not in " -()")
    digits = text[1:] if text.startswith("+") else text
    if not digits or not digits.isdigit():
        return None
    return text


def conversation_kinds(entry):
    """The type filter bits a listed conversation answers to: a one-to-one
    conversation (8), a group the user is an active (9) or an inactive (10)
    member of, and a group anyone may join (11)."""
    if entry.get("type", 1) == 0:
        return 1 << 8
    # Listed without flags: the user is in it, as in every listed group.
    active = entry.get("member_flags", MEMBER_ACTIVE) & MEMBER_ACTIVE
    return (1 << 9 if active else 1 << 10) | (1 << 11 if entry.get("joinable") else 0)


def omni_entries(fixture, search, type_filter):
    """(contact type, entry) of an omni list, in the fixture's order."""
    out = []
    if type_filter & (1 << PERSONAL):
        out += [(PERSONAL, e) for e in fixture["personal"] if matches(e, search)]
    if type_filter & ((1 << 12) | (1 << 13) | (1 << 14)):
        out += [(GLOBAL, e) for e in fixture["directory"] if matches(e, search)]
    if type_filter & (1 << 11):
        listed = {e["id"] for e in fixture["conversations"]}
        out += [(CONVERSATION, e) for e in fixture.get("public_groups", [])
                if e["id"] not in listed and matches(e, search)]
    out += [(CONVERSATION, e) for e in fixture["conversations"]
            if matches(e, search) and type_filter & conversation_kinds(e)]
    dialled = dial_string(search) if type_filter & (1 << DIALSTRING) else None
    if dialled:
        out.append((DIALSTRING, {"id": 0, "number": dialled}))
    return out


def page(fixture, list_type, search="", type_filter=0):
    """The whole list as (contact type, entry) pairs."""
    if list_type == OMNI:
        return omni_entries(fixture, search, type_filter)
    source = SOURCES.get(list_type)
    if source is None:
        return []
    entries = [e for e in fixture[source] if matches(e, search)]
    if list_type == CONVERSATION and type_filter & FAVOURITED:
        entries = sorted((e for e in entries if e.get("favourite")), key=lambda e: e["title"].casefold())
    elif list_type == CONVERSATION and type_filter & NOT_FAVOURITED:
        entries = [e for e in entries if not e.get("favourite")]
    return [(list_type, e) for e in entries]


class Text:
    """Strings in the form the version selects; bold runs between \\b marks."""

    def __init__(self, version):
        self.utf8 = version[0] != 0 or version[1] > 6

    def __call__(self, key, text):
        if self.utf8:
            return item(key, text.encode("utf-8") + b"\0")
        out, bold = b"", False
        for ch in text:
            if ch == "\b":
                bold = not bold
                continue
            out += struct.pack(">I", ord(ch) | (0x80000000 if bold else 0))
        return item(key, out + b"\0\0\0\0")


def person(text, index, entry, sort, contact_type, match):
    first, last = entry["first"], entry["last"]
    # The name as people write it, the part the list is sorted by in bold.
    shown = "\b%s\b %s" % (first, last) if sort == SORT_FIRST_LAST else "%s \b%s\b" % (first, last)
    items = u32(2821, index) + u32(2824, entry["id"]) + text(2825, shown)
    for number in entry["numbers"]:
        items += item(number["key"], text(2842, number["number"]) + text(2843, number["label"]))
    if "email" in entry:
        items += item(2827, (entry["email"].encode("utf-8") if text.utf8 else
                             b"".join(struct.pack(">I", ord(c)) for c in entry["email"])))
    if "presence" in entry:
        items += u32(2833, entry["presence"])
    if "uid" in entry:
        items += item(2852, bytes.fromhex(entry["uid"]))
    if "duologue" in entry:
        items += struct.pack(">IIQ", 2853, 8, entry["duologue"])
    items += avatar_items(person_avatar(entry))
    if match is not None:
        items += u32(2850, match)
    return item(CONTAINER[contact_type], items)


def person_avatar(entry):
    """A fixture's own avatar, or the one the service gives a person: their
    initials on the colour of their uid (of their name without one)."""
    if "avatar" in entry:
        return entry["avatar"]
    name = "%s %s" % (entry["first"], entry["last"])
    return {"initials": identities.initials_of(name), "colour": identities.colour_of(bytes.fromhex(entry["uid"]))
            if "uid" in entry else identities.colour_of(name), "entity": identities.USER}


def conversation_avatar(entry):
    """A listed conversation's avatar: a group's initials of its title on
    the colour of its id."""
    if "avatar" in entry:
        return entry["avatar"]
    entity = identities.USER if entry["type"] == 0 else identities.IM_GROUP
    return {"initials": identities.initials_of(entry["title"]), "colour": identities.colour_of(str(entry["id"])),
            "entity": entity}


def avatar_items(avatar):
    return (item(2855, avatar["initials"].encode("utf-8")) + u32(2856, avatar["colour"]) +
            u32(2863, avatar["entity"]))


def entry_items(text, index, contact_type, entry, sort, match=None):
    if contact_type in (GLOBAL, PERSONAL, IM_MEMBER):
        return person(text, index, entry, sort, contact_type, match)
    if contact_type == RECENT:
        items = (u32(2821, index) + u32(2824, entry["id"]) + text(2825, entry["name"]) +
                 item(entry["key"], text(2842, entry["number"])) + u32(2845, entry["count"]) +
                 u32(2834, entry["time"]) + u32(2831, entry["outcome"]) + u32(2832, entry["duration"]) +
                 u32(2859, entry["media_status"]))
        if "uid" in entry:
            items += item(2852, bytes.fromhex(entry["uid"]))
            items += avatar_items({"initials": identities.initials_of(entry["name"]), "entity": identities.USER,
                                   "colour": identities.colour_of(bytes.fromhex(entry["uid"]))})
        else:
            items += avatar_items({"initials": "", "entity": identities.PSTN,
                                   "colour": identities.colour_of(entry["number"])})
    elif contact_type == DIALSTRING:
        number = entry["number"]
        pstn = number[:1] in ("+", "0")
        items = (u32(2821, index) + item(PHONE_EXTERNAL if pstn else PHONE_INTERNAL,
                                          text(2842, number) + text(2843, "") + text(2857, number)) +
                 u32(2856, 0x7f8c8d) + u32(2863, DIALHINT_PSTN if pstn else DIALHINT_OTHER))
    elif contact_type == FAVOURITE:
        # A favourite names its id first: the phone finds favourites by id only.
        items = (u32(2824, entry["id"]) + u32(2821, index) + text(2825, entry["name"]) +
                 u32(2833, entry["presence"]) + item(entry["key"], text(2842, entry["number"])))
    else:
        items = (u32(2821, index) + u32(2824, index + 1) + struct.pack(">II", 5121, 8) +
                 struct.pack(">Q", entry["id"]) + u32(5122, entry["type"]) + text(5123, entry["title"]) +
                 u32(5126, entry["unread"]) + struct.pack(">IIQ", 5127, 8, entry["last_activity"]) +
                 u32(5129, listed_flags(entry)) + u32(5158, entry["member_flags"]) +
                 item(5137, struct.pack(">I", len(entry["description"].encode("utf-8"))) +
                      entry["description"].encode("utf-8")))
        if "preview" in entry:
            items += preview(entry["preview"])
        items += typing(entry) + avatar_items(conversation_avatar(entry))
    if match is not None and contact_type not in (GLOBAL, PERSONAL, IM_MEMBER):
        items += u32(2850, match)
    return item(CONTAINER[contact_type], items)


def listed_flags(entry):
    """A conversation's flags carry FAVOURITE exactly when it is in the
    favourites, as fixed by the fixture or changed since."""
    flags = entry["flags"] & ~CONVERSATION_FAVOURITE
    return flags | (CONVERSATION_FAVOURITE if entry.get("favourite") else 0)


def typing(entry):
    """5139 and 5141: who types in a conversation ("typing": a name), or nothing."""
    if not entry.get("typing"):
        return b""
    return item(5139, entry["typing"].encode("utf-8")) + u32(5141, 1)


def preview(p):
    """5167: the last message in plain text (5180) and the members it names."""
    payload = item(5180, p.get("text", "").encode("utf-8") + b"\0")
    a = p.get("attachment")
    if a is not None:
        # An attachment's caption (5180) and its file in plain: size, name and kind.
        payload += item(5232, struct.pack(">IIQ", 5234, 8, a.get("size", 0)) +
                        item(5239, a.get("name", "").encode("utf-8") + b"\0") +
                        item(5240, a.get("mime", "").encode("utf-8") + b"\0"))
    message = (u32(5169, p.get("index", 1)) + u32(5170, p.get("origin", 0)) +
               struct.pack(">IIQ", 5171, 8, p.get("time", 1760000000)) + u32(5172, 14 if a is not None else 0) +
               item(5178, payload))
    members = b"".join(item(5152, u32(5153, m["index"]) + item(5155, m["name"].encode("utf-8") + b"\0"))
                       for m in p.get("members", []))
    return item(5167, item(5168, message) + item(5200, u32(5201, len(p.get("members", []))) + members))


def values(request):
    out = {}
    for entry in request.get("items", []):
        out[entry["key"]] = entry.get("value")
    return out


class Contacts:
    """One session's contact service."""

    def __init__(self, session, fixture):
        self.session, self.fixture = session, fixture
        self.version = tuple(fixture.get("version", (0, 15)))
        self.text = Text(self.version)
        self.sequences = {int(k): v for k, v in fixture.get("sequences", {}).items()}
        self.lists = {}  # (type, mask) -> its current view sequence
        self.served = {}  # view sequence -> the entry ids it served, in order
        self.next_sequence = max(list(self.sequences.values()) + [0]) + 100
        slow = fixture.get("slow_replies", [0, 0])
        self.slow_left, self.slow_seconds = slow[0], slow[1]
        self.slow_lock = threading.Lock()

    def sequence_of(self, list_type, type_filter):
        """The list's current view sequence, given on its first request. A
        view sequence names one list: the client files invalidations by it,
        so a sequence another list holds is never given again."""
        key = (list_type, type_filter)
        if key not in self.lists:
            wanted = self.sequences.get(list_type, 1)
            if any(t == list_type for t, _ in self.lists) or wanted in self.lists.values():
                self.lists[key] = self.fresh_sequence()
            else:
                self.lists[key] = wanted
        return self.lists[key]

    def fresh_sequence(self):
        self.next_sequence += 1
        return self.next_sequence - 1

    def send(self, items_list):
        """Items in as few bodies as the frame allows; the request id leads each."""
        lead, rest = items_list[0], items_list[1:]
        bodies, current = [], lead
        for it in rest:
            if len(current) + len(it) + 12 > MAX_BODY:
                bodies.append(current)
                current = lead
            current += it
        bodies.append(current)
        for b in bodies:
            self.session.send(frame(body(REPLY, UPDATE, b, self.version)))

    def withheld(self, search):
        word = self.fixture.get("withhold_search")
        return bool(word and search and word in search)

    def list_request(self, request):
        v = values(request)
        list_type, request_id = v.get(2562, 0), v.get(2560, 0)
        first, count = v.get(2563, 0), v.get(2564, 0)
        search = (v.get(2565) or "").replace("<b>", "").replace("</b>", "")
        type_filter, sort = v.get(2567, 0), v.get(2561, 2)
        if self.withheld(search):
            self.session.record("withheld", request_id=request_id)
            return
        entries = page(self.fixture, list_type, search, type_filter)
        sequence = self.sequence_of(list_type, type_filter)
        # An entry is what the client was told of it, not only its id.
        shown = [json.dumps(e, sort_keys=True) for _, e in entries]
        base = v.get(2948)
        indexes = range(first, min(first + count, len(entries)))
        if base is not None and base in self.served:
            old = self.served[base]
            indexes = [i for i in indexes if i >= len(old) or old[i] != shown[i]]
        self.served[sequence] = shown
        info = u32(2945, list_type) + u32(2947, len(entries)) + u32(2948, sequence)
        if list_type in (GLOBAL, PERSONAL):
            info += item(2946, b"".join(struct.pack(">I", min(i * 10, len(entries))) for i in range(27)))
        items = [u32(2560, request_id), item(2944, info)]
        for index in indexes:
            contact_type, entry = entries[index]
            match = MATCH_NAME if list_type == OMNI else None
            items.append(entry_items(self.text, index, contact_type, entry, sort, match))
        items.append(u32(2950, 0))
        with self.slow_lock:
            slow = self.slow_left > 0
            self.slow_left -= 1 if slow else 0
        if slow:
            def later():
                time.sleep(self.slow_seconds)
                try:
                    self.send(items)
                except OSError:
                    return
                self.session.record("answered_late", request_id=request_id, search=search)
            threading.Thread(target=later, daemon=True).start()
        else:
            self.send(items)
        self.session.record("answered", search=search, request_id=request_id, list_type=list_type, first=first, count=count,
                            type_filter=type_filter, view_sequence=sequence, delta_of=base,
                            indexes=list(indexes))

    def member_entry(self, named):
        """The directory's entry of a conversation member named by 12 bytes
        (conversation id, member index), found by the member's uid in the
        IM role's conversation; or None."""
        role = getattr(self.session.options, "im_role", None)
        if not isinstance(named, str) or len(named) != 24 or not hasattr(role, "conversations"):
            return None
        conv, index = struct.unpack(">QI", bytes.fromhex(named))
        with role.lock:
            members = role.conversations.get(conv, {}).get("cycle", {}).get("members", [])
            uid = next((m.get("uid") for m in members if m.get("index") == index), None)
        return next((e for e in self.fixture["directory"] if uid and e.get("uid") == uid.lower()), None)

    def far_party(self, contact_type=None, contact_id=None, number="", uid=None):
        """Who a dial reaches, as the lists name that person: {"name",
        "number", "key", "uid", "avatar"}, each but the name possibly None; None
        when nothing here knows the party. The dial names a directory user
        by uid (hex), a conversation member, a recent call by its index (the
        one list whose dials carry no number), or a number, which is looked
        up in the directory and the personal contacts (a contact's index
        depends on the list it was shown in)."""
        entry = None
        if uid:
            entry = next((e for e in self.fixture["directory"] if e.get("uid") == uid.lower()), None)
        elif contact_type == IM_MEMBER:
            entry = self.member_entry(contact_id)
        elif contact_type == RECENT and isinstance(contact_id, int):
            recent = self.fixture["recent"]
            entry = recent[contact_id] if 0 <= contact_id < len(recent) else None
        elif dial_string(number):
            # Numbers are compared as dialled: the client leaves out blanks and dashes.
            entry = next((e for e in self.fixture["directory"] + self.fixture["personal"]
                          if any(dial_string(n["number"]) == dial_string(number) for n in e.get("numbers", []))),
                         None)
        if entry is not None and "first" not in entry and entry.get("uid"):
            # A recent call of a directory user: the directory's identity of that user.
            entry = next((e for e in self.fixture["directory"] if e.get("uid") == entry["uid"]), entry)
        if entry is None:
            return None
        numbers = entry.get("numbers") or ([{"number": entry["number"], "key": entry.get("key")}]
                                           if "number" in entry else [])
        # The kind of number the lists give the one dialled (else the first),
        # which the call history keeps.
        reached = next((n for n in numbers if dial_string(n["number"]) == dial_string(number)),
                       numbers[0] if numbers else {})
        return {"name": name_of(entry), "number": number or reached.get("number"), "key": reached.get("key"),
                "uid": entry.get("uid"), "avatar": entry.get("avatar")}

    def detail_request(self, request):
        v = values(request)
        contact_type, request_id, sort = v.get(2945, 0), v.get(2560, 0), v.get(2561, 2)
        if contact_type == IM_MEMBER:
            member = self.member_entry(v.get(2824))
            found = [entry_items(self.text, 0, IM_MEMBER, member, sort)] if member else []
            self.send([u32(2560, request_id)] + found + [u32(2950, 0)])
            return
        entries = page(self.fixture, contact_type)
        wanted_id, wanted_uid = v.get(2824), v.get(2852)
        if wanted_uid == OWNER_UID.hex():
            # The signed-in user, whom the service knows by the uid it gave.
            entries = [(contact_type, {"id": 1, "first": identities.OWNER_FIRST, "last": identities.OWNER_LAST,
                                       "numbers": [], "uid": OWNER_UID.hex(),
                                       "avatar": {"initials": identities.OWNER_INITIALS,
                                                  "colour": identities.OWNER_COLOUR, "entity": identities.USER}})]
        for index, (t, entry) in enumerate(entries):
            if (wanted_uid and entry.get("uid") == wanted_uid) or (wanted_id is not None and entry["id"] == wanted_id):
                self.send([u32(2560, request_id), entry_items(self.text, index, t, entry, sort), u32(2950, 0)])
                return
        self.send([u32(2560, request_id), u32(2950, 0)])

    def push_favourites(self, count=None):
        entries = page(self.fixture, FAVOURITE)[:count]
        items = [entry_items(self.text, i, FAVOURITE, e, 2) for i, (_, e) in enumerate(entries)]
        if items:
            self.send(items)
        self.session.record("sent", what="favourites", count=len(items))

    def favourite_request(self, request, favourite):
        """ADD_AS_FAVOURITE and REMOVE_FAVOURITE of a listed conversation: it
        moves between the favourite and other conversation lists, whose
        views are invalidated, and its flags in the IM role's next cycle of
        it gain or lose FAVOURITE."""
        v = values(request)
        conversation = next((e for e in self.fixture.get("conversations", []) if e["id"] == v.get(2824)), None)
        if conversation is None or bool(conversation.get("favourite")) == favourite:
            return
        conversation["favourite"] = favourite
        im = getattr(self.session, "im", None)
        if im is not None:
            im.favourite_changed(conversation["id"], favourite)
        self.invalidate(CONVERSATION)
        self.session.record("favourite_changed", conversation=conversation["id"], favourite=favourite)

    def invalidate(self, list_type):
        """Each list of the type gets a new view sequence; the old ones are
        invalidated."""
        keys = [k for k in self.lists if k[0] == list_type]
        if not keys:
            old = self.sequences.get(list_type, 1)
            self.sequences[list_type] = self.fresh_sequence()
            olds = [old]
        else:
            olds = [self.lists[k] for k in keys]
            for k in keys:
                self.lists[k] = self.fresh_sequence()
        for old in olds:
            self.session.send(frame(body(REPLY, UPDATE, u32(2570, old), self.version)))

    def command(self, line):
        order = json.loads(line)
        if "remove" in order:
            contact_type, contact_id = order["remove"]
            removal = item(1796, struct.pack(">II", contact_type, contact_id))
            self.session.send(frame(body(REPLY, UPDATE, removal, self.version)))
        if "move" in order:
            list_type, source, target = order["move"]
            entries = self.fixture[SOURCES[list_type]]
            entries.insert(target, entries.pop(source))
        if "change" in order:
            fields = dict(order["change"])
            conversation = next(e for e in self.fixture["conversations"] if e["id"] == fields.pop("id"))
            for key, value in fields.items():
                if value is None:
                    conversation.pop(key, None)
                else:
                    conversation[key] = value
            self.invalidate(CONVERSATION)
        if "invalidate" in order:
            self.invalidate(order["invalidate"])
        if "slow_replies" in order:
            with self.slow_lock:
                self.slow_left, self.slow_seconds = order["slow_replies"]
        if "push_favourites" in order:
            self.push_favourites(order["push_favourites"])
        if "notification" in order:
            pushed = notification_items.notification(order["notification"])
            self.session.send(frame(body(REPLY, UPDATE, pushed, self.version)))
        self.session.record("command", order=order)


def follow(path, on_line, stop):
    """Calls on_line for each line appended to the file until stop is set."""
    done = 0
    while not stop.is_set():
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
        except OSError:
            lines = []
        for line in lines[done:-1]:
            on_line(line)
        done = max(done, len(lines) - 1)
        stop.wait(0.05)


def attach(session, options):
    """Serves contacts on the session: pushes the favourites and follows the control file."""
    contacts = Contacts(session, load(options.contacts))
    role = getattr(options, "im_role", None)
    if hasattr(role, "lead_with_last_texts"):
        role.lead_with_last_texts(contacts.fixture.get("conversations", []))
    session.contacts = contacts
    contacts.push_favourites(contacts.fixture.get("push_favourites"))
    if options.contacts_control:
        threading.Thread(target=follow, args=(options.contacts_control, contacts.command, session.closed),
                         daemon=True).start()


def on_request(session, request):
    contacts = getattr(session, "contacts", None)
    if contacts is None or request is None:
        return
    if request["id"] == 2048:
        contacts.list_request(request)
    elif request["id"] == 2049:
        contacts.detail_request(request)
    elif request["id"] in (2053, 2054):
        contacts.favourite_request(request, request["id"] == 2053)
