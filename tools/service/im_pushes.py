"""What the IM role pushes unasked, written from the wire format alone.

An update cycle of a conversation is a conversation container (5120), a
member list (5200: 5201 count, 5152 members) and a message list (5205: 5206
count, 5168 messages). Message texts, metadata, attachment names and
attributes are encrypted with the conversation's key in counter mode, under
the IV of the message's cloud index (8 zero bytes, the index, 4 zero bytes)
or, for metadata, a tag IV of it (the item's key in the first two bytes);
attachment names and attributes use tag IVs of the attachment's own IV.

A cycle as JSON (a fixture conversation's "cycle", or a control command's):
  {"change_sequence": 7, "type": 1, "title": "Team", "description": "Plans", "message_count": 3,
   "flags": 2, "unread": 0, "sapi_ports": [8443], "permitted": 512,
   "members": [{"index": 0, "name": "Ada", "flags": 12, "address": "...", "uid": "<15 bytes hex>"}],
   "messages": [{"index": 1, "origin": 1, "time": 1700000001, "text": "hello"},
                {"index": 2, "origin": 0, "text": "@Bob yes",
                 "reply": {"index": 1, "origin": 1, "text": "hello"}, "mentions": [[0, 4, 1]]},
                {"index": 3, "origin": 1, "attachment": {"id": "a-1", "name": "photo.png", "size": 4096,
                 "mime": "image/png", "iv": "<16 bytes hex>", "hash": "<16 bytes hex>",
                 "width": 640, "height": 480, "preview": "<hex>"}},
                {"index": 4, "origin": 0, "message_type": 9,
                 "interstice": {"subject": 0, "object": 1, "title": "Team", "flags": 2}}],
   "avatar": {"type": 1, "version": 101}, "split": false, "interrupt": false}
A conversation or member with "initials", "colour" and "entity" carries
them as its avatar items.
"split" sends every item as a message of its own (the message list one
message a message, the count with the first); "interrupt" first sends the
start of an older cycle (change sequence one less, its first message only),
which the full cycle then interrupts. A cycle longer than one body can hold
is sent split, as the signalling carries nothing longer; a single item that
no body can hold is refused.
"""

import struct

import aes128
from scenarios_calls import org_name
from service import MAX_BODY, item, u32

MESSAGE_STRING, MESSAGE_ATTACHMENT = 0, 14


def u64(key, value):
    return item(key, struct.pack(">Q", value))


def text(key, value):
    return item(key, value.encode("utf-8") + b"\0")


def index_iv(cloud_index):
    return b"\0" * 8 + struct.pack(">I", cloud_index) + b"\0" * 4


def tag_iv(iv, key):
    return struct.pack(">H", key) + iv[2:12] + b"\0" * 4


# The storage server's port that conversations name (5144) unless their
# cycle gives one; set when the service runs a storage server.
STORAGE_PORT = None
# Likewise the history server's, as the conversations' SAPI port (5133).
SAPI_PORT = None
# The owner item (307) sent after every welcome when the service runs an
# avatar server: its port, organisation and storage node name.
AVATAR_OWNER = None


def conversation_item(conv_id, key, cycle, change_sequence):
    items = u64(5121, conv_id) + u32(5122, cycle.get("type", 1)) + text(5123, cycle.get("title", ""))
    count = cycle.get("message_count", max([m["index"] for m in cycle.get("messages", [])] or [0]))
    items += u32(5125, count) + u32(5126, cycle.get("unread", 0)) + u64(5127, cycle.get("last_activity", 1700000000))
    if "description" in cycle:
        items += text(5124, cycle["description"])
    items += u64(5128, change_sequence) + u32(5129, cycle.get("flags", 0))
    if "permitted" in cycle:
        items += u32(5136, cycle["permitted"])
    sapi_ports = cycle.get("sapi_ports", [SAPI_PORT] if SAPI_PORT else [])
    if sapi_ports:
        items += item(5133, b"".join(struct.pack(">I", p) for p in sapi_ports))
    if cycle.get("storage_port", STORAGE_PORT):
        items += u32(5144, cycle.get("storage_port", STORAGE_PORT))
    items += look(cycle)
    if "avatar" in cycle:
        items += u32(2871, cycle["avatar"]["type"]) + u32(2872, cycle["avatar"]["version"])
    items += item(5134, key)
    return item(5120, items)


def look(entry):
    """The avatar items of a conversation or member that names its
    "initials", "colour" and "entity"; nothing otherwise."""
    if "colour" not in entry:
        return b""
    return item(2855, entry.get("initials", "").encode("utf-8")) + u32(2856, entry["colour"]) + \
        u32(2863, entry.get("entity", 0))


def member_item(m):
    items = u32(5153, m["index"]) + text(5155, m.get("name", "")) + u32(5158, m.get("flags", 0)) + look(m)
    if "address" in m:
        items += text(5154, m["address"])
    if "uid" in m:
        items += item(5159, bytes.fromhex(m["uid"]))
    for key, name in ((5156, "delivered"), (5157, "read")):
        if name in m:
            items += u32(key, m[name])
    return item(5152, items)


def head(m, message_type):
    return (u32(5169, m["index"]) + u32(5170, m.get("origin", 0)) + u64(5171, m.get("time", 1700000000 + m["index"])) +
            u32(5172, message_type))


def metadata(m):
    items = u32(5189, 1)
    if "reply" in m:
        r = m["reply"]
        items += item(5190, head(r, MESSAGE_STRING) + item(5178, text(5179, r.get("text", ""))))
    for start, end, member in m.get("mentions", []):
        items += item(5191, u32(5192, start) + u32(5193, end) + u32(5153, member))
    return items


def attachment(key, a):
    iv = bytes.fromhex(a["iv"])
    attrs = u32(5249, a.get("width", 0)) + u32(5250, a.get("height", 0))
    if "preview" in a:
        attrs += item(5251, bytes.fromhex(a["preview"]))
    items = u32(5233, a.get("attachment_index", 1)) + u64(5234, a.get("size", 0)) + text(5235, a["id"])
    items += item(5236, bytes.fromhex(a.get("hash", "11" * 16))) + item(5237, iv)
    items += item(5238, aes128.ctr32(key, tag_iv(iv, 5238), a.get("name", "").encode("utf-8")))
    items += text(5240, a.get("mime", "application/octet-stream"))
    items += item(5248, aes128.ctr32(key, tag_iv(iv, 5248), attrs))
    return item(5232, items)


def interstice(key, iv, about):
    """The payload of a membership or group message: the members it names
    by index, and the group's title encrypted as a text is."""
    items = u32(5181, about["subject"])
    if "object" in about:
        items += u32(5182, about["object"])
    if "title" in about:
        items += item(5138, aes128.ctr32(key, iv, about["title"].encode("utf-8")))
    if "flags" in about:
        items += u32(5129, about["flags"])
    return items


def message_item(key, m):
    iv = index_iv(m["index"])
    payload = b""
    if m.get("text") is not None:
        payload += item(5179, aes128.ctr32(key, iv, m["text"].encode("utf-8")))
    if "reply" in m or "mentions" in m:
        payload += item(5188, aes128.ctr32(key, tag_iv(iv, 5188), metadata(m)))
    if "attachment" in m:
        payload += attachment(key, m["attachment"])
    if "interstice" in m:
        payload += interstice(key, iv, m["interstice"])
    message_type = m.get("message_type", MESSAGE_ATTACHMENT if "attachment" in m else MESSAGE_STRING)
    return item(5168, head(m, message_type) + item(5178, payload))


def cycle_items(conv_id, key, cycle, change_sequence=None):
    """The cycle's top-level items in order: 5120, 5200, then 5205 as one
    item, or one item a message when split."""
    if change_sequence is None:
        change_sequence = cycle.get("change_sequence", 1)
    members, messages = cycle.get("members", []), cycle.get("messages", [])
    out = [conversation_item(conv_id, key, cycle, change_sequence),
           item(5200, u32(5201, len(members)) + b"".join(member_item(m) for m in members))]
    bodies = [message_item(key, m) for m in messages]
    if cycle.get("split") and bodies:
        out.append(item(5205, u32(5206, len(bodies)) + bodies[0]))
        out += [item(5205, b) for b in bodies[1:]]
    else:
        out.append(item(5205, u32(5206, len(bodies)) + b"".join(bodies)))
    return out


# What a body holds after its own header (versions, type and id).
ITEMS_ROOM = MAX_BODY - 12


def cycle_messages(conv_id, key, cycle):
    """The EVSIP item runs to send, one message each."""
    sends = []
    if cycle.get("interrupt"):
        older = dict(cycle, split=True)
        sends += cycle_items(conv_id, key, older, cycle.get("change_sequence", 1) - 1)[:3]
    items = cycle_items(conv_id, key, cycle)
    whole = b"".join(items)
    if len(whole) > ITEMS_ROOM and not cycle.get("split"):
        items = cycle_items(conv_id, key, dict(cycle, split=True))
    if cycle.get("split") or cycle.get("interrupt") or len(whole) > ITEMS_ROOM:
        sends += items
    else:
        sends.append(whole)
    for s in sends:
        if len(s) > ITEMS_ROOM:
            raise ValueError("conversation %d: an item of %d bytes does not fit a body of %d" %
                             (conv_id, len(s), MAX_BODY))
    return sends


OWNER_KEYS = {"uid": (2852, bytes.fromhex), "org_name": (0xB31, org_name),
              "plan": (0xB32, lambda v: v.encode("utf-8") + b"\0"),
              "avatar_port": (2868, lambda v: struct.pack(">I", v)), "org": (2869, lambda v: struct.pack(">I", v)),
              "node": (2870, lambda v: v.encode("utf-8")),
              "avatar_type": (2871, lambda v: struct.pack(">I", v)),
              "avatar_version": (2872, lambda v: struct.pack(">I", v))}


def owner(order):
    """307: the owner's uid, organisation name ("" for a guest), plan name,
    avatar port, org, node name and the type and version of the owner's
    avatar."""
    return item(307, b"".join(item(key, make(order[name])) for name, (key, make) in OWNER_KEYS.items()
                              if name in order))


STORAGE_KEYS = {"used_self": 5283, "limit_self": 5284, "used_org": 5285, "limit_org": 5286, "max_file_size": 5287}


def storage(order):
    """5280: the storage figures named, and any "unknown" keys as u64 0."""
    items = b"".join(u64(STORAGE_KEYS[k], v) for k, v in order.items() if k in STORAGE_KEYS)
    items += b"".join(u64(k, 0) for k in order.get("unknown", []))
    return item(5280, items)


SIMPLE_KEYS = {"capabilities": 280, "missed_calls": 259, "invalidate_searches": 5217}


def simple(order):
    """The single-value pushes a command names, as one item run."""
    return b"".join(u32(key, order[name]) for name, key in SIMPLE_KEYS.items() if name in order)
