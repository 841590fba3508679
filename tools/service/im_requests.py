"""Reads the messaging requests (ACTION 3072 to 3098) a client sends over
EVSIP, written from the wire format alone: items are checked against the
tables below, encrypted items are decrypted with the conversation's key and
the IV the request implies, and every counter block a key is used with is
remembered, so that a second use (a keystream shared by two texts) is
reported as a problem.

describe() gives one line per request, e.g.
    3081 5120{5121:u64=7} 5168{5172:u32=0 5173:u32=1 5178{5179:enc="hi"}} 5216:u32=1
"""

import struct

import aes128
from evsip_requests import items_of

U32, U64, STR, UID, B16, BLOB, CIPHER = "u32", "u64", "str", "uid", "b16", "blob", "enc"

ACTIONS = {
    3072: "IM_SUBSCRIBE", 3073: "IM_UNSUBSCRIBE", 3074: "IM_CREATE_GROUP_CHAT", 3075: "IM_ADD_MEMBER_BY_EMAIL",
    3077: "IM_REMOVE_MEMBER", 3078: "IM_SET_TITLE", 3079: "IM_SET_DESCRIPTION", 3080: "IM_SET_RECEIPTS",
    3081: "IM_SEND_MESSAGE", 3082: "IM_COMMIT_CONVERSATION", 3083: "IM_ADD_MEMBER_BY_UID", 3084: "IM_CREATE_DUOLOGUE",
    3085: "IM_PROMOTE_MEMBER", 3086: "IM_DEMOTE_MEMBER", 3087: "IM_SET_RECEIPTS_AND_SEND_MESSAGE",
    3088: "IM_LEAVE_CONVERSATION", 3089: "IM_MUTE_CONVERSATION", 3090: "IM_UNMUTE_CONVERSATION",
    3091: "IM_JOIN_CONVERSATION", 3092: "IM_MAKE_PUBLIC", 3093: "IM_MAKE_PRIVATE", 3094: "IM_MEET_NOW",
    3095: "IM_RESPONSE_ACK", 3096: "IM_HIDE_CONVERSATION", 3097: "IM_UNHIDE_CONVERSATION",
    3098: "IM_ATTACHMENT_UPLOAD",
}

# Encrypted containers: ("encrypted", inner table).
META = {5189: U32, 5190: {5169: U32, 5172: U32, 5170: U32, 5171: U64, 5178: {5179: STR}},
        5191: {5192: U32, 5193: U32, 5153: U32}}
ATTRIBUTES = {5249: U32, 5250: U32, 5251: BLOB}
ATTACHMENT = {5238: CIPHER, 5235: STR, 5234: U64, 5240: STR, 5236: B16, 5237: B16, 5248: ("encrypted", ATTRIBUTES)}
MESSAGE = {5172: U32, 5173: U32, 5178: {5179: CIPHER, 5188: ("encrypted", META), 5232: ATTACHMENT}}
TOP = {5120: {5121: U64, 5123: STR, 5124: STR, 5128: U64}, 5152: {5153: U32, 5156: U32, 5157: U32, 5159: UID},
       5168: MESSAGE, 5216: U32, 5221: U32, 5222: U32, 5232: {5234: U64}}
SIZES = {U32: 4, U64: 8, UID: 15, B16: 16}


def tag_iv(iv, key):
    return struct.pack(">H", key) + iv[2:12] + b"\0\0\0\0"


class ImDecoder:
    """keys: conversation id -> (16-byte key, nonce as an integer)."""

    def __init__(self, keys=None):
        self.keys = dict(keys or {})
        self.used = {}
        self.problems = []
        self.last_text = None  # the message text of the request described last, if it had one

    def decrypt(self, key, iv, data, where):
        def seen(block):
            mark = (key, block)
            if mark in self.used:
                self.problems.append("%s: counter block %s reused (first by %s)" % (where, block.hex(), self.used[mark]))
            else:
                self.used[mark] = where
        return aes128.ctr32(key, iv, data, seen)

    def describe(self, action, body):
        """One line for an ACTION's body (the bytes behind the 12-byte header)."""
        items = items_of(body)
        if items is None:
            self.problems.append("%d: items do not tile the body" % action)
            return "%d <malformed>" % action
        ctx = {"action": action, "conv": None, "iv": None, "attachment_iv": None}
        self.last_text = None
        for key, value in items:
            if key == 5120:
                inner = items_of(value) or []
                for k, v in inner:
                    if k == 5121 and len(v) == 8:
                        ctx["conv"] = struct.unpack(">Q", v)[0]
        return " ".join([str(action)] + [self.item(key, value, TOP, ctx) for key, value in items])

    def item(self, key, value, table, ctx):
        kind = table.get(key)
        if kind is None:
            self.problems.append("%d: unexpected key %d" % (ctx["action"], key))
            return "%d:?%s" % (key, value.hex())
        if isinstance(kind, dict):
            return self.container(key, value, kind, ctx)
        if isinstance(kind, tuple):
            plain = self.open_cipher(key, value, ctx)
            if plain is None:
                return "%d:enc[%d]" % (key, len(value))
            return "%d:enc%s" % (key, self.container(key, plain, kind[1], ctx)[len(str(key)):])
        if kind in SIZES and len(value) != SIZES[kind]:
            self.problems.append("%d: key %d has %d bytes" % (ctx["action"], key, len(value)))
            return "%d:?%s" % (key, value.hex())
        if kind == U32:
            v = struct.unpack(">I", value)[0]
            if key == 5173:
                ctx["counter"] = v
            return "%d:u32=%d" % (key, v)
        if kind == U64:
            return "%d:u64=%d" % (key, struct.unpack(">Q", value)[0])
        if kind == STR:
            if not value.endswith(b"\0"):
                self.problems.append("%d: key %d without its terminator" % (ctx["action"], key))
            return '%d:str="%s"' % (key, value.rstrip(b"\0").decode("utf-8", "replace"))
        if kind in (UID, B16):
            return "%d:%s=%s" % (key, kind, value.hex())
        if kind == BLOB:
            return "%d:blob=%s" % (key, value.hex())
        plain = self.open_cipher(key, value, ctx)
        if plain is None:
            return "%d:enc[%d]" % (key, len(value))
        if key == 5179:
            self.last_text = plain.decode("utf-8", "replace")
        return '%d:enc="%s"' % (key, plain.decode("utf-8", "replace"))

    def container(self, key, value, table, ctx):
        items = items_of(value)
        if items is None:
            self.problems.append("%d: container %d does not tile" % (ctx["action"], key))
            return "%d{<malformed>}" % key
        if key == 5232:
            for k, v in items:
                if k == 5237 and len(v) == 16:
                    ctx["attachment_iv"] = v
        return "%d{%s}" % (key, " ".join(self.item(k, v, table, ctx) for k, v in items))

    def open_cipher(self, key, value, ctx):
        """The plain bytes of an encrypted item, or None without its key."""
        entry = self.keys.get(ctx["conv"])
        if entry is None:
            return None
        conv_key, nonce = entry
        where = "%d/%d" % (ctx["action"], key)
        if key in (5238, 5248):
            base = ctx.get("attachment_iv")
            if base is None:
                self.problems.append("%s: no attachment IV before it" % where)
                return None
            return self.decrypt(conv_key, tag_iv(base, key), value, where)
        if "counter" not in ctx:
            self.problems.append("%s: no message counter before it" % where)
            return None
        iv = struct.pack(">QI", nonce, ctx["counter"]) + b"\0\0\0\0"
        return self.decrypt(conv_key, iv if key == 5179 else tag_iv(iv, key), value, where)
