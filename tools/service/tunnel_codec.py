#!/usr/bin/env python3
"""The tunnel protocol's bytes, for the stand-in service's tunnel roles.

Written from the wire formats alone (standard library only, nothing of the
client): outer IPv4 packets with a TCP header (type 1) or the 17-byte UDPtun
header (type 2), items, the heartbeat, the hello records, the reply RST,
RFC 1071 sums, the SOCKS messages and the record finder of a TCP byte
stream. All fields are big-endian.
"""

import struct

TYPE_TCP, TYPE_UDP = 1, 2
FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
PROTO_ICMP, PROTO_TCP, PROTO_UDP = 1, 6, 17
IP_HEADER, TCP_HEADER, UDPTUN_HEADER = 20, 20, 17
MAX_RECORD = 1500

CIPHER_SUITES = (
    0x00FF, 0xC00A, 0xC014, 0x0088, 0x0087, 0x0039, 0x0038, 0xC00F, 0xC005,
    0x0084, 0x0035, 0xC007, 0xC009, 0xC011, 0xC013, 0x0045, 0x0044, 0x0033,
    0x0032, 0xC00C, 0xC00E, 0xC002, 0xC004, 0x0096, 0x0041, 0x0004, 0x0005,
    0x002F, 0xC008, 0xC012, 0x0016, 0x0013, 0xC00D, 0xC003, 0xFEFF, 0x000A)
CHANGE_CIPHER_SPEC = bytes((0x14, 0x03, 0x01, 0x00, 0x01, 0x01))


def checksum(data, initial=0):
    """The folded one's-complement sum (not yet complemented)."""
    if len(data) % 2:
        data = bytes(data) + b"\0"
    total = initial + sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def ip_header(total, ident, protocol, src, dst, tos=0, checksums=True, fragment=0x4000):
    h = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, tos, total, ident, fragment,
                              64, protocol, 0, bytes(src), bytes(dst)))
    if checksums:
        struct.pack_into("!H", h, 10, ~checksum(h) & 0xFFFF)
    return bytes(h)


def tcp_header(sport, dport, seq, ack, flags, mtu=None):
    """With mtu, the SYN options (MSS, window scale 4, end) follow."""
    options = b""
    if mtu is not None:
        options = struct.pack("!BBHBBBB", 2, 4, mtu - 40, 3, 3, 4, 0)
    offset = (TCP_HEADER + len(options)) // 4 << 4
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack if flags & ACK else 0,
                       offset, flags, 0x8000, 0, 0) + options


def udptun_header(sport, dport, length, seq, ack, flags):
    return struct.pack("!HHHHIIB", sport, dport, length, 0, seq, ack, flags)


def packet(tunnel_type, src, dst, sport, dport, seq, ack, flags, payload=b"",
           ident=0, tos=0, mtu=None, checksums=True):
    """A whole outer packet; mtu adds the SYN options of a TCP header."""
    if tunnel_type == TYPE_TCP:
        transport = tcp_header(sport, dport, seq, ack, flags, mtu)
        protocol = PROTO_TCP
    else:
        transport = udptun_header(sport, dport, UDPTUN_HEADER + len(payload), seq, ack, flags)
        protocol = PROTO_UDP
    total = IP_HEADER + len(transport) + len(payload)
    out = ip_header(total, ident, protocol, src, dst, tos, checksums) + transport + bytes(payload)
    return fill_checksums(out) if checksums else out


def fill_checksums(pkt):
    """The IPv4 and the transport checksum (UDP, TCP or ICMP) computed."""
    p = bytearray(pkt)
    hl = (p[0] & 15) * 4
    total = struct.unpack_from("!H", p, 2)[0]
    p[10:12] = b"\0\0"
    struct.pack_into("!H", p, 10, ~checksum(p[:hl]) & 0xFFFF)
    proto = p[9]
    t = p[hl:max(total, hl)]
    pseudo = checksum(p[12:20])
    if proto == PROTO_UDP:
        at, initial = 6, pseudo + proto + struct.unpack_from("!H", t, 4)[0]
    elif proto == PROTO_TCP:
        at, initial = 16, pseudo + proto + len(t)
    elif proto == PROTO_ICMP:
        at, initial = 2, 0
    else:
        return bytes(p)
    t[at:at + 2] = b"\0\0"
    struct.pack_into("!H", t, at, ~checksum(t, initial) & 0xFFFF)
    p[hl:hl + len(t)] = t
    return bytes(p)


# Header checks: None when well formed, else the message.

def check_ip(h):
    if len(h) < 20:
        return "Malformed IP packet (size=%d)" % len(h)
    if h[0] >> 4 != 4:
        return "Invalid IP packet (version=%d)" % (h[0] >> 4)
    hl = (h[0] & 15) * 4
    if hl > len(h):
        return "Malformed IP packet (header_size=%d, size=%d)" % (hl, len(h))
    total = struct.unpack_from("!H", h, 2)[0]
    if total > len(h):
        return "Malformed IP packet (header_size=%d, payload_size=%d, size=%d)" % (
            hl, (total - hl) & 0xFFFFFFFF, len(h))
    return None


def check_icmp(h):
    if len(h) < 8:
        return "Malformed ICMP packet (payload_size=%d)" % len(h)
    if h[0] in (1, 2, 7) or 19 <= h[0] <= 29 or h[0] > 42:
        return "Invalid ICMP packet (type=%d)" % h[0]
    return None


def check_tcp(h):
    if len(h) < 20:
        return "Malformed TCP packet (payload_size=%d)" % len(h)
    if (h[12] >> 4) * 4 > len(h):
        return "Malformed TCP packet (header_size=%d, payload_size=%d)" % ((h[12] >> 4) * 4, len(h))
    if h[12] & 7:
        return "Malformed TCP packet (res1=0x%02X)" % (h[12] & 15)
    return None


def check_udp(h):
    if len(h) < 8:
        return "Malformed UDP packet (payload_size=%d)" % len(h)
    return None


def check_udptun(h):
    if len(h) <= 16:
        return "Malformed UDPtun packet (payload_size=%d)" % len(h)
    seq, ack, flags = struct.unpack_from("!IIB", h, 8)
    for a, b, name in ((PSH, RST, "PSH and RST"), (PSH, SYN, "PSH and SYN"), (PSH, FIN, "PSH and FIN"),
                       (RST, FIN, "RST and FIN"), (SYN, FIN, "SYN and FIN")):
        if flags & a and flags & b:
            return "Malformed UDPtun packet (%s)" % name
    if flags & SYN and flags & RST:
        if seq:
            return "Malformed UDPtun packet (SYN-RST and seq=%d)" % seq
        if flags & ACK:
            return "Malformed UDPtun packet (SYN-RST and ACK)"
    if not flags & ACK and ack:
        return "Malformed UDPtun packet (ACK not set but ack_seq=%d" % ack
    if flags >> 5:
        return "Malformed UDPtun packet (res=0x%02X)" % (flags >> 5)
    return None


def transport_of(pkt):
    """(IPv4 header length, protocol, transport bytes up to the total length)."""
    hl = (pkt[0] & 15) * 4
    total = struct.unpack_from("!H", pkt, 2)[0]
    return hl, pkt[9], bytes(pkt[hl:max(total, hl)])


def reply_rst(pkt):
    """The reply RST to a received packet, or None when none is due."""
    if check_ip(pkt):
        return None
    hl, proto, t = transport_of(pkt)
    if proto == PROTO_UDP:
        if check_udptun(t):
            return None
        theader, (seq, ack, flags) = UDPTUN_HEADER, struct.unpack_from("!IIB", t, 8)
    elif proto == PROTO_TCP:
        if check_tcp(t):
            return None
        theader, (seq, ack), flags = (t[12] >> 4) * 4, struct.unpack_from("!II", t, 4), t[13]
    else:
        return None
    if flags & RST:
        return None
    payload = max(len(pkt) - hl - theader, 0)
    if flags & ACK:
        rseq, rack, rflags = ack, 0, RST
    else:
        counted = 0 if proto == PROTO_UDP and flags & SYN else payload
        rseq, rack, rflags = 0, (seq + counted + 1) & 0xFFFFFFFF, RST | ACK
    sport, dport = struct.unpack_from("!HH", t, 0)
    src, dst = bytes(pkt[16:20]), bytes(pkt[12:16])
    if proto == PROTO_UDP:
        transport = udptun_header(dport, sport, UDPTUN_HEADER, rseq, rack, rflags)
    else:
        transport = struct.pack("!HHIIBBHHH", dport, sport, rseq, rack, 0x50, rflags, 0x8000, 0, 0)
    return fill_checksums(ip_header(IP_HEADER + len(transport), 0, proto, src, dst) + transport)


# Payload items.

def record_header(inner_length):
    return struct.pack("!BBBH", 0x17, 0x03, 0x01, 3 + inner_length)


_TCP_ITEM_HEAD = struct.Struct("!BBBHBBB")  # the record header, then the item's own


def item(tunnel_type, inner, fragments=0, frag_id=0, part=0):
    # Packed in one step: the stand-in builds one of these per inner packet,
    # and a reply waits for it.
    if tunnel_type == TYPE_TCP:
        return _TCP_ITEM_HEAD.pack(0x17, 0x03, 0x01, 3 + len(inner), fragments, frag_id, part) + bytes(inner)
    return struct.pack("!BBB", fragments, frag_id, part) + bytes(inner)


def heartbeat_inner():
    return ip_header(20, 0, PROTO_UDP, b"\0" * 4, b"\0" * 4, fragment=0)


def heartbeat_item():
    return b"\0\0\0" + heartbeat_inner()


def client_hello(session_id, random_tail, marker=b""):
    rnd = (b"\0" * 4 + marker + bytes(random_tail))[:32]
    assert len(rnd) == 32 and len(session_id) == 32
    suites = b"".join(struct.pack("!H", s) for s in CIPHER_SUITES)
    body = struct.pack("!H", 0x0301) + rnd + bytes((32,)) + bytes(session_id) + \
        struct.pack("!H", len(suites)) + suites + b"\x01\x00"
    return _handshake(1, body)


def server_hello(session_id, random28):
    body = struct.pack("!H", 0x0301) + b"\0" * 4 + bytes(random28) + bytes((32,)) + bytes(session_id) + \
        struct.pack("!HB", 0xC011, 0)
    return _handshake(2, body)


def _handshake(kind, body):
    message = bytes((kind,)) + struct.pack("!I", len(body))[1:] + body
    return struct.pack("!BBBH", 0x16, 3, 1, len(message)) + message


def id_record(ident, random_fill):
    body = (bytes(ident) + b"\0" + bytes(random_fill))[:36]
    assert len(body) == 36
    return bytes((0x16, 3, 1, 0, 0x24)) + body


def parse_id_record(record):
    return bytes(record[5:40]).split(b"\0", 1)[0]


def padded_id(ident):
    return (bytes(ident) + b"\0" * 36)[:36]


def pad(payload, size):
    return bytes(payload) + b"\0" * max(size - len(payload), 0)


# The byte stream of a type-1 tunnel.

def record_length(buf, at=0):
    """Length of the record starting at `at` (header included), or -1."""
    avail = len(buf) - at
    if avail < 8 or bytes(buf[at:at + 3]) != b"\x17\x03\x01":
        return -1
    length = struct.unpack_from("!H", buf, at + 3)[0]
    fragments, part = buf[at + 5], buf[at + 7]
    if length > MAX_RECORD or fragments > 3 or (part >= fragments if fragments else part != 0):
        return -1
    if part == 0:
        if avail < 28 or buf[at + 8] >> 4 != 4 or buf[at + 8] & 15 < 5:
            return -1
    if fragments == 0 and struct.unpack_from("!H", buf, at + 10)[0] != length - 3:
        return -1
    return length + 5


def split_records(stream):
    """Whole records found in a byte stream, in order, skipping other bytes."""
    out, at = [], 0
    while at < len(stream):
        n = record_length(stream, at)
        if n > 0 and at + n <= len(stream):
            out.append(bytes(stream[at:at + n]))
            at += n
        else:
            at += 1
    return out


# SOCKS (RFC 1928 and SOCKS4), IPv4 only.

def socks4_request(addr, port):
    return struct.pack("!BBH4sB", 4, 1, port, bytes(addr), 0)


def socks4_reply_ok(reply):
    return len(reply) >= 8 and reply[1] == 90


def socks5_auth():
    return b"\x05\x01\x00"


def socks5_auth_reply_ok(reply):
    return reply[0] == 5 and reply[1] == 0


def socks5_request(command, addr, port):
    return struct.pack("!BBBB4sH", 5, command, 0, 1, bytes(addr), port)


def socks5_reply(status, addr, port, addr_type=1):
    return struct.pack("!BBBB4sH", 5, status, 0, addr_type, bytes(addr), port)


def socks5_reply_ok(reply):
    return reply[0] == 5 and reply[1] == 0


def socks5_udp_header(addr, port, frag=0):
    return struct.pack("!HBB4sH", 0, frag, 1, bytes(addr), port)


def socks5_udp_header_ok(header):
    return header[2] == 0 and header[3] == 1
