"""Decodes and describes the requests a client sends over EVSIP.

Written from the wire format alone. Each request is checked against its own
item table (key, kind, nesting); strings are read in the form the message's
header version selects: UTF-8 from version 0.7 on, with 0x08 bytes around
bold runs, UTF-32 (bit 31 marks bold) before. Bold text is shown between
"<b>" and "</b>".

summary() gives one line per request, e.g.
    2052 DIAL_CONTACT 2560:u32=1 791:u32=1 2945:u32=0 2840{2842:s8="sip:a@b"}
"""

import struct

ACTION, REPLY, TUNNELED = 0, 1, 2

U32, I32, U64, STRING, RAW, BYTES = "u32", "i32", "u64", "string", "raw", "bytes"

# Keys that a number or URI may travel under: any key, holding 2842.
NUMBER = {2842: STRING}
ANY_NUMBER_CONTAINER = "any_number_container"

CALL = {769: U32}
CALL_PARTICIPANT = {769: U32, 1025: U32}
STREAM = {1281: U32, 1282: U32, 1296: U32}
VIEWPORTS = {304: {305: {313: U32, 306: U32}}}
LIST_REQUEST = {2562: U32, 2560: U32, 2561: U32, 2563: U32, 2564: U32, 2565: STRING, 2567: U32, 2568: U32,
                2566: U32, 2571: U32, 2569: U32, 2948: U32}
PERIPHERAL = {4867: U32, 4868: RAW, 4869: RAW, 4870: RAW}
SETTINGS_INTERNAL = {9: U32, 5: {2003: U32, 2002: U32}, 6: {4005: U32, 4006: U32}, 7: {3001: U32, 3006: U32}}

# ACTION id: (name, item table). A table maps key to a kind, to a nested
# table (a container) or to several kinds told apart by their length.
REQUESTS = {
    512: ("ANSWER", {769: U32, 791: U32}),
    513: ("NEWCALL", {}),
    514: ("HOME", {}),
    515: ("DIGIT", {791: U32, 1536: U32}),
    516: ("AUDIO_MUTE", {}),
    517: ("VIDEO_MUTE", {}),
    518: ("UPDATE_HANDSET", {268: U32}),
    519: ("HANDSET", {}),
    520: ("HEADSET", {}),
    521: ("SPEAKER", {}),
    522: ("UPDATE_HEADSET", {272: U32}),
    524: ("STATUS", {276: U32, 314: U64}),
    527: ("INVITE_USER", {384: STRING, 386: U32}),
    528: ("SET_APN_TOKEN", {285: BYTES}),
    529: ("SET_CALL_TYPE", {769: U32, 791: U32}),
    530: ("SET_CALL_LAYOUT", {769: U32, 802: U32}),
    257: ("SETTINGS", {3072: {3073: STRING, 3074: STRING, 3075: SETTINGS_INTERNAL}}),
    768: ("DND_OFF", {}),
    769: ("DND_ON", {317: U64}),
    772: ("OPEN_CONTACTS", {}),
    773: ("SELECT_LINE", {513: U32, 519: U32}),
    775: ("IGNORECALL", CALL),
    776: ("HOLD", CALL),
    777: ("RESUME", CALL),
    778: ("ENDCALL", CALL),
    779: ("REJECT", CALL),
    780: ("SET_CALL_FORWARDING", {261: U32, 262: STRING}),
    781: ("OPEN_EXTERNAL_MAILBOX", {}),
    782: ("CHANGE_MAILBOX_GREETING", {}),
    783: ("JOIN_SCHEDULED_CONF", {2560: U32, 791: U32, 705: U32}),
    784: ("MANAGE_CONFERENCES", {}),
    785: ("SUPPORT", {}),
    786: ("DIAL_VVM_PILOT", {2560: U32}),
    787: ("START_BANDWIDTH_TEST", {}),
    788: ("CAMERA_POSITION", {1681: U32, 1668: U32, 1680: {1682: U32, 1683: U32, 1684: U32, 1685: U32}}),
    789: ("CAMERA_POSITION_FAILED", {1681: U32, 1669: U32}),
    790: ("DIAL_BY_UID", {791: U32, 2852: BYTES}),
    791: ("SELFVIEW_ON", CALL),
    792: ("SELFVIEW_OFF", CALL),
    1024: ("STARTCONF", CALL),
    1025: ("CANCELCONF", CALL),
    1026: ("ADD_PARTICIPANT", CALL),
    1027: ("CONFERENCE", CALL),
    1028: ("CONFERENCE_BUTTON", {769: U32, 789: U32, 790: U32}),
    1152: ("MUTE_PARTICIPANT", CALL_PARTICIPANT),
    1153: ("UNMUTE_PARTICIPANT", CALL_PARTICIPANT),
    1154: ("KICK", CALL_PARTICIPANT),
    1155: ("MAKE_PRESENTER", CALL_PARTICIPANT),
    1156: ("UNMAKE_PRESENTER", CALL_PARTICIPANT),
    1280: ("STARTTRANS", CALL),
    1281: ("TRANSFER", CALL),
    1536: ("ATTACH_DEVICE", {4: U32, 294: U32, 295: U32, 277: U32, 278: U32, **VIEWPORTS}),
    1537: ("REMOVE_DEVICE", {4: U32}),
    1538: ("FAR_END_CAMERA_CONTROL", {1344: {1345: U32, 1346: U32, 1347: U32}}),
    1539: ("ATTACH_AUDIO_DEVICE", {4: U32}),
    1540: ("UPDATE_VIDEO_DEVICE", VIEWPORTS),
    1792: ("MEDIA_SHARE_SCREEN_START", CALL),
    1793: ("MEDIA_SHARE_SCREEN_STOP", CALL),
    1794: ("MEDIA_VIDEO_FAST_UPDATE", STREAM),
    1795: ("MEDIA_STREAM_ACK", STREAM),
    1796: ("MEDIA_STATS", {**STREAM, **{k: U32 for k in (1297, 1298, 1299, 1300, 1302, 1303, 1304, 1305, 1309, 1310)},
                           **{k: BYTES for k in (1306, 1307, 1308, 1311)}}),
    1797: ("MEDIA_STREAM_NACK", {**STREAM, 1301: U32}),
    1798: ("MEDIA_RECORD_START", CALL),
    1799: ("MEDIA_RECORD_STOP", CALL),
    1872: ("TELEPHONY_EVENT_START", {1538: U32, 1537: U32}),
    1873: ("TELEPHONY_EVENT_END", {1538: U32, 1537: U32}),
    1921: ("REPORT_MEDIA_TUNNEL_STATE", {1425: U32, 1426: U32, 1431: U32, 1432: STRING}),
    1922: ("REPORT_TUNNEL_STATS", {1441: U32, 1442: U32, 1451: U32, 1450: U32,
                                   **{k: BYTES for k in (1446, 1447, 1448, 1449)}}),
    2048: ("GET_CONTACT_LIST", LIST_REQUEST),
    2049: ("GET_CONTACT_DETAIL", {2945: U32, 2560: U32, 2561: U32, 2565: STRING, 2824: (U32, BYTES), 2566: U32,
                                  2569: U32, 2571: U32, 2852: BYTES}),
    2050: ("CLOSE_CONTACT_LIST", {2562: U32, 2571: U32}),
    2052: ("DIAL_CONTACT", {2560: U32, 791: U32, 2945: U32, 2824: (U32, BYTES), 2566: U32, 2571: U32,
                            ANY_NUMBER_CONTAINER: NUMBER}),
    2053: ("ADD_AS_FAVOURITE", {2945: U32, 2824: (U32, U64), 2561: U32, ANY_NUMBER_CONTAINER: NUMBER}),
    2054: ("REMOVE_FAVOURITE", {2945: U32, 2824: (U32, U64)}),
    2055: ("CLEAR_RECENT_CALLS", {}),
    2056: ("NEW_CONTACT", {2817: {2824: U32, 2825: STRING, ANY_NUMBER_CONTAINER: NUMBER}}),
    2057: ("UPDATE_CONTACT", {2817: {2824: U32, 2825: STRING, ANY_NUMBER_CONTAINER: NUMBER}}),
    2058: ("REMOVE_CONTACT", {2824: U32}),
    2059: ("CLEAR_MISSED_CALL_COUNT", {2834: U32}),
    2304: ("TUNNEL_OPEN", {3330: U32, 3329: U32}),
    2305: ("TUNNEL_CLOSE", {3330: U32, 3329: U32}),
    2816: ("REPORT_PERIPHERALS", {4864: {4865: U32, 4866: PERIPHERAL}}),
    2817: ("REPORT_AEC_STATS", {5376: U32}),
    3095: ("IM_RESPONSE_ACK", {5216: U32}),
}

# Requests carried inside an EVSIP tunnel, named by key 3584.
TUNNELED_REQUESTS = {
    2560: ("VVM_GET_MESSAGES", {3584: U32, 2563: U32, 2564: U32}),
    2561: ("VVM_MARK_AS_READ", {3584: U32, 3969: U32}),
    2562: ("VVM_DELETE_MESSAGE", {3584: U32, 3969: U32}),
}

WIDTH = {U32: 4, I32: 4, U64: 8}


def items_of(data):
    """(key, value) pairs tiling data exactly; None when they do not."""
    out, at = [], 0
    while at < len(data):
        if len(data) - at < 8:
            return None
        key, length = struct.unpack_from(">II", data, at)
        if length > len(data) - at - 8:
            return None
        out.append((key, data[at + 8:at + 8 + length]))
        at += 8 + length
    return out


def utf8_text(value, problems, key):
    if not value.endswith(b"\0"):
        problems.append("key %d: string without its terminator" % key)
        return None
    raw = value[:-1]
    if b"\0" in raw:
        problems.append("key %d: zero byte inside a string" % key)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append("key %d: %s" % (key, e))
        return None
    out, bold = [], False
    for ch in text:
        if ch == "\b":
            bold = not bold
            out.append("<b>" if bold else "</b>")
        else:
            out.append(ch)
    if bold:
        problems.append("key %d: bold run not closed" % key)
    return "".join(out)


def utf32_text(value, problems, key):
    if len(value) % 4 or len(value) < 4 or value[-4:] != b"\0\0\0\0":
        problems.append("key %d: UTF-32 string of %d bytes without its terminator" % (key, len(value)))
        return None
    out, bold = [], False
    for (code,) in struct.iter_unpack(">I", value[:-4]):
        want = bool(code & 0x80000000)
        if want != bold:
            out.append("<b>" if want else "</b>")
            bold = want
        code &= 0x7FFFFFFF
        if code == 0 or code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
            problems.append("key %d: character %#x" % (key, code))
            return None
        out.append(chr(code))
    if bold:
        out.append("</b>")
    return "".join(out)


def decode_item(key, value, spec, utf8, problems):
    entry = {"key": key}
    if isinstance(spec, dict):
        entry["kind"] = "container"
        inner = items_of(value)
        if inner is None:
            problems.append("key %d: items do not tile the container" % key)
            entry["items"] = []
        else:
            entry["items"] = decode_items(inner, spec, utf8, problems)
        return entry
    kinds = spec if isinstance(spec, tuple) else (spec,)
    kind = next((k for k in kinds if WIDTH.get(k, len(value)) == len(value)), None)
    if kind is None:
        problems.append("key %d: %d bytes for %s" % (key, len(value), "/".join(kinds)))
        entry.update(kind="bytes", value=value.hex())
        return entry
    entry["kind"] = kind
    if kind in (U32, U64):
        entry["value"] = int.from_bytes(value, "big")
    elif kind == I32:
        entry["value"] = struct.unpack(">i", value)[0]
    elif kind == STRING:
        entry["kind"] = "utf8" if utf8 else "utf32"
        entry["value"] = (utf8_text if utf8 else utf32_text)(value, problems, key)
    elif kind == RAW:
        entry["value"] = utf8_text(value, problems, key)
    else:
        entry["value"] = value.hex()
    return entry


def decode_items(items, table, utf8, problems):
    out = []
    for key, value in items:
        spec = table.get(key)
        if spec is None and ANY_NUMBER_CONTAINER in table:
            spec = table[ANY_NUMBER_CONTAINER]
        if spec is None:
            problems.append("key %d is not an item of this request" % key)
            out.append({"key": key, "kind": "unknown", "value": value.hex()})
            continue
        out.append(decode_item(key, value, spec, utf8, problems))
    return out


def decode(payload):
    """The request in a message body, or None when it is not a request."""
    if len(payload) < 12:
        return None
    major, minor, msg_type, msg_id = struct.unpack_from(">HHII", payload)
    utf8 = major != 0 or minor > 6
    items = items_of(payload[12:])
    problems = []
    if msg_type == ACTION and msg_id in REQUESTS:
        name, table = REQUESTS[msg_id]
    elif msg_type == TUNNELED:
        first = items[0] if items else None
        inner = struct.unpack(">I", first[1])[0] if first and first[0] == 3584 and len(first[1]) == 4 else None
        if inner not in TUNNELED_REQUESTS:
            problems.append("tunneled message without a known key 3584 first")
            name, table = "TUNNELED", {}
        else:
            name, table = TUNNELED_REQUESTS[inner]
    else:
        return None
    if items is None:
        problems.append("items do not tile the message")
        items = []
    decoded = decode_items(items, table, utf8, problems)
    request = {"name": name, "type": msg_type, "id": msg_id, "version": "%d.%d" % (major, minor),
               "items": decoded, "problems": problems}
    request["summary"] = summary(request)
    return request


def describe_items(items):
    parts = []
    for entry in items:
        kind = entry["kind"]
        if kind == "container":
            parts.append("%d{%s}" % (entry["key"], describe_items(entry["items"])))
        elif kind in ("utf8", "utf32", RAW):
            short = {"utf8": "s8", "utf32": "s32", RAW: "raw"}[kind]
            parts.append('%d:%s="%s"' % (entry["key"], short, entry["value"]))
        else:
            parts.append("%d:%s=%s" % (entry["key"], kind, entry["value"]))
    return " ".join(parts)


def summary(request):
    head = "%d %s" % (request["id"], request["name"]) if request["type"] == ACTION else \
        "tunnel=%d %s" % (request["id"], request["name"])
    items = describe_items(request["items"])
    return head + (" " + items if items else "")
