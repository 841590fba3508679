"""A second reader and writer of im.db's message rows, made from the column
table of the message store, for the IM store's tests.

A message travels as one line of "|"-separated fields in the order of the
row: index, cloud index, local, state, type, timestamp, then the fields of
its type, then its metadata ("-" for none). Absent texts are "~".

  describe DB CONVERSATION [PREVIEW]   print the stored messages, by index
  write DB CONVERSATION LINE...        store a conversation row and messages
  exec DB SQL                          run SQL (damaged rows and the like)
"""

import json
import sqlite3
import sys

STUB_TYPES = (8, 13, 15)
CALL_TEXTS = ["interstice_subject_number", "interstice_subject_display_number", "interstice_subject_label",
              "interstice_object_number", "interstice_object_display_number", "interstice_object_label",
              "interstice_original_target_number", "interstice_original_target_display_number",
              "interstice_original_target_label", "interstice_original_target_display_name"]


def is_stub(kind):
    return kind in STUB_TYPES or kind > 18


def int32(value):
    value = (value or 0) & 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def opt(value):
    if value is None:
        return "~"
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def meta_text(meta):
    if not meta:
        return "-"
    reply = meta.get("reply", {})
    out = "v=%d;r=%d,%d,%d,%d,%s;m=" % (meta["version"], reply.get("origin", 0), reply.get("index", 0),
                                         reply.get("type", 0), reply.get("timestamp", 0),
                                         opt(reply.get("payload", {}).get("string")))
    for m in meta.get("mentions", []):
        out += "%d-%d-%d," % (m["start"], m["end"], m["member_index"])
    return out


def read_metadata(text):
    """The metadata column; a value that does not read counts as none."""
    if text is None:
        return "-"
    try:
        meta = json.loads(text)
        if not isinstance(meta, dict) or not isinstance(meta.get("version"), int):
            return "-"
        for m in meta.get("mentions", []):
            if not all(isinstance(m.get(k), int) for k in ("start", "end", "member_index")):
                return "-"
        return meta_text(meta)
    except (ValueError, TypeError, AttributeError):
        return "-"


def read_attachment_meta(text):
    if text is None:
        return None
    try:
        meta = json.loads(text)
        if not isinstance(meta.get("mimetype"), str) or not isinstance(meta.get("filename"), str) \
                or not isinstance(meta.get("filesize"), int):
            return None
        image = meta.get("image", {})
        return "%s,%s,%d,%dx%d" % (meta["mimetype"], meta["filename"], meta["filesize"], image.get("width", 0),
                                   image.get("height", 0))
    except (ValueError, TypeError, AttributeError):
        return None


def blob16(value):
    return isinstance(value, bytes) and len(value) == 16


def describe_row(r):
    kind = r["type"] or 0
    if kind == 14 and not (blob16(r["attachment_iv"]) and blob16(r["attachment_hash"])):
        kind = 8  # not an attachment that can be opened
    out = [str(r["message_index"] or 0), str(r["cloud_index"] or 0), "1" if r["local"] else "0",
           str(r["state"] or 0), str(kind), str(r["timestamp"] or 0)]
    if kind == 0:
        out += [str(r["origin"] or 0), opt(r["payload_string"])]
    elif kind == 7:
        out += [str(r[c] or 0) for c in ("interstice_subject_index", "interstice_call_outcome",
                                         "interstice_call_redirect_reason", "interstice_call_media_status")]
        out += [str(int32(r["interstice_call_duration"])), str(int32(r["interstice_call_start_time"]))]
        out += [opt(r[c]) for c in CALL_TEXTS]
    elif kind == 14:
        meta = read_attachment_meta(r["attachment_meta"])
        path = r["attachment_path"]
        out += [str(r["origin"] or 0), opt(r["payload_string"]), opt(r["attachment_id"]),
                r["attachment_iv"].hex(), r["attachment_hash"].hex(), str(r["attachment_index"] or 0),
                opt(path if path else None), str(r["attachment_state"] or 0)]
        if meta is None and r["attachment_meta"] is not None:
            out += ["-", "~", "~", "0"]  # the columns after a bad meta are not read
        else:
            preview = r["attachment_preview"]
            out += [meta or "-", preview.hex() if preview else "~", opt(r["attachment_preview_path"]),
                    str(r["attachment_max_file_size"] or 0)]
    elif not is_stub(kind):
        out += [str(r["interstice_subject_index"] or 0), str(r["interstice_object_index"] or 0),
                opt(r["interstice_title"]), str((r["interstice_conv_flags"] or 0) & 0xFFFFFFFF)]
    out.append(read_metadata(r["metadata"]))
    return "|".join(out)


def describe(db, conversation, preview="0"):
    con = sqlite3.connect(db)
    con.row_factory = sqlite3.Row
    for r in con.execute("select * from messages where conversation_id = ? and for_preview = ? "
                         "order by message_index", (int(conversation), int(preview))):
        print(describe_row(r))


def parse_metadata(text):
    if text == "-":
        return None
    parts = dict(p.split("=", 1) for p in text.split(";"))
    origin, index, kind, timestamp, string = parts["r"].split(",", 4)
    reply = {"origin": int(origin), "index": int(index), "type": int(kind), "timestamp": int(timestamp)}
    if string != "~":
        reply["payload"] = {"string": string}
    mentions = []
    for m in filter(None, parts["m"].split(",")):
        start, end, member = m.split("-")
        mentions.append({"start": int(start), "member_index": int(member), "end": int(end)})
    return json.dumps({"reply": reply, "version": int(parts["v"]), "mentions": mentions})


def text_or_null(value):
    return None if value == "~" else value


def row_of(conversation, line):
    f = line.split("|")
    kind = int(f[4])
    cloud = int(f[1])
    row = {"conversation_id": conversation, "message_index": int(f[0]), "cloud_index": cloud or None,
           "local": int(f[2]), "state": int(f[3]), "type": kind, "timestamp": int(f[5]), "for_preview": 0}
    rest = f[6:]
    if kind == 0:
        row.update(origin=int(rest[0]), payload_string=text_or_null(rest[1]))
    elif kind == 7:
        names = ["interstice_subject_index", "interstice_call_outcome", "interstice_call_redirect_reason",
                 "interstice_call_media_status", "interstice_call_duration", "interstice_call_start_time"]
        row.update({n: int(v) for n, v in zip(names, rest[:6])})
        row.update({n: text_or_null(v) for n, v in zip(CALL_TEXTS, rest[6:16])})
    elif kind == 14:
        meta = rest[8]
        if meta != "-":
            mime, name, size, dims = meta.split(",")
            width, height = dims.split("x")
            meta = json.dumps({"mimetype": mime, "image": {"width": int(width), "height": int(height)},
                               "filesize": int(size), "filename": name})
        row.update(origin=int(rest[0]), payload_string=text_or_null(rest[1]), attachment_id=text_or_null(rest[2]),
                   attachment_iv=bytes.fromhex(rest[3]), attachment_hash=bytes.fromhex(rest[4]),
                   attachment_index=int(rest[5]), attachment_path=text_or_null(rest[6]),
                   attachment_state=int(rest[7]), attachment_meta=None if meta == "-" else meta,
                   attachment_preview=None if rest[9] == "~" else bytes.fromhex(rest[9]),
                   attachment_preview_path=text_or_null(rest[10]), attachment_max_file_size=int(rest[11]))
    elif not is_stub(kind):
        row.update(interstice_subject_index=int(rest[0]), interstice_object_index=int(rest[1]),
                   interstice_title=text_or_null(rest[2]), interstice_conv_flags=int(rest[3]))
    if not is_stub(kind):
        row["metadata"] = parse_metadata(f[-1])
    return row


def write(db, conversation, *lines):
    conversation = int(conversation)
    con = sqlite3.connect(db)
    con.execute("insert or replace into conversations (id, type, title, encryption_key) values (?, 1, 'py', ?)",
                (conversation, bytes(range(16))))
    for line in lines:
        row = row_of(conversation, line)
        names = ", ".join(row)
        marks = ", ".join("?" for _ in row)
        con.execute("insert or replace into messages (%s) values (%s)" % (names, marks), list(row.values()))
    con.commit()


def execute(db, sql):
    con = sqlite3.connect(db)
    con.executescript(sql)
    con.commit()


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"describe": describe, "write": write, "exec": execute}[command](*args)
