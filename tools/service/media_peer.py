#!/usr/bin/env python3
"""The media peer role of the stand-in service: H.264 video over RTP.

Plays an Annex B file as RFC 6184 packets (single NAL unit, STAP-A, FU-A at
a chosen MTU) or as QZV packets (5-byte prefix: index, k, m, 16-bit
little-endian length; groups of 8 media packets followed by Reed-Solomon
parity from this file's own GF(2^8) code), and receives either kind back
into an Annex B file. Loopback only; ports are options. Every packet sent or
received is one JSON line on standard output: seq, ts, marker, NAL types,
FU start/end, prefix fields and sequence gaps.

Scripted faults on the packets played: drops (a list of positions, a
seeded Bernoulli share or bursts), reordering, duplicates, an SSRC change
and hostile prefixes (k + m above 100, index k + m, lengths 1471 and 1472).
A UDP control socket (--control-port) takes JSON commands: {"stats": true}
answers with counters, {"stop": true} ends the role.

While playing, --rtcp-port listens for the receiver's RTCP feedback and
logs every compound as one JSON line: picture loss indications (PT 206
FMT 1), QUORVANE ACK/NACK (PT 60) and QUORVANE_RR loss reports (PT 61).

The feedback role sends what a receiver would, one compound per JSON line
read on standard input ({"compound": [...]}, answered by {"rtcp_sent": hex}):
"pli" (PT 206 FMT 1), "fir" (the old PT 192), "psfb_fir" (PT 206 FMT 4),
"rr" (its counters rise by the "packets" and "lost" given), "ack" and
"nack" (PT 60 with "seq") and "loss" (PT 61 with eight "counters").

The rtcp role is the far end of a call's RTCP: from --rtcp-port it sends
SR plus SDES to --port every --sr-min to --sr-max seconds (seeded), with an
NTP clock that reads the wall clock plus --ntp-skew-ms and drifts by
--ntp-drift-ms more at every report after the first; each SR is followed by
an RR whose block carries the last-SR and delay-since-last-SR of the last
SR it received. Every compound received is one JSON line {"rtcp": [...]}
with each packet's type, count, SSRC, report blocks and CNAME.

The audio role is the far end of a call's audio (audio_peer.py).

The lipsync role sends a call's audio (G.711 A-law silence, 20 ms packets)
from --source-port to --port and its video (one small H.264 picture a
frame at --fps) from --video-source-port to --video-port, both captured at
the same instants, with an SR for each stream from the RTP port + 1 to the
client's RTP port + 1 every second. The video reports' NTP clock is the
audio's plus --video-ntp-offset-ms, and drifts by --ntp-drift-ms more at
every report after the first. Runs for --duration seconds.

The relay role forwards every packet from --port to --forward, dropping a
seeded Bernoulli share (--loss, --seed), and logs each as relayed or
dropped, until standard input ends or --duration passes.
"""

import argparse
import json
import random
import select
import socket
import struct
import sys
import time

import audio_peer

# ---- GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, generator 2.
GF_EXP = [0] * 510
GF_LOG = [0] * 256
_v = 1
for _i in range(255):
    GF_EXP[_i] = _v
    GF_LOG[_v] = _i
    _v <<= 1
    if _v & 0x100:
        _v ^= 0x11D
for _i in range(255, 510):
    GF_EXP[_i] = GF_EXP[_i - 255]
GF_LOG[0] = 255


def gf_mul(a, b):
    if a == 0 or b == 0:
        return 0
    return GF_EXP[GF_LOG[a] + GF_LOG[b]]


def gf_inv(a):
    return GF_EXP[255 - GF_LOG[a]]


def invert(matrix):
    """Gauss-Jordan inverse of a k x k list of rows; None when singular."""
    k = len(matrix)
    a = [row[:] + [1 if i == j else 0 for j in range(k)] for i, row in enumerate(matrix)]
    for col in range(k):
        pivot = next((r for r in range(col, k) if a[r][col]), None)
        if pivot is None:
            return None
        a[col], a[pivot] = a[pivot], a[col]
        inv = gf_inv(a[col][col])
        a[col] = [gf_mul(inv, x) for x in a[col]]
        for r in range(k):
            if r != col and a[r][col]:
                c = a[r][col]
                a[r] = [x ^ gf_mul(c, y) for x, y in zip(a[r], a[col])]
    return [row[k:] for row in a]


class Code:
    """The systematic code of k sources and n packets (the receiver's own)."""

    def __init__(self, k, n):
        self.k, self.n = k, n
        vdm = [[1] + [0] * (k - 1)] + [[GF_EXP[((r - 1) * c) % 255] for c in range(k)] for r in range(1, n)]
        top = invert(vdm[:k])
        self.rows = [[1 if i == j else 0 for j in range(k)] for i in range(k)]
        for r in range(k, n):
            self.rows.append([self._dot(vdm[r], [top[i][c] for i in range(k)]) for c in range(k)])

    @staticmethod
    def _dot(a, b):
        out = 0
        for x, y in zip(a, b):
            out ^= gf_mul(x, y)
        return out

    @staticmethod
    def _combine(coefficients, packets):
        size = len(packets[0])
        out = bytearray(size)
        for c, p in zip(coefficients, packets):
            if c:
                table = [gf_mul(c, x) for x in range(256)]
                for i in range(size):
                    out[i] ^= table[p[i]]
        return bytes(out)

    def encode(self, sources, index):
        return bytes(sources[index]) if index < self.k else self._combine(self.rows[index], sources)

    def decode(self, packets):
        """packets: {index: bytes} with k entries; the k sources, or None."""
        indices = sorted(packets)[: self.k]
        inverse = invert([self.rows[i] for i in indices])
        if inverse is None:
            return None
        held = [packets[i] for i in indices]
        return [packets[i] if i in packets else self._combine(inverse[i], held) for i in range(self.k)]


# ---- H.264 over RTP
def split_annexb(data):
    units, i, n = [], 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for j, s in enumerate(starts):
        end = starts[j + 1] - 3 if j + 1 < len(starts) else n
        unit = data[s:end].rstrip(b"\0")
        if unit:
            units.append(unit)
    return units


def pictures(units):
    """Lists of units, one a picture: a picture starts at a slice whose
    first_mb_in_slice is 0 or at a non-slice unit after slices."""
    out, current, has_slice = [], [], False
    for u in units:
        t = u[0] & 0x1F
        slice_unit = t in (1, 5)
        if current and has_slice and (not slice_unit or (len(u) > 1 and u[1] & 0x80)):
            out.append(current)
            current, has_slice = [], False
        current.append(u)
        has_slice = has_slice or slice_unit
    if current:
        out.append(current)
    return out


def payloads(picture, room, stap):
    """RFC 6184 payloads of one picture within `room` bytes each."""
    out, i = [], 0
    while i < len(picture):
        u = picture[i]
        if len(u) > room:
            data, offset = u[1:], 0
            while offset < len(data):
                part = data[offset:offset + room - 2]
                start, end = offset == 0, offset + len(part) >= len(data)
                out.append(bytes([(u[0] & 0xE0) | 28, (0x80 if start else 0) | (0x40 if end else 0) | (u[0] & 0x1F)]) + part)
                offset += len(part)
            i += 1
            continue
        if stap and i + 1 < len(picture) and 1 + 2 + len(u) + 2 + len(picture[i + 1]) <= room:
            body, f, nri, used = b"", 0, 0, 1
            while i < len(picture) and used + 2 + len(picture[i]) <= room:
                body += struct.pack(">H", len(picture[i])) + picture[i]
                f |= picture[i][0] & 0x80
                nri = max(nri, picture[i][0] & 0x60)
                used += 2 + len(picture[i])
                i += 1
            out.append(bytes([f | nri | 24]) + body)
            continue
        out.append(u)
        i += 1
    return out


def rtp_header(seq, ts, ssrc, marker, pt=96):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)


def build_packets(units, mtu, stap, qzv, fec, fps, ssrc=0x5EED0001):
    """(seq, bytes) of the whole stream, in sending order."""
    header = 12 + (5 if qzv else 0)
    room = mtu - header
    if qzv:
        room = min(room, 1470)
    packets, seq = [], 1000
    group, group_ts = [], 0
    for n, picture in enumerate(pictures(units)):
        ts = n * 90000 // fps
        parts = payloads(picture, room, stap)
        for j, p in enumerate(parts):
            marker = j == len(parts) - 1
            if not qzv:
                packets.append((seq, rtp_header(seq, ts, ssrc, marker) + p))
            elif not fec:
                packets.append((seq, rtp_header(seq, ts, ssrc, marker) + bytes([j & 0xFF, 0, 0]) + struct.pack("<H", len(p)) + p))
            else:
                group.append(struct.pack("<H", len(p)) + p)
                group_ts = ts
                packets.append((seq, rtp_header(seq, ts, ssrc, marker) + bytes([len(group) - 1, 8, fec]) + group[-1]))
                if len(group) == 8:
                    seq += 1
                    size = max(len(g) for g in group)
                    code = Code(8, 8 + fec)
                    padded = [g + bytes(size - len(g)) for g in group]
                    for k in range(fec):
                        parity = code.encode(padded, 8 + k)
                        packets.append((seq, rtp_header(seq, group_ts, ssrc, True) + bytes([8 + k, 8, fec]) + parity))
                        seq += 1
                    group = []
                    continue
            seq += 1
    return packets


def describe(packet, qzv):
    if len(packet) < 12:
        return {"short": len(packet)}
    b0, b1, seq, ts, ssrc = struct.unpack(">BBHII", packet[:12])
    at = 12 + 4 * (b0 & 0x0F)
    if b0 & 0x10 and len(packet) >= at + 4:
        at += 4 + 4 * struct.unpack(">H", packet[at + 2:at + 4])[0]
    entry = {"seq": seq, "ts": ts, "marker": b1 >> 7, "ssrc": ssrc}
    if qzv and len(packet) >= at + 5:
        index, k, m = packet[at], packet[at + 1], packet[at + 2] & 0x0F
        entry["prefix"] = {"index": index, "k": k, "m": m, "length": packet[at + 3] | packet[at + 4] << 8}
        at += 5
        if k and index >= k:
            entry["parity"] = True
            return entry
    payload = packet[at:]
    if payload:
        t = payload[0] & 0x1F
        entry["type"] = t
        if t == 28 and len(payload) > 1:
            entry["fu"] = {"type": payload[1] & 0x1F, "start": payload[1] >> 7, "end": (payload[1] >> 6) & 1}
        elif t == 24:
            types, i = [], 1
            while i + 2 <= len(payload):
                size = struct.unpack(">H", payload[i:i + 2])[0]
                if size and i + 2 < len(payload):
                    types.append(payload[i + 2] & 0x1F)
                i += 2 + size
            entry["nal_types"] = types
        else:
            entry["nal_types"] = [t]
    return entry


def say(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def impair(packets, args):
    rng = random.Random(args.seed)
    drop = set(args.drop or [])
    if args.loss:
        drop |= {i for i in range(len(packets)) if rng.random() < args.loss}
    for start in args.burst or []:
        drop |= set(range(start, start + args.burst_length))
    out = [p for i, p in enumerate(packets) if i not in drop]
    for i in args.duplicate or []:
        if i < len(out):
            out.insert(i + 1, out[i])
    for i in args.swap or []:
        if i + 1 < len(out):
            out[i], out[i + 1] = out[i + 1], out[i]
    if args.ssrc_change_at is not None:
        out = [(s, p if i < args.ssrc_change_at else p[:8] + struct.pack(">I", 0x5EED0002) + p[12:])
               for i, (s, p) in enumerate(out)]
    for name in args.hostile or []:
        seq = (out[-1][0] + 1) if out else 1
        fields = {"k_plus_m_above_100": (0, 90, 11, 10), "index_k_plus_m": (10, 8, 2, 10),
                  "length_1471": (0, 8, 2, 1471), "length_1472": (0, 8, 2, 1472)}[name]
        body = bytes(fields[:3]) + struct.pack("<H", fields[3]) + bytes([0x41]) + bytes(min(fields[3], 1470))
        out.append((seq, rtp_header(seq, 0, 0x5EED0001, False) + body))
    return out


def describe_rtcp(data):
    """The packets of one RTCP compound; a malformed tail ends the list."""
    packets, at = [], 0
    while at + 4 <= len(data):
        b0, pt, words = struct.unpack(">BBH", data[at:at + 4])
        body = data[at + 4:at + 4 + 4 * words]
        if len(body) != 4 * words:
            packets.append({"malformed": data[at:].hex()})
            break
        entry = {"pt": pt, "count": b0 & 0x1F}
        if pt == 206 and len(body) >= 8:
            entry["sender_ssrc"], entry["media_ssrc"] = struct.unpack(">II", body[:8])
            entry["fmt"] = b0 & 0x1F
        elif pt == 60 and len(body) == 4:
            entry["ack"] = body[0]
            entry["seq"] = struct.unpack(">H", body[1:3])[0]
        elif pt == 61 and len(body) >= 4:
            entry["loss"] = list(body[4:12])
        packets.append(entry)
        at += 4 + 4 * words
    return packets


def drain_rtcp(rtcp, timeout):
    """Logs the compounds that arrive within timeout seconds; their number."""
    got = 0
    deadline = time.monotonic() + timeout
    while rtcp is not None:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([rtcp], [], [], max(left, 0))
        if not ready:
            break
        data = rtcp.recv(65536)
        say(rtcp=describe_rtcp(data), hex=data.hex())
        got += 1
    return got


def rtcp_header(count, pt, body):
    return struct.pack(">BBH", 0x80 | count, pt, len(body) // 4) + body


class Feedback:
    """Compounds a receiver sends; its report counters only rise."""

    SENDER, MEDIA = 0xFEEDB0C5, 0x5EED0001

    def __init__(self):
        self.highest, self.lost = 1000, 0

    def packet(self, item):
        kind = item["kind"]
        if kind in ("pli", "psfb_fir"):
            return rtcp_header(1 if kind == "pli" else 4, 206, struct.pack(">II", self.SENDER, self.MEDIA))
        if kind == "fir":
            return rtcp_header(0, 192, struct.pack(">I", self.MEDIA))
        if kind == "rr":
            self.highest += item.get("packets", 0)
            self.lost += item.get("lost", 0)
            block = struct.pack(">IB", self.MEDIA, item.get("fraction", 0)) + (self.lost & 0xFFFFFF).to_bytes(3, "big")
            block += struct.pack(">IIII", self.highest, 0, 0, 0)
            return rtcp_header(1, 201, struct.pack(">I", self.SENDER) + block)
        if kind in ("ack", "nack"):
            return rtcp_header(0, 60, struct.pack(">BHB", kind == "ack", item["seq"] & 0xFFFF, 0))
        if kind == "loss":
            return rtcp_header(0, 61, bytes(4) + bytes(item["counters"]))
        raise ValueError("unknown feedback kind " + kind)


def sender(args):
    """The socket a role sends from: --source-port, else any port."""
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if args.source_port:
        out.bind(("127.0.0.1", args.source_port))
    return out


def feedback(args):
    out = sender(args)
    state = Feedback()
    say(feedback_ready=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        data = b"".join(state.packet(item) for item in json.loads(line)["compound"])
        out.sendto(data, ("127.0.0.1", args.port))
        say(rtcp_sent=data.hex())


def relay(args, control):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    rx.bind(("127.0.0.1", args.port))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rng = random.Random(args.seed)
    stats = {"relayed": 0, "dropped": 0}
    say(listening=rx.getsockname()[1])
    deadline = time.time() + args.duration
    while time.time() < deadline:
        if serve_control(control, stats, 0) == "stop":
            break
        ready, _, _ = select.select([rx, sys.stdin], [], [], 0.05)
        if sys.stdin in ready and not sys.stdin.readline():
            break
        if rx not in ready:
            continue
        packet = rx.recv(65536)
        seq = struct.unpack(">H", packet[2:4])[0] if len(packet) >= 4 else None
        if rng.random() < args.loss:
            stats["dropped"] += 1
            say(dropped=seq)
            continue
        out.sendto(packet, ("127.0.0.1", args.forward))
        stats["relayed"] += 1
        say(relayed=seq)
    say(done=True, **stats)


def play(args, control):
    with open(args.annexb, "rb") as f:
        units = split_annexb(f.read())
    packets = impair(build_packets(units, args.mtu, args.stap, args.mode == "qzv", args.fec, args.fps), args)
    rtcp = None
    if args.rtcp_port >= 0:
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp.bind(("127.0.0.1", args.rtcp_port))
        say(rtcp_listening=rtcp.getsockname()[1])
    out = sender(args)
    sent = received = 0
    for seq, p in packets:
        out.sendto(p, ("127.0.0.1", args.port))
        sent += 1
        say(sent=describe(p, args.mode == "qzv"), size=len(p))
        serve_control(control, {"sent": sent, "rtcp": received}, 0)
        received += drain_rtcp(rtcp, 0)
        time.sleep(args.gap_ms / 1000.0)
    received += drain_rtcp(rtcp, args.rtcp_linger)
    say(done=True, packets=sent, rtcp=received)


def receive(args, control):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", args.port))
    say(listening=rx.getsockname()[1])
    qzv = args.mode == "qzv"
    last, units, fu = None, [], None
    group = {}
    stats = {"received": 0}
    deadline = time.time() + args.duration
    while time.time() < deadline:
        if serve_control(control, stats, 0) == "stop":
            break
        ready, _, _ = select.select([rx], [], [], 0.05)
        if not ready:
            continue
        packet = rx.recv(65536)
        stats["received"] += 1
        entry = describe(packet, qzv)
        seq = entry.get("seq")
        if last is not None and seq is not None:
            gap = ((seq - last) & 0xFFFF) - 1
            if gap:
                entry["gap"] = gap
        last = seq
        say(received=entry, size=len(packet))
        payload = rtp_payload(packet, qzv)
        if payload is None:
            continue
        if not qzv:
            fu = depacketise(payload, units, fu)
            continue
        pre = entry["prefix"]
        k, m, index, length = pre["k"], pre["m"], pre["index"], pre["length"]
        if k + m > 100 or (k and index >= k + m) or ((index < k or not k) and length > len(payload) - 5) \
                or len(payload) - 3 > 1472:
            say(refused=pre)
            continue
        if not k:
            fu = flush(group, units, fu)
            group = {}
            fu = depacketise(payload[5:5 + length], units, fu)
            continue
        group_base = (seq - index) & 0xFFFF
        if group.get("base") != group_base:
            fu = flush(group, units, fu)
            group = {"base": group_base, "k": k, "m": m, "held": {}, "done": False}
        if group["done"]:
            continue
        group["held"][index] = payload[3:]
        media = [i for i in group["held"] if i < k]
        if len(media) == k or len(group["held"]) >= k:
            if len(media) < k:
                size = max(len(g) for g in group["held"].values())
                sources = Code(k, k + m).decode({i: g + bytes(size - len(g)) for i, g in group["held"].items()})
                if sources is None:
                    continue
                say(rebuilt=sorted(set(range(k)) - set(media)))
                group["held"] = dict(enumerate(sources))
            fu = flush(group, units, fu)
            group["done"] = True
    fu = flush(group, units, fu)
    with open(args.output, "wb") as f:
        for u in units:
            f.write(b"\0\0\0\1" + u)
    say(done=True, units=len(units))


def flush(group, units, fu):
    """A group's media packets in index order (those held, after a rebuild all)."""
    if not group or group.get("done"):
        return fu
    for index in sorted(i for i in group["held"] if i < group["k"]):
        slot = group["held"][index]
        length = slot[0] | slot[1] << 8 if len(slot) >= 2 else 0
        if length <= len(slot) - 2:
            fu = depacketise(slot[2:2 + length], units, fu)
    group["done"] = True
    return fu


def rtp_payload(packet, qzv):
    if len(packet) < 12:
        return None
    at = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        if len(packet) < at + 4:
            return None
        at += 4 + 4 * struct.unpack(">H", packet[at + 2:at + 4])[0]
    if len(packet) < at + (5 if qzv else 1):
        return None
    return packet[at:]


def depacketise(payload, units, fu):
    if not payload:
        return fu
    t = payload[0] & 0x1F
    if t == 28 and len(payload) > 1:
        if payload[1] & 0x80:
            fu = bytearray([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
        if fu is not None:
            fu += payload[2:]
            if payload[1] & 0x40:
                units.append(bytes(fu))
                fu = None
        return fu
    if t == 24:
        i = 1
        while i + 2 <= len(payload):
            size = struct.unpack(">H", payload[i:i + 2])[0]
            if size and i + 2 + size <= len(payload):
                units.append(payload[i + 2:i + 2 + size])
            i += 2 + size
        return None
    if t <= 23:
        units.append(bytes(payload))
    return None


def serve_control(control, stats, timeout):
    if control is None:
        return None
    ready, _, _ = select.select([control], [], [], timeout)
    if not ready:
        return None
    data, peer = control.recvfrom(4096)
    try:
        command = json.loads(data)
    except ValueError:
        command = {}
    control.sendto(json.dumps(stats, sort_keys=True).encode(), peer)
    return "stop" if command.get("stop") else None


def ntp_words(ms):
    seconds = int(ms // 1000)
    fraction = int((ms % 1000) * (1 << 32) // 1000)
    return seconds & 0xFFFFFFFF, fraction & 0xFFFFFFFF


def decode_compound(data):
    packets = []
    at = 0
    while at + 8 <= len(data):
        first, pt, words = struct.unpack(">BBH", data[at:at + 4])
        end = at + (words + 1) * 4
        if first >> 6 != 2 or end > len(data):
            packets.append({"malformed": at})
            break
        count = first & 31
        ssrc = struct.unpack(">I", data[at + 4:at + 8])[0]
        item = {"pt": pt, "count": count, "ssrc": ssrc}
        body = data[at + 8:end]
        if pt in (200, 201):
            offset = 20 if pt == 200 else 0
            if pt == 200:
                item["ntp"] = list(struct.unpack(">II", body[0:8]))
                item["packets"], item["octets"] = struct.unpack(">II", body[12:20])
            blocks = []
            for k in range(count):
                b = body[offset + 24 * k:offset + 24 * (k + 1)]
                if len(b) < 24:
                    break
                src, lost, highest, jitter, lsr, dlsr = struct.unpack(">IIIIII", b)
                blocks.append({"ssrc": src, "fraction": lost >> 24, "cumulative": lost & 0xFFFFFF,
                               "highest": highest, "jitter": jitter, "lsr": lsr, "dlsr": dlsr})
            item["blocks"] = blocks
        elif pt == 202 and len(body) >= 2 and body[0] == 1:
            item["cname"] = body[2:2 + body[1]].decode("utf-8", "replace")
        packets.append(item)
        at = end
    return packets


def rtcp_role(args):
    rng = random.Random(args.seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", max(args.rtcp_port, 0)))
    say(rtcp_listening=sock.getsockname()[1])
    target = ("127.0.0.1", args.port)
    start = time.monotonic()
    next_report = start + rng.uniform(args.sr_min, args.sr_max)
    reports = 0
    last_sr = None  # (middle 32 bits, arrival)
    rtp_base = rng.getrandbits(32)
    while time.monotonic() - start < args.duration:
        wait = max(0.0, min(next_report - time.monotonic(), 0.2))
        ready, _, _ = select.select([sock], [], [], wait)
        if ready:
            data = sock.recv(65536)
            packets = decode_compound(data)
            for item in packets:
                if item.get("pt") == 200:
                    seconds, fraction = item["ntp"]
                    last_sr = (((seconds & 0xFFFF) << 16) | (fraction >> 16), time.monotonic())
            say(rtcp=packets)
        if time.monotonic() < next_report:
            continue
        drift = args.ntp_drift_ms * reports
        ntp_ms = time.time() * 1000 + args.ntp_skew_ms + drift
        seconds, fraction = ntp_words(ntp_ms)
        rtp_ts = (rtp_base + int(args.clock * (time.monotonic() - start))) & 0xFFFFFFFF
        sr = rtcp_header(0, 200, struct.pack(">IIIIII", args.ssrc, seconds, fraction, rtp_ts, reports * 50,
                                             reports * 8000))
        cname = b"far@loopback"
        chunk = struct.pack(">IBB", args.ssrc, 1, len(cname)) + cname + b"\0"
        chunk += b"\0" * ((4 - len(chunk) % 4) % 4)
        compound = sr + rtcp_header(1, 202, chunk)
        if last_sr is not None:
            lsr, arrival = last_sr
            dlsr = int((time.monotonic() - arrival) * 65536)
            block = struct.pack(">IIIIIII", args.ssrc, args.media_ssrc, (5 << 24) | 3, 1000, 90, lsr, dlsr)
            compound += rtcp_header(1, 201, block)
        sock.sendto(compound, target)
        say(rtcp_sent=compound.hex(), ntp_ms=int(ntp_ms), has_rr=last_sr is not None)
        reports += 1
        next_report = time.monotonic() + rng.uniform(args.sr_min, args.sr_max)
    say(done=True, reports=reports)


def lipsync_role(args):
    """Audio and video of one capture clock, each with its sender reports."""
    audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    audio.bind(("127.0.0.1", args.source_port))
    audio_rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    audio_rtcp.bind(("127.0.0.1", args.source_port + 1))
    video = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    video.bind(("127.0.0.1", args.video_source_port))
    video_rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    video_rtcp.bind(("127.0.0.1", args.video_source_port + 1))
    rng = random.Random(args.seed)
    audio_ssrc, video_ssrc = rng.getrandbits(32), rng.getrandbits(32)
    audio_base, video_base = rng.getrandbits(32), rng.getrandbits(32)
    audio_seq, video_seq = rng.getrandbits(16), rng.getrandbits(16)
    start_wall, start = time.time(), time.monotonic()
    next_audio, next_video, next_report, reports = 0.0, 0.0, 0.5, 0
    say(lipsync_ready=True, audio_ssrc=audio_ssrc, video_ssrc=video_ssrc)
    while True:
        now = time.monotonic() - start
        if now >= args.duration:
            break
        if now >= next_audio:
            ts = (audio_base + int(round(next_audio * 8000))) & 0xFFFFFFFF
            audio.sendto(struct.pack(">BBHII", 0x80, 8, audio_seq, ts, audio_ssrc) + b"\xd5" * 160,
                         ("127.0.0.1", args.port))
            audio_seq = (audio_seq + 1) & 0xFFFF
            next_audio += 0.02
        if now >= next_video:
            ts = (video_base + int(round(next_video * 90000))) & 0xFFFFFFFF
            video.sendto(struct.pack(">BBHII", 0x80, 0x80 | 96, video_seq, ts, video_ssrc) + b"\x41\x9a\x00\x00",
                         ("127.0.0.1", args.video_port))
            video_seq = (video_seq + 1) & 0xFFFF
            next_video += 1.0 / args.fps
        if now >= next_report:
            wall_ms = (start_wall + now) * 1000
            for sock, port, ssrc, base, clock, skew in (
                    (audio_rtcp, args.port + 1, audio_ssrc, audio_base, 8000, 0),
                    (video_rtcp, args.video_port + 1, video_ssrc, video_base, 90000,
                     args.video_ntp_offset_ms + args.ntp_drift_ms * reports)):
                seconds, fraction = ntp_words(wall_ms + skew)
                sr = rtcp_header(0, 200, struct.pack(">IIIIII", ssrc, seconds, fraction,
                                                     (base + int(round(now * clock))) & 0xFFFFFFFF, 0, 0))
                sock.sendto(sr, ("127.0.0.1", port))
            say(reports=reports + 1, at=round(now, 3))
            reports += 1
            next_report += 1.0
        time.sleep(max(0.0, min(next_audio, next_video, next_report) - (time.monotonic() - start)))
    say(done=True, reports=reports)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", choices=["play", "receive", "feedback", "relay", "rtcp", "audio", "lipsync"])
    parser.add_argument("--mode", choices=["h264", "qzv"], default="h264")
    parser.add_argument("--port", type=int, required=True, help="UDP port to send to (play) or listen on (receive)")
    parser.add_argument("--source-port", type=int, default=0,
                        help="UDP port the play and feedback roles send from (0: any), for a peer that takes one")
    parser.add_argument("--forward", type=int, help="UDP port the relay sends to")
    parser.add_argument("--control-port", type=int, default=-1, help="UDP control socket on loopback (-1: none)")
    parser.add_argument("--annexb", help="file to play")
    parser.add_argument("--output", help="Annex B file the received units go to")
    parser.add_argument("--mtu", type=int, default=1308)
    parser.add_argument("--stap", action="store_true")
    parser.add_argument("--fec", type=int, default=2, help="QZV parity packets a group (0: no FEC)")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--gap-ms", type=float, default=0.2)
    parser.add_argument("--rtcp-port", type=int, default=-1,
                        help="UDP port on loopback for RTCP feedback while playing (0: any, -1: none)")
    parser.add_argument("--rtcp-linger", type=float, default=0.5,
                        help="seconds to wait for feedback after the last packet")
    parser.add_argument("--duration", type=float, default=10, help="seconds a receiver listens at most")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--drop", type=int, action="append", help="position of a packet to drop")
    parser.add_argument("--loss", type=float, default=0, help="seeded Bernoulli share dropped")
    parser.add_argument("--burst", type=int, action="append", help="first position of a burst dropped")
    parser.add_argument("--burst-length", type=int, default=2)
    parser.add_argument("--duplicate", type=int, action="append", help="position sent twice")
    parser.add_argument("--swap", type=int, action="append", help="position sent after the next one")
    parser.add_argument("--ssrc-change-at", type=int, help="position from which another SSRC is used")
    parser.add_argument("--hostile", action="append",
                        choices=["k_plus_m_above_100", "index_k_plus_m", "length_1471", "length_1472"])
    parser.add_argument("--ssrc", type=lambda v: int(v, 0), default=0xFA2EE0D0, help="the rtcp role's SSRC")
    parser.add_argument("--media-ssrc", type=lambda v: int(v, 0), default=0, help="SSRC its report blocks are about")
    parser.add_argument("--sr-min", type=float, default=1.0)
    parser.add_argument("--sr-max", type=float, default=5.0)
    parser.add_argument("--ntp-skew-ms", type=float, default=0)
    parser.add_argument("--ntp-drift-ms", type=float, default=0, help="added to the NTP clock at every report")
    parser.add_argument("--clock", type=int, default=8000, help="RTP clock of the rtcp role's reports")
    parser.add_argument("--video-port", type=int, default=0, help="the client's video port (lipsync)")
    parser.add_argument("--video-source-port", type=int, default=0, help="the lipsync role's video port")
    parser.add_argument("--video-ntp-offset-ms", type=float, default=0,
                        help="the lipsync role's video reports' NTP clock ahead of the audio's")
    audio_peer.add_arguments(parser)
    args = parser.parse_args()
    control = None
    if args.control_port >= 0:
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control.bind(("127.0.0.1", args.control_port))
        say(control=control.getsockname()[1])
    if args.role == "play":
        play(args, control)
    elif args.role == "feedback":
        feedback(args)
    elif args.role == "relay":
        relay(args, control)
    elif args.role == "rtcp":
        rtcp_role(args)
    elif args.role == "audio":
        audio_peer.run(args)
    elif args.role == "lipsync":
        lipsync_role(args)
    else:
        receive(args, control)


if __name__ == "__main__":
    main()
