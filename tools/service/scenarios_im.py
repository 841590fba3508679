"""The stand-in service's IM role, inside the signalling role.

Written from the wire format alone. Answers the messaging requests (ACTION
3072 to 3098, but 3095) with a response container 5215 {5216 request id,
5218 status, and as the request asks: 5223 error code, 5169 the cloud index
given to a sent message, 5120 a conversation response (5121 a new
conversation's id; 5135 the nonce, 5132, 5143, 5145 for a subscription),
5232 an attachment response}. Every answer waits for its acknowledgement
(3095 with 5216) but a successful subscription's, which the client never
acknowledges; unacknowledged answers are replayed on the next connection,
then IM_END_OF_RESPONSES (5220) follows. Requests are read and
decrypted with the fixture's keys (im_requests.py); every (key, counter
block) used is remembered across connections and a second use is a
violation. With the storage server running, a sent message's attachment
(3081) is checked against the object stored under its id: its file name
is decrypted and its MD5 must be that of the object decrypted under the
attachment IV; an "im_attachment_checked" record says so, a mismatch or a
missing object is a violation.

Commands appended to a control file, one JSON object a line:
  {"status": 1, "error_code": 2}   the next answers' status and error code
  {"withhold": 1}                   leave the next request unanswered
  {"close_before_answer": true}     close the connection instead of the next answer
  {"close": true}                   close now; withheld requests are answered on the next connection
  {"release_withheld": true}        answer withheld requests on the next connection, without closing
  {"answer_withheld": true}         answer withheld requests now, on this connection
  {"unknown_id": 77}                answer with a request id nobody sent
  {"end_of_responses": true}        send 5220 again
  {"rule": {"action": 3081, "times": 1, ...}}   the next requests of that action only: "status"
                                    and "error_code" for their answers, or "withhold": true, or
                                    "close_before_answer": true, or "push_first": true (a sent
                                    text's new cycle goes out before its answer, as it may
                                    reach the sender's device first)
  {"subscription": {...}}           answer subscriptions with these "token" (null: none), "nonce",
                                    "storage_host" and "storage_uri_prefix" instead of the fixture's
  {"cycle": {...}, "conversation": 9}   push an update cycle (im_pushes.py) now; a title it
                                    carries becomes the conversation's in the contact lists too,
                                    which are then invalidated
  {"owner": {...}}, {"storage": {...}}, {"capabilities": n}, {"missed_calls": n},
  {"invalidate_searches": n}        push 307, 5280, 280, 259 or 5217 (im_pushes.py)
  {"conversation_avatar": {"conversation": 9, "type": 1, "version": 101}}
                                    push the fixture's cycle of that conversation with this avatar,
                                    under a change sequence above every one pushed before
A fixture conversation's "cycle" is pushed after every successful answer to
a subscription of it. A conversation created or joined is subscribed by
that request: once its answer is acknowledged, a subscription answer
follows under the same request id, then the conversation's first update
cycle. The role holds such a conversation as the service would (type,
title, description, privacy, members, committed or provisional), answers
its subscriptions, and pushes a new cycle after every change it accepts
(title, description, members, commit, privacy), recording the whole as an
"im_conversation" record. Members added by uid take their names from the
contacts fixture's directory. Once committed or joined the conversation is
listed first among the contact service's conversations, whose lists are
invalidated. A duologue asked for hidden (5222 0) is held but not listed
until a message is posted in it or it is asked for again shown.
Every conversation the contact service lists is served as well: one the
IM fixture does not name is subscribed with NEW_CONVERSATION's values and
its first cycle carries the listing's type, title and description, the
signed-in user, and as many messages as the listing counts unread, from a
user of the directory who is then a member too (a one-to-one conversation
always has that other person). Joining it makes it a held conversation as
above.
The signed-in user is a member under the one identity the account has
(identities.py); the other members, the conversations and their listings
carry the initials and colours of identities.py. A text sent in a
conversation served or held here is kept under the cloud index its answer
gives and leads the conversation's listing as its preview; with an echo
delay (--im-echo) another member of the conversation sends the text back
that long after, pushed in a new cycle.
With --meetings, IM_MEET_NOW in a group the role serves or holds starts the
group's meeting (scenarios_meetings.py), and the group gets a MEET_NOW
message from the user; the chat of each listed meeting is served with the
meeting's people.
A fixture's "status", "error_code", "withhold" and "close_before_answer" set
the first answers.
A fixture's "replay" (a list of {"id": n, "status": s}) is sent as answers
on every connection before 5220, for ids the client may never have sent.
"""

import hashlib
import json
import struct
import threading
import time

import aes128
import identities
import im_pushes
from identities import OWNER_UID
from im_requests import ACTIONS, ImDecoder, tag_iv
from service import REPLY, UPDATE, body, frame, item, u32

ACK = 3095
MEET_NOW = 3094
SUBSCRIBE = 3072
CONTACT_CONVERSATIONS = 7  # the contact service's list type of conversations


def u64(key, value):
    return item(key, struct.pack(">Q", value))


def text(key, value):
    return item(key, value.encode("utf-8") + b"\0")


def response(request_id, status=0, error_code=None, extra=b""):
    items = u32(5216, request_id) + u32(5218, status)
    if error_code is not None:
        items += u32(5223, error_code)
    return item(5215, items + extra)


class ImRole:
    """One per service: its answers and its counter ledger outlive connections."""

    def __init__(self, fixture):
        self.fixture = fixture
        self.conversations = {c["id"]: c for c in fixture.get("conversations", [])}
        self.decoder = ImDecoder({i: (bytes.fromhex(c["key"]), c["nonce"]) for i, c in self.conversations.items()})
        self.lock = threading.Lock()
        self.unacknowledged = {}  # request id -> answer bytes
        self.next_index = fixture.get("first_cloud_index", 1)
        self.next_conversation = fixture.get("first_new_conversation", 1000)
        self.status, self.error_code = fixture.get("status", 0), fixture.get("error_code")
        self.withhold = fixture.get("withhold", 0)
        self.withheld = []  # (action, request id, conversation, a send's answer) left unanswered
        self.close_before_answer = bool(fixture.get("close_before_answer", False))
        self.control_lines = 0  # lines of the control file already carried out, by any connection
        self.avatar_sequence = 0  # the change sequence of the last avatar push
        self.subscription = {}  # answer values that replace the fixture's
        self.rules = list(fixture.get("rules", []))  # per action, before the general settings
        self.follow_ups = {}  # request id of a create or join -> the conversation it subscribes
        self.follow_up_answers = {}  # request id -> subscription answers sent for it, not acknowledged yet
        self.storage = None  # the storage server's state (storage_server.State), when it runs
        self.held = {}  # conversations made or joined here: id -> the fixture-shaped conversation
        self.listed = []  # the contact service's entries of held conversations, newest first
        self.names = {}  # user uid (hex) -> name, from the contacts fixture's directory
        self.public = {}  # conversation id -> the contacts fixture's entry
        self.served = set()  # listed conversations served from their listing, not held
        self.echo_delay = None  # seconds after which a sent text comes back from the other member

    def know_contacts(self, fixture):
        """Names of users and public groups, as the contact service lists them."""
        for e in fixture.get("directory", []):
            if "uid" in e:
                self.names[e["uid"].lower()] = identities.member_name(e["first"], e["last"]) if "first" in e \
                    else e.get("name", "")
        listed = fixture.get("conversations", [])
        self.public = {e["id"]: e for e in listed + fixture.get("public_groups", [])}
        # A public group the user is not in is only joined, never read.
        for entry in listed:
            if entry["id"] not in self.conversations:
                self.serve(entry["id"], entry)

    def serve(self, conv, entry):
        """A listed conversation as the service holds it for one who reads
        it: the listing's look, the signed-in user (and in a one-to-one
        conversation the other person); its unread messages, from another
        member, else none."""
        me = owner_member(MEMBER_ACTIVE | MEMBER_SELF)
        members = [me]
        duologue = entry.get("type", 1) == 0
        unread = entry.get("unread", 0)
        if (duologue or unread > 0) and self.names:
            # A one-to-one conversation always has the other person, and
            # unread messages have a sender: one of the directory's users,
            # the same for the same conversation.
            uids = sorted(self.names)
            uid = uids[conv % len(uids)]
            members.append(person_member(1, uid, self.names[uid], MEMBER_ACTIVE))
        flags = (CONVERSATION_VISIBLE | (CONVERSATION_PUBLIC if entry.get("joinable") else 0) |
                 (CONVERSATION_FAVOURITE if entry.get("favourite") else 0))
        at = entry.get("last_activity", int(time.time()))
        seconds = at // 1000 if at > 10 ** 11 else at
        about = entry.get("description") or entry.get("title", "")
        messages = [{"index": i, "origin": 1, "time": seconds - (unread - i) * 60, "text": "%s, note %d" % (about, i)}
                    for i in range(1, unread + 1)] if len(members) > 1 else []
        cycle = {"change_sequence": 1, "type": entry.get("type", 1), "title": entry.get("title", ""),
                 "flags": flags, "permitted": ALL_PERMITTED, "members": members, "messages": messages,
                 "unread": len(messages), "last_activity": at}
        # A one-to-one conversation looks like the other person.
        cycle.update({k: members[-1][k] for k in LOOK} if duologue and len(members) > 1 else
                     group_look(conv, cycle["title"]))
        if entry.get("description"):
            cycle["description"] = entry["description"]
        self.add(conv, cycle)
        self.served.add(conv)

    def add(self, conv, cycle):
        key = hashlib.md5(b"stand-in conversation %d" % conv).digest()
        c = dict(NEW_CONVERSATION, id=conv, key=key.hex(), cycle=cycle)
        self.conversations[conv] = c
        self.decoder.keys[conv] = (key, c["nonce"])
        return c

    def hold_meeting_chat(self, conv, title, people, welcome=None):
        """A meeting's chat, served as the service holds it: the user and
        the meeting's people ({"name", "uid"}), a first word from the first
        of them."""
        with self.lock:
            if conv in self.conversations:
                return
            members = [owner_member(MEMBER_ACTIVE | MEMBER_SELF)] + [
                person_member(i, p["uid"], p["name"], MEMBER_ACTIVE) for i, p in enumerate(people, 1)]
            now = int(time.time())
            messages = [{"index": 1, "origin": 1, "time": now - 600, "text": welcome}] if welcome and people else []
            cycle = {"change_sequence": 1, "type": 1, "title": title, "flags": CONVERSATION_VISIBLE,
                     "permitted": ALL_PERMITTED, "members": members, "messages": messages, "last_activity": now}
            cycle.update(group_look(conv, title))
            self.add(conv, cycle)
            self.served.add(conv)

    def meeting_people(self, conv):
        """The title and the other members of a group the role serves or
        holds, as a meeting of the group names them; None for any other."""
        cycle = self.conversations.get(conv, {}).get("cycle")
        if cycle is None or cycle.get("type") != 1 or (conv not in self.held and conv not in self.served):
            return None
        people = [{"name": m["name"], "uid": m.get("uid")} for m in cycle["members"]
                  if not m.get("flags", 0) & MEMBER_SELF]
        return identities.plain(cycle["title"]), people

    def hold(self, conv, action, request_items):
        """The service's record of a conversation the client made or joined
        (a fixture's own conversation stays as the fixture has it; one held
        already is also among the conversations)."""
        if conv in self.conversations and conv not in self.served:
            return
        self.served.discard(conv)
        entry = self.public.get(conv, {})
        me = owner_member(MEMBER_ACTIVE | MEMBER_SELF | (MEMBER_CREATOR | MEMBER_ADMIN if action == 3074 else 0))
        members = [me]
        if action == 3084:
            uid = member_uid(request_items)
            if uid is not None:
                members.append(person_member(1, uid, self.names.get(uid, ""), MEMBER_ACTIVE))
        elif action == 3091 and self.names:
            # A group found in the directory was made by someone: one of the
            # directory's users, the same for the same group.
            uids = sorted(self.names)
            uid = uids[conv % len(uids)]
            members.append(person_member(1, uid, self.names[uid], MEMBER_ACTIVE | MEMBER_CREATOR | MEMBER_ADMIN))
        flags = CONVERSATION_PROVISIONAL if action == 3074 else CONVERSATION_VISIBLE
        if action == 3084 and not duologue_visible(request_items):
            flags = CONVERSATION_HIDDEN
        if entry.get("flags", 0) & CONVERSATION_PUBLIC:
            flags |= CONVERSATION_PUBLIC
        # A one-to-one conversation is titled by the other person's name.
        duologue = action == 3084 and len(members) > 1
        title = identities.plain(members[-1]["name"]) if duologue else entry.get("title", "")
        cycle = {"change_sequence": 1, "type": 0 if action == 3084 else entry.get("type", 1),
                 "title": title, "flags": flags, "permitted": ALL_PERMITTED,
                 "members": members, "messages": [], "last_activity": int(time.time())}
        # A one-to-one conversation looks like the other person.
        cycle.update({k: members[-1][k] for k in LOOK} if duologue else group_look(conv, title))
        if entry.get("description"):
            cycle["description"] = entry["description"]
        if action == 3091:
            # The group tells its members who joined, the one who joins too.
            add_interstice(cycle, MEMBER_JOINED, me["index"])
        self.held[conv] = self.add(conv, cycle)

    def change(self, action, conv, request_items):
        """Applies an accepted change to a held conversation; True when it
        changed, and its next cycle is then due."""
        c = self.held.get(conv)
        if c is None:
            return False
        cycle = c["cycle"]
        members = cycle["members"]
        if action in (3078, 3079):
            value = conversation_text(request_items, 5123 if action == 3078 else 5124)
            if value is None:
                return False
            cycle["title" if action == 3078 else "description"] = value
        elif action == 3083:
            uid = member_uid(request_items)
            if uid is None or any(m.get("uid") == uid for m in members):
                return False
            members.append(person_member(max(m["index"] for m in members) + 1, uid, self.names.get(uid, ""),
                                         MEMBER_ACTIVE))
        elif action == 3077:
            index = member_index(request_items)
            kept = [m for m in members if m["index"] != index]
            if len(kept) == len(members):
                return False
            cycle["members"] = kept
        elif action == 3082:
            if cycle["flags"] & CONVERSATION_PROVISIONAL:
                # The group opens with who made it, under its title, with whom.
                for m in members:
                    if m["flags"] & MEMBER_ACTIVE:
                        m["flags"] |= MEMBER_ACTIVE_AT_COMMIT
                creator = next((m["index"] for m in members if m["flags"] & MEMBER_CREATOR), 0)
                add_interstice(cycle, CONVERSATION_COMMITTED, creator, title=cycle["title"])
            cycle["flags"] = (cycle["flags"] & ~CONVERSATION_PROVISIONAL) | CONVERSATION_VISIBLE
        elif action in (3092, 3093):
            cycle["flags"] = cycle["flags"] | CONVERSATION_PUBLIC if action == 3092 else \
                cycle["flags"] & ~CONVERSATION_PUBLIC
        else:
            return False
        cycle["change_sequence"] += 1
        return True

    def set_favourite(self, conv, favourite):
        """ADD_AS_FAVOURITE or REMOVE_FAVOURITE of a conversation the role
        serves: its flags gain or lose FAVOURITE under a change sequence above
        every one pushed; its next cycle (a copy), or None when nothing
        changed."""
        cycle = self.conversations.get(conv, {}).get("cycle")
        if cycle is None or bool(cycle["flags"] & CONVERSATION_FAVOURITE) == favourite:
            return None
        cycle["flags"] ^= CONVERSATION_FAVOURITE
        cycle["change_sequence"] = max(cycle["change_sequence"], self.avatar_sequence) + 1
        return json.loads(json.dumps(cycle))

    def listing(self, conv):
        """The contact service's entry of a held conversation, or None while
        it is provisional or hidden."""
        c = self.held.get(conv)
        if c is None or c["cycle"]["flags"] & (CONVERSATION_PROVISIONAL | CONVERSATION_HIDDEN):
            return None
        cycle = c["cycle"]
        me = next((m for m in cycle["members"] if m["flags"] & MEMBER_SELF), {"flags": 0})
        entry = {"id": conv, "type": cycle["type"], "title": cycle["title"], "unread": unread_of(cycle),
                 "last_activity": cycle["last_activity"], "flags": cycle["flags"], "member_flags": me["flags"],
                 "description": cycle.get("description", ""),
                 "joinable": bool(cycle["flags"] & CONVERSATION_PUBLIC),
                 "favourite": bool(cycle["flags"] & CONVERSATION_FAVOURITE),
                 "avatar": {"initials": cycle["initials"], "colour": cycle["colour"], "entity": cycle["entity"]}}
        entry.update(last_message_preview(cycle))
        return entry

    def post(self, conv, origin, text, at, attachment=None):
        """A text or attachment message (text: its caption, or None) the
        service took into a conversation it serves or holds, under the
        conversation's next cloud index; its listing, when it has one, now
        leads with it. Returns the message, or None for a conversation the
        fixture keeps as it is."""
        c = self.conversations.get(conv)
        if c is None or (conv not in self.held and conv not in self.served):
            return None
        cycle = c["cycle"]
        # A hidden conversation comes back to the lists with its first message.
        unhide(cycle)
        # Cloud indexes count each conversation's own messages.
        index = max([cycle.get("message_count", 0)] + [m["index"] for m in cycle["messages"]]) + 1
        message = {"index": index, "origin": origin, "time": at}
        if text is not None:
            message["text"] = text
        if attachment is not None:
            message["attachment"] = attachment
        cycle["messages"].append(message)
        cycle["message_count"] = message["index"]
        cycle["last_activity"] = at
        cycle["change_sequence"] += 1
        return message

    def attachment_of(self, conv, attachment):
        """What the service keeps of a sent attachment (the items of its
        5232), in the fixture's form that pushes take, or None without the
        conversation's key or the attachment's id and IV."""
        c = self.conversations.get(conv)
        values = dict(attachment)
        iv, ident = values.get(5237), values.get(5235)
        if c is None or iv is None or len(iv) != 16 or ident is None:
            return None
        key = bytes.fromhex(c["key"])
        kept = {"id": ident.rstrip(b"\0").decode("utf-8", "replace"), "iv": iv.hex(),
                "name": aes128.ctr32(key, tag_iv(iv, 5238), values.get(5238, b"")).decode("utf-8", "replace"),
                "mime": values.get(5240, b"").rstrip(b"\0").decode("utf-8", "replace")}
        if len(values.get(5234, b"")) == 8:
            kept["size"] = struct.unpack(">Q", values[5234])[0]
        if len(values.get(5236, b"")) == 16:
            kept["hash"] = values[5236].hex()
        from evsip_requests import items_of
        for k, v in items_of(aes128.ctr32(key, tag_iv(iv, 5248), values.get(5248, b""))) or []:
            if k in (5249, 5250) and len(v) == 4:
                kept["width" if k == 5249 else "height"] = struct.unpack(">I", v)[0]
            elif k == 5251:
                kept["preview"] = v.hex()
        return kept

    def set_receipts(self, conv, request_items):
        """SET_RECEIPTS in a conversation served or held here: the signed-in
        member's delivered and read indexes, which only move forward and go
        out with every later cycle. True when they changed."""
        if conv not in self.held and conv not in self.served:
            return False
        cycle = self.conversations.get(conv, {}).get("cycle")
        me = next((m for m in (cycle or {}).get("members", []) if m.get("flags", 0) & MEMBER_SELF), None)
        if me is None:
            return False
        changed = False
        for k, v in inner_items(request_items, 5152):
            name = {5156: "delivered", 5157: "read"}.get(k)
            if name and len(v) == 4 and struct.unpack(">I", v)[0] > me.get(name, 0):
                me[name] = struct.unpack(">I", v)[0]
                changed = True
        if changed:
            for entry in self.listed:
                if entry["id"] == conv:
                    entry["unread"] = unread_of(cycle)
        return changed

    def lead_with_last_texts(self, listed):
        """Listed conversations the fixture gives no preview take the last
        text of what this role holds of them, as the service lists them."""
        with self.lock:
            for entry in listed:
                cycle = self.conversations.get(entry["id"], {}).get("cycle")
                if "preview" not in entry and cycle:
                    entry.update(last_message_preview(cycle))

    def duologue_with(self, uid):
        """The one-to-one conversation of the signed-in user with that user
        (uid as hex), or None."""
        for conv, c in self.conversations.items():
            cycle = c.get("cycle", {})
            if uid is not None and cycle.get("type") == 0 and (conv in self.held or conv in self.served) and \
                    any(m.get("uid") == uid for m in cycle.get("members", []) if not m.get("flags", 0) & MEMBER_SELF):
                return conv
        return None

    def sender_index(self, conv):
        members = self.conversations.get(conv, {}).get("cycle", {}).get("members", [])
        return next((m["index"] for m in members if m.get("flags", 0) & MEMBER_SELF), 0)

    def partner(self, conv):
        """The index of a member other than the signed-in user, or None."""
        members = self.conversations.get(conv, {}).get("cycle", {}).get("members", [])
        return next((m["index"] for m in members if not m.get("flags", 0) & MEMBER_SELF), None)

    def held_state(self, conv):
        """What the service holds of a conversation, for the record."""
        cycle = self.held[conv]["cycle"]
        return {"conversation": conv, "title": cycle["title"], "description": cycle.get("description", ""),
                "public": bool(cycle["flags"] & CONVERSATION_PUBLIC),
                "committed": not cycle["flags"] & CONVERSATION_PROVISIONAL,
                "members": [m["uid"] for m in cycle["members"] if not m["flags"] & MEMBER_SELF],
                "change_sequence": cycle["change_sequence"]}

    def rule_for(self, action):
        """The first rule for this action, spent once; or None."""
        for rule in self.rules:
            if rule.get("action") == action:
                rule["times"] = rule.get("times", 1) - 1
                if rule["times"] <= 0:
                    self.rules.remove(rule)
                return rule
        return None

    def answer_for(self, action, request_id, conv, request_items=(), sent_text=None):
        """The answer's extra items for a request; sent_text is the text
        (or an attachment's caption) a send carries."""
        if action == 3081:
            sent = sent_attachment(request_items)
            kept = None if sent is None else self.attachment_of(conv, sent)
            posted = None if sent_text is None and kept is None else \
                self.post(conv, self.sender_index(conv), sent_text, int(time.time()), kept)
            if posted is not None:
                return u32(5169, posted["index"])
            self.next_index += 1
            return u32(5169, self.next_index - 1)
        if action in (3074, 3084, 3091):
            # The service keeps one duologue for two people: asked again, it
            # answers the one it has.
            existing = self.duologue_with(member_uid(request_items)) if action == 3084 else None
            if existing is not None and existing in self.held and duologue_visible(request_items):
                # Opened by the user: a duologue that started hidden is shown.
                unhide(self.held[existing]["cycle"])
            new = conv if action == 3091 and conv else self.next_conversation if existing is None else existing
            if action != 3091 and existing is None:
                self.next_conversation += 1
            self.follow_ups[request_id] = new
            self.hold(new, action, request_items)
            return item(5120, u64(5121, new))
        if action == SUBSCRIBE:
            c = self.conversations.get(conv)
            return b"" if c is None else self.subscription_item(c)
        if action == 3098:
            creds = text(5265, "stand-in-token") + text(5266, "stand-in-key") + text(5267, "local")
            return item(5232, text(5235, "attachment-%d" % request_id) + item(5264, creds))
        return b""

    def subscription_item(self, c):
        """5120 of a subscription's answer: nonce, token and storage."""
        c = dict(c, **self.subscription)
        inner = u64(5135, c["nonce"])
        if c["sapi_token"] is not None:
            inner += text(5132, c["sapi_token"])
        inner += text(5143, c["storage_uri_prefix"]) + text(5145, c["storage_host"])
        return item(5120, inner)

    def attachment_problems(self, conv, attachment):
        """What is wrong with a sent message's attachment (the items of its
        5232) against the object the storage server holds: its file name
        (5238) is decrypted, and the MD5 (5236) of the stored object,
        decrypted under the attachment IV (5237), must match. Returns the
        name and a list of problems."""
        c = self.conversations.get(conv)
        values = dict(attachment)
        iv, digest, ident = values.get(5237), values.get(5236), values.get(5235)
        if c is None or iv is None or len(iv) != 16 or digest is None or ident is None:
            return None, ["attachment without its IV, hash or id"]
        key = bytes.fromhex(c["key"])
        name = aes128.ctr32(key, tag_iv(iv, 5238), values.get(5238, b"")).decode("utf-8", "replace")
        prefix = dict(c, **self.subscription).get("storage_uri_prefix", "").strip("/")
        path = "/" + "/".join(p for p in (prefix, ident.rstrip(b"\0").decode("utf-8", "replace")) if p)
        try:
            with open(self.storage.file_of(path), "rb") as f:
                stored = f.read()
        except OSError:
            return name, ["no stored object at %s" % path]
        found = hashlib.md5(aes128.ctr32_fast(key, iv, stored)).digest()
        if found != digest:
            return name, ["5236 %s is not the MD5 %s of the decrypted object %s" % (digest.hex(), found.hex(), path)]
        return name, []

    def keep_for_acknowledgement(self, action, request_id, status, answer):
        """Holds an answer until the client acknowledges it, to replay it on
        the next connection. A successful subscription's is never
        acknowledged: held, its replay would reach whatever request the
        client has numbered with that id since."""
        if action != SUBSCRIBE or status != 0:
            self.unacknowledged[request_id] = answer

    def withhold_request(self, action, request_id, conv):
        """Leaves a request unanswered for now. A send takes its message
        number when it arrives, as the service numbers what it takes: a
        cycle pushed meanwhile comes after it; only the answer waits."""
        numbered = self.answer_for(action, request_id, conv) if action == 3081 else None
        self.withheld.append((action, request_id, conv, numbered))

    def release_withheld(self):
        """The withheld requests' answers, each held for its acknowledgement:
        (request id, action, answer) in the order the requests came."""
        released = []
        for action, request_id, conv, numbered in self.withheld:
            extra = numbered if numbered is not None else self.answer_for(action, request_id, conv)
            answer = response(request_id, 0, None, extra)
            self.keep_for_acknowledgement(action, request_id, 0, answer)
            released.append((request_id, action, answer))
        self.withheld.clear()
        return released

    def follow_up(self, request_id):
        """The subscription answer a create or join implies, once its own
        answer is acknowledged; or None."""
        conv = self.follow_ups.pop(request_id, None)
        if conv is None:
            return None
        c = self.conversations.get(conv, NEW_CONVERSATION)
        answer = response(request_id, 0, None, self.subscription_item(c))
        # Kept apart: the client may number its next request with the same
        # id before it acknowledges this answer.
        self.follow_up_answers.setdefault(request_id, []).append(answer)
        return conv, answer

    def acknowledge(self, request_id):
        """What an acknowledgement takes back: "answer", "follow_up" or None."""
        if self.unacknowledged.pop(request_id, None) is not None:
            return "answer"
        waiting = self.follow_up_answers.get(request_id)
        if waiting:
            waiting.pop(0)
            return "follow_up"
        return None


def sent_attachment(request_items):
    """The items of 5168/5178/5232 of a sent message, or None."""
    from evsip_requests import items_of

    def inner(items, key):
        for k, v in items or []:
            if k == key:
                return items_of(v)
        return None

    return inner(inner(inner(request_items, 5168), 5178), 5232)


# The avatar items a conversation or member carries.
LOOK = ("initials", "colour", "entity")


def owner_member(flags):
    """The signed-in user's member entry, as the account names them."""
    return {"index": 0, "name": identities.OWNER_MEMBER_NAME, "uid": OWNER_UID.hex(), "flags": flags,
            "initials": identities.OWNER_INITIALS, "colour": identities.OWNER_COLOUR, "entity": identities.USER}


def person_member(index, uid, name, flags):
    return {"index": index, "name": name, "uid": uid, "flags": flags, "initials": identities.initials_of(name),
            "colour": identities.colour_of(bytes.fromhex(uid)), "entity": identities.USER}


def group_look(conv, title):
    return {"initials": identities.initials_of(title), "colour": identities.colour_of(str(conv)),
            "entity": identities.IM_GROUP}


def unread_of(cycle):
    """The messages of other members after the signed-in member's read index."""
    members = cycle.get("members", [])
    me = next((m for m in members if m.get("flags", 0) & MEMBER_SELF), {"index": None})
    read = me.get("read", 0)
    return sum(1 for m in cycle.get("messages", []) if m["index"] > read and m.get("origin", 0) != me["index"])


def last_message_preview(cycle):
    """The contact service's preview of a conversation's last text or
    attachment, with the member who sent it, unnamed when that is the one
    who reads it; nothing without one."""
    texts = [m for m in cycle.get("messages", []) if "text" in m or "attachment" in m]
    if not texts:
        return {}
    last = texts[-1]
    named = [{"index": m["index"], "name": "" if m.get("flags", 0) & MEMBER_SELF else m.get("name", "")}
             for m in cycle.get("members", []) if m.get("index") == last.get("origin", 0)]
    # A pushed message without a time carries the one the pushes give it.
    at = last.get("time", 1700000000 + last["index"])
    preview = {"index": last["index"], "origin": last.get("origin", 0), "time": at, "text": last.get("text", ""),
               "members": named}
    if "attachment" in last:
        a = last["attachment"]
        preview["attachment"] = {"name": a.get("name", ""), "mime": a.get("mime", ""), "size": a.get("size", 0)}
    return {"preview": preview}


def add_interstice(cycle, message_type, subject, **about):
    """A membership or group message from `subject` at the end of the
    cycle's messages, under the conversation's next cloud index."""
    index = max([cycle.get("message_count", 0)] + [m["index"] for m in cycle["messages"]]) + 1
    cycle["messages"].append({"index": index, "origin": subject, "time": int(time.time()),
                              "message_type": message_type, "interstice": dict(about, subject=subject)})
    cycle["message_count"] = index


# What a conversation the fixture does not know is subscribed with.
NEW_CONVERSATION = {"nonce": 1, "sapi_token": "stand-in-token", "storage_uri_prefix": "", "storage_host": ""}

# Conversation flags (PROVISIONAL until committed, VISIBLE, PUBLIC,
# FAVOURITE, HIDDEN) and member flags (CREATOR, ADMIN, ACTIVE, SELF, ACTIVE_AT_COMMIT)
# of the wire.
CONVERSATION_PROVISIONAL, CONVERSATION_VISIBLE, CONVERSATION_PUBLIC, CONVERSATION_FAVOURITE = 1, 2, 4, 16
CONVERSATION_HIDDEN = 64
MEMBER_CREATOR, MEMBER_ADMIN, MEMBER_ACTIVE, MEMBER_SELF, MEMBER_ACTIVE_AT_COMMIT = 1, 2, 4, 8, 32
# Message types of membership and group messages.
MEMBER_JOINED, MEET_NOW_MESSAGE, CONVERSATION_COMMITTED = 3, 6, 9
# Every permitted action, for the member who made the conversation.
ALL_PERMITTED = (1 << 22) - 1


def inner_items(request_items, key):
    from evsip_requests import items_of
    for k, v in request_items:
        if k == key:
            return items_of(v) or []
    return []


def conversation_text(request_items, key):
    """A string of the request's 5120, or None."""
    for k, v in inner_items(request_items, 5120):
        if k == key:
            return v.rstrip(b"\0").decode("utf-8", "replace")
    return None


def member_uid(request_items):
    """The user uid (hex) of the request's 5152, or None."""
    for k, v in inner_items(request_items, 5152):
        if k == 5159 and len(v) == 15:
            return v.hex()
    return None


def duologue_visible(request_items):
    """False when IM_CREATE_DUOLOGUE asks for a duologue that starts hidden
    (its 5222 is 0); a request without 5222 asks for a shown one."""
    for k, v in request_items:
        if k == 5222 and len(v) == 4:
            return struct.unpack(">I", v)[0] != 0
    return True


def unhide(cycle):
    """A hidden conversation shown again, under its next change sequence;
    True when it was hidden."""
    if not cycle["flags"] & CONVERSATION_HIDDEN:
        return False
    cycle["flags"] = (cycle["flags"] & ~CONVERSATION_HIDDEN) | CONVERSATION_VISIBLE
    cycle["change_sequence"] += 1
    return True


def member_index(request_items):
    for k, v in inner_items(request_items, 5152):
        if k == 5153 and len(v) == 4:
            return struct.unpack(">I", v)[0]
    return None


def values_of(request_items):
    """Top-level (key, value) pairs and the conversation id of 5120, if any."""
    from evsip_requests import items_of
    conv = None
    for key, value in request_items:
        if key == 5120:
            for k, v in items_of(value) or []:
                if k == 5121 and len(v) == 8:
                    conv = struct.unpack(">Q", v)[0]
    return conv


class ImSession:
    def __init__(self, session, role):
        self.session, self.role = session, role

    def send(self, items):
        self.session.send(frame(body(REPLY, UPDATE, items, self.session.version)))

    def after_welcome(self):
        if self.role.listed:
            self.list_held()
        with self.role.lock:
            replays = list(self.role.unacknowledged.items())
        for request_id, answer in replays:
            self.send(answer)
            self.session.record("im_replayed", request_id=request_id)
        for r in self.role.fixture.get("replay", []):
            answer = response(r["id"], r.get("status", 0))
            with self.role.lock:
                self.role.unacknowledged[r["id"]] = answer
            self.send(answer)
            self.session.record("im_replayed", request_id=r["id"])
        if im_pushes.AVATAR_OWNER:
            self.send(im_pushes.owner(im_pushes.AVATAR_OWNER))
            self.session.record("im_pushed", what="owner")
        self.end_of_responses()

    def end_of_responses(self):
        self.send(u32(5220, 0))
        self.session.record("sent", what="IM_END_OF_RESPONSES")

    def on_message(self, payload, items):
        msg_type, action = struct.unpack_from(">II", payload, 4)
        if msg_type != 0 or action not in ACTIONS or items is None:
            return
        role = self.role
        with role.lock:
            line = role.decoder.describe(action, payload[12:])
            problems = list(role.decoder.problems)
            role.decoder.problems.clear()
            sent_text = role.decoder.last_text if action == 3081 else None
        ids = [struct.unpack(">I", v)[0] for k, v in items if k == 5216 and len(v) == 4]
        self.session.record("im_request", action=action, name=ACTIONS[action], line=line, request_ids=ids)
        for p in problems:
            self.session.violation("im_request", p)
        if len(ids) != 1:
            self.session.violation("im_request_id", "%d carries %d request ids" % (action, len(ids)))
            return
        request_id = ids[0]
        attachment = sent_attachment(items) if action == 3081 and role.storage is not None else None
        if attachment is not None:
            name, problems = role.attachment_problems(values_of(items), attachment)
            self.session.record("im_attachment_checked", request_id=request_id, name=name, problems=problems)
            for p in problems:
                self.session.violation("im_attachment", p)
        if action == ACK:
            with role.lock:
                taken = role.acknowledge(request_id)
                known = taken is not None
                follow_up = role.follow_up(request_id) if taken == "answer" else None
            self.session.record("im_ack", request_id=request_id, known=known)
            if not known:
                self.session.violation("im_ack", "acknowledgement of %d, which has no answer waiting" % request_id)
            if follow_up is not None:
                self.send(follow_up[1])
                self.session.record("im_answered", request_id=request_id, status=0, action=SUBSCRIBE,
                                    conversation=follow_up[0])
                if follow_up[0] in role.held:
                    self.push_held(follow_up[0])
            return
        with role.lock:
            rule = role.rule_for(action)
            if rule is not None and rule.get("close_before_answer"):
                self.session.record("im_closed_before_answer", request_id=request_id)
                self.session.close()
                return
            if rule is not None and rule.get("withhold"):
                role.withhold_request(action, request_id, values_of(items))
                self.session.record("im_withheld", request_id=request_id)
                return
            status = rule.get("status", 0) if rule is not None else role.status
            code = rule.get("error_code") if rule is not None else role.error_code
            if rule is None and role.close_before_answer:
                role.close_before_answer = False
                self.session.record("im_closed_before_answer", request_id=request_id)
                self.session.close()
                return
            if rule is None and role.withhold:
                role.withhold -= 1
                role.withhold_request(action, request_id, values_of(items))
                self.session.record("im_withheld", request_id=request_id)
                return
            taken = len(role.conversations.get(values_of(items), {}).get("cycle", {}).get("messages", []))
            extra = role.answer_for(action, request_id, values_of(items), items, sent_text) if status == 0 else b""
            answer = response(request_id, status, code, extra if status == 0 else b"")
            role.keep_for_acknowledgement(action, request_id, status, answer)
            changed = status == 0 and role.change(action, values_of(items), items)
            receipts = status == 0 and action == 3080 and role.set_receipts(values_of(items), items)
            # Only a sent message is echoed: a join or a group's making adds
            # the service's own line, which nobody answers.
            posted = action == 3081 and \
                len(role.conversations.get(values_of(items), {}).get("cycle", {}).get("messages", [])) > taken
            partner = role.partner(values_of(items)) if posted and role.echo_delay is not None else None
        conv = values_of(items)
        push_first = posted and rule is not None and rule.get("push_first")
        if push_first:
            self.publish(conv)
        self.send(answer)
        self.session.record("im_answered", request_id=request_id, status=status, action=action)
        if changed:
            self.push_held(conv)
        if posted and not push_first:
            self.publish(conv)
        if receipts:
            self.count_unread(conv)
        if partner is not None and sent_text is not None:
            timer = threading.Timer(role.echo_delay, self.echo, (conv, partner, sent_text))
            timer.daemon = True
            timer.start()
        if action == MEET_NOW and status == 0:
            self.meet_now(conv)
        if action == SUBSCRIBE and role.status == 0 and "cycle" in role.conversations.get(conv, {}):
            self.push_cycle(conv, role.conversations[conv]["cycle"])

    def meet_now(self, conv):
        """A group that meets now: the service starts the group's meeting
        (scenarios_meetings.py) and tells the group the user started it."""
        meetings = getattr(self.session, "meetings", None)
        role = self.role
        with role.lock:
            group = role.meeting_people(conv)
        if meetings is None or group is None:
            return
        if not meetings.meet_now(conv, *group):
            return
        with role.lock:
            cycle = role.conversations[conv]["cycle"]
            add_interstice(cycle, MEET_NOW_MESSAGE, role.sender_index(conv))
            cycle["last_activity"] = int(time.time())
            cycle["change_sequence"] += 1
        self.publish(conv)

    def push_cycle(self, conv, cycle):
        c = self.role.conversations.get(conv, {})
        key = bytes.fromhex(c.get("key", "00" * 16))
        try:
            sends = im_pushes.cycle_messages(conv, key, cycle)
        except ValueError as e:
            self.session.record("im_push_refused", conversation=conv, reason=str(e))
            return
        for items in sends:
            self.send(items)
        self.session.record("im_pushed", what="cycle", conversation=conv,
                            change_sequence=cycle.get("change_sequence", 1))

    def retitle(self, conv, cycle):
        """A pushed cycle that renames a conversation renames it in what the
        service holds and in the contact service's lists too, which are then
        invalidated, as the service does when a member renames a group."""
        title = cycle.get("title")
        if not isinstance(title, str):
            return
        with self.role.lock:
            held = self.role.conversations.get(conv, {}).get("cycle")
            if held is not None:
                held["title"] = title
            for entry in self.role.listed:
                if entry["id"] == conv:
                    entry["title"] = title
        contacts = getattr(self.session, "contacts", None)
        if contacts is None:
            return
        entry = next((e for e in contacts.fixture.get("conversations", []) if e["id"] == conv), None)
        if entry is None or entry.get("title") == title:
            return
        entry["title"] = title
        contacts.invalidate(CONTACT_CONVERSATIONS)

    def publish(self, conv):
        """A served or held conversation's new messages: its cycle, and its
        listing, which now leads the contact service's conversation lists
        with the last text as its preview."""
        role = self.role
        if conv in role.held:
            self.push_held(conv)
            return
        with role.lock:
            cycle = json.loads(json.dumps(role.conversations[conv]["cycle"]))
        self.push_cycle(conv, cycle)
        contacts = getattr(self.session, "contacts", None)
        if contacts is None:
            return
        listed = contacts.fixture.setdefault("conversations", [])
        entry = next((e for e in listed if e["id"] == conv), None)
        if entry is None:
            return
        entry.update(last_message_preview(cycle), last_activity=cycle["last_activity"], unread=unread_of(cycle))
        listed[:] = [entry] + [e for e in listed if e is not entry]
        contacts.invalidate(CONTACT_CONVERSATIONS)

    def count_unread(self, conv):
        """The contact service's entry of a conversation counts what is left
        unread, in the lists it gives from now on."""
        contacts = getattr(self.session, "contacts", None)
        if contacts is None:
            return
        with self.role.lock:
            unread = unread_of(self.role.conversations[conv]["cycle"])
        for entry in contacts.fixture.get("conversations", []):
            if entry["id"] == conv:
                entry["unread"] = unread

    def favourite_changed(self, conv, favourite):
        """The conversation's new flags reach the client in its next cycle."""
        with self.role.lock:
            cycle = self.role.set_favourite(conv, favourite)
        if cycle is not None:
            self.push_cycle(conv, cycle)

    def echo(self, conv, partner, text):
        """The other member sends the text back."""
        with self.role.lock:
            message = self.role.post(conv, partner, text, int(time.time()))
        if message is None or self.session.closed.is_set():
            return
        try:
            self.publish(conv)
        except OSError:
            return
        self.session.record("im_echoed", conversation=conv, index=message["index"], origin=partner)

    def push_held(self, conv):
        """A held conversation's current cycle, what the service now holds of
        it, and its place in the contact service's conversation lists."""
        role = self.role
        with role.lock:
            cycle = json.loads(json.dumps(role.held[conv]["cycle"]))
            state = role.held_state(conv)
            entry = role.listing(conv)
            if entry is not None:
                role.listed = [entry] + [e for e in role.listed if e["id"] != conv]
        self.push_cycle(conv, cycle)
        self.session.record("im_conversation", **state)
        if entry is not None:
            self.list_held()

    def list_held(self):
        """Puts the held conversations first in this session's contact
        service, whose conversation lists then change."""
        contacts = getattr(self.session, "contacts", None)
        if contacts is None:
            return
        with self.role.lock:
            listed = list(self.role.listed)
        ids = {e["id"] for e in listed}
        conversations = contacts.fixture.setdefault("conversations", [])
        conversations[:] = listed + [e for e in conversations if e["id"] not in ids]
        contacts.invalidate(CONTACT_CONVERSATIONS)

    def push(self, order):
        """The pushes a command names, each recorded."""
        if "cycle" in order:
            # The service never gives two messages one index: a text sent
            # after these comes after them.
            with self.role.lock:
                for m in order["cycle"].get("messages", []):
                    if isinstance(m.get("index"), int):
                        self.role.next_index = max(self.role.next_index, m["index"] + 1)
            self.push_cycle(order.get("conversation", 0), order["cycle"])
            self.retitle(order.get("conversation", 0), order["cycle"])
        if "conversation_avatar" in order:
            a = order["conversation_avatar"]
            conv = a["conversation"]
            with self.role.lock:
                cycle = dict(self.role.conversations.get(conv, {}).get("cycle", {}))
                self.role.avatar_sequence = max(self.role.avatar_sequence, cycle.get("change_sequence", 1)) + 1
                cycle.update(avatar={"type": a["type"], "version": a["version"]},
                             change_sequence=self.role.avatar_sequence, messages=[])
            self.push_cycle(conv, cycle)
        for name, make in (("owner", im_pushes.owner), ("storage", im_pushes.storage)):
            if name in order:
                self.send(make(order[name]))
                self.session.record("im_pushed", what=name)
        run = im_pushes.simple(order)
        if run:
            self.send(run)
            self.session.record("im_pushed", what="items", hex=run.hex())

    def command(self, line):
        order = json.loads(line)
        role = self.role
        with role.lock:
            if "status" in order:
                role.status = order["status"]
                role.error_code = order.get("error_code")
            if "withhold" in order:
                role.withhold = order["withhold"]
            if "close_before_answer" in order:
                role.close_before_answer = bool(order["close_before_answer"])
            if "subscription" in order:
                role.subscription = dict(order["subscription"])
            if "rule" in order:
                role.rules.append(dict(order["rule"]))
        if order.get("close") or order.get("release_withheld") or order.get("answer_withheld"):
            # What was withheld is answered on the next connection, or now.
            with role.lock:
                released = role.release_withheld()
            if order.get("answer_withheld"):
                for request_id, action, answer in released:
                    self.send(answer)
                    self.session.record("im_answered", request_id=request_id, status=0, action=action)
        if order.get("close"):
            self.session.record("command", order=order)
            self.session.close()
            return
        if "unknown_id" in order:
            answer = response(order["unknown_id"], 0)
            with role.lock:
                role.unacknowledged[order["unknown_id"]] = answer
            self.send(answer)
        if order.get("end_of_responses"):
            self.end_of_responses()
        self.push(order)
        self.session.record("command", order=order)


def follow(path, role, on_line, stop):
    """Carries out each line appended to the control file once, whichever
    connection is open then."""
    while not stop.is_set():
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")[:-1]
        except OSError:
            lines = []
        while True:
            with role.lock:
                if role.control_lines >= len(lines):
                    break
                line = lines[role.control_lines]
                role.control_lines += 1
            on_line(line)
        stop.wait(0.05)


def create(options):
    fixture = {}
    if options.im:
        with open(options.im, encoding="utf-8") as f:
            fixture = json.load(f)
    role = ImRole(fixture)
    if getattr(options, "contacts", None):
        import scenarios_contacts
        role.know_contacts(scenarios_contacts.load(options.contacts))
    return role


def attach(session, options):
    """Serves messaging on the session: replays, then the end of responses."""
    im = ImSession(session, options.im_role)
    session.im = im
    im.after_welcome()
    if options.im_control:
        threading.Thread(target=follow, args=(options.im_control, options.im_role, im.command, session.closed),
                         daemon=True).start()


def on_message(session, payload, items):
    im = getattr(session, "im", None)
    if im is not None:
        im.on_message(payload, items)
