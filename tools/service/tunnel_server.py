#!/usr/bin/env python3
"""The stand-in service's tunnel server, written from the wire tables.

Real-TCP role: one client at a time on a loopback TCP port. Optionally a
SOCKS4 proxy's answer first, then the hello exchange (152-byte ClientHello
in, a 126-byte reply out, the client's 47 bytes in), then records both ways.
Inner packets the client sends are reassembled from their parts; in echo
mode each goes back unchanged, split into parts when above 1,497 bytes. With
--tun (in a private network namespace) they go to a TUN device instead, and
what the kernel routes back to the client's address comes back as records.

UDP role (--udp), a type-2 server: each datagram is an outer packet from
the sequence number on (the 28 bytes of IPv4 and UDP header are the
transport's). SYN with a 36-byte id, SYN-ACK with its own; every path-MTU
probe echoed at its size with the same sequence number (only the first
padded reply advances it); the client's change-cipher-spec acknowledged,
then DATA: heartbeats skipped, an ACK within 200 ms or carried by data,
echoed packets split into parts to fit the MTU; with --tun, inner packets
go to and come from a TUN device as in the real-TCP role.

Before a connection, the UDP role echoes the transport's port probes
(9 bytes: sequence 0, acknowledgement 0, ACK) from the probed port. It can
listen on further ports, one of which may answer every SYN with an RST,
and once in DATA it can send strays: an empty datagram and garbage from a
third loopback address, and a UDPtun packet from another port (whose RST
reply it reports), or flood the client with data for a while. It can read
its socket slowly, acknowledging only what it has read.

Either role can refuse its first clients (--refuse), ending each
connection with an RST as it comes: a server not taking clients yet.

Everything the server sees and does is printed as JSON lines on stdout.
Faults on demand: a refused proxy request, a malformed hello or a wrong
session id in the reply, the reply stream cut at chosen points or written a
byte at a time, a data record sent right behind the hello; in the UDP role
the server's data packets dropped (chosen ones, every Nth, a seeded share),
held back behind the next one, repeated, delayed or corrupted.
"""

import argparse
import json
import os
import random
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tun_bridge  # noqa: E402
import tunnel_codec as tc  # noqa: E402

MAX_INNER = tc.MAX_RECORD - 3  # a record's inner bytes
WINDOW = 524288  # the client's send window
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux's, where Python names it not


PER_PACKET = ("inner", "part")
QUIET = {"on": False}
RECORD_UDP = set()  # IPv4 destinations whose inner UDP datagrams are printed whole


def emit(**event):
    if QUIET["on"] and event.get("event") in PER_PACKET:
        return
    print(json.dumps(event), flush=True)


def per_packet():
    """Whether lines per packet are wanted: their fields cost more than
    the packet itself in a throughput run."""
    return not QUIET["on"]


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class Writer:
    """Writes the server's stream, cut where the test asks."""

    def __init__(self, conn, cuts, byte_at_a_time):
        self.conn, self.cuts, self.bytewise, self.written = conn, sorted(cuts), byte_at_a_time, 0

    def write(self, data):
        if not self.cuts and not self.bytewise:
            self.conn.sendall(data)
            self.written += len(data)
            return
        while data:
            n = 1 if self.bytewise else len(data)
            for cut in self.cuts:
                if self.written < cut < self.written + n:
                    n = cut - self.written
                    break
            self.conn.sendall(data[:n])
            self.written += n
            data = data[n:]
            if self.bytewise or self.written in self.cuts:
                time.sleep(0.002)


def split_inner(inner, frag_id):
    """Items for one inner packet: whole, or parts of at most MAX_INNER bytes."""
    if len(inner) <= MAX_INNER:
        return [tc.item(tc.TYPE_TCP, inner)]
    parts = [inner[i:i + MAX_INNER] for i in range(0, len(inner), MAX_INNER)]
    if len(parts) > 3:
        raise ValueError("inner packet of %d bytes needs %d parts" % (len(inner), len(parts)))
    return [tc.item(tc.TYPE_TCP, p, len(parts), frag_id, i) for i, p in enumerate(parts)]


class Fragments:
    """Parts of split inner packets by id, until all have come."""

    def __init__(self):
        self.parts = {}

    def add(self, fragments, frag_id, part, data):
        got = self.parts.setdefault(frag_id, {})
        got[part] = data
        if len(got) < fragments:
            return None
        del self.parts[frag_id]
        return b"".join(got[i] for i in range(fragments))


class Records:
    """The client's stream cut into whole records. A read may end anywhere,
    inside a record's header too: what is left waits for the next read,
    and only bytes that cannot begin a record end the stream."""

    def __init__(self):
        self.rest = b""

    def feed(self, chunk):
        """The records the chunk completes, in order; None when the stream
        holds something that is no record (left in `rest`)."""
        buf = self.rest + chunk if self.rest else chunk
        records, at = [], 0
        while at < len(buf):
            avail = len(buf) - at
            # A header is judged on its first 28 bytes, or on the whole
            # record when that is shorter.
            if avail < 28 and (avail < 5 or avail < struct.unpack_from("!H", buf, at + 3)[0] + 5):
                break
            n = tc.record_length(buf, at)
            if n < 0:
                self.rest = buf[at:]
                return None
            if avail < n:
                break
            records.append(buf[at:at + n])
            at += n
        self.rest = buf[at:]
        return records


def reset_here(conn, reset_at, state):
    """Ends the connection with an RST when the test asked for it at this state."""
    if reset_at != state:
        return False
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    emit(event="reset", state=state)
    return True


def handshake(conn, writer, args, reset_at=None):
    if reset_here(conn, reset_at, "accepted"):
        return None
    if args.socks4:
        request = read_exact(conn, 9)
        ok = args.socks4 == "ok"
        emit(event="socks4_request", port=int.from_bytes(request[2:4], "big"),
             addr=socket.inet_ntoa(request[4:8]))
        conn.sendall(bytes((0, 90 if ok else 91)) + request[2:8])
        if not ok:
            return None
    hello = read_exact(conn, 152)
    if hello[:3] != b"\x16\x03\x01" or hello[5] != 1 or hello[43] != 32:
        emit(event="bad_client_hello")
        return None
    session = hello[44:76]
    emit(event="client_hello", marker=hello[15:19].decode("latin-1"), suites=hello[76:78].hex(),
         source=conn.getpeername()[0])
    if reset_here(conn, reset_at, "client_hello"):
        return None
    if args.wrong_session:
        session = bytes(b ^ 0xFF for b in session)
    reply = tc.server_hello(session, os.urandom(28)) + tc.CHANGE_CIPHER_SPEC + \
        tc.id_record(args.id.encode(), os.urandom(36))
    if args.bad_hello:
        reply = reply[:5] + bytes((9,)) + reply[6:]
    assert len(reply) == 126
    if args.early_record:
        # A record the client reads together with the hello, before its
        # change-cipher-spec: it must still arrive once the stream runs.
        inner = bytes((0x45, 0, 0, 40)) + bytes(5) + bytes((6,)) + bytes(10) + b"early-record-payload"
        reply += tc.item(tc.TYPE_TCP, inner)
        emit(event="early_record", size=len(inner))
    writer.write(reply)
    if reset_here(conn, reset_at, "server_hello"):
        return None
    client = read_exact(conn, 47)
    if client[:6] != tc.CHANGE_CIPHER_SPEC or client[6:11] != b"\x16\x03\x01\x00\x24":
        emit(event="bad_client_reply")
        return None
    peer = tc.parse_id_record(client[6:]).decode("latin-1")
    emit(event="data", peer_id=peer)
    return peer


INNER_LOSS = {"share": 0.0, "random": random.Random(1), "dropped": 0}


def record_udp(inner):
    """An inner IPv4 UDP datagram to a chosen address, printed whole."""
    if not RECORD_UDP or len(inner) < 28 or inner[0] >> 4 != 4 or inner[9] != 17:
        return
    header = (inner[0] & 15) * 4
    destination = socket.inet_ntoa(inner[16:20])
    if destination not in RECORD_UDP or len(inner) < header + 8:
        return
    sport, dport = struct.unpack(">HH", inner[header:header + 4])
    emit(event="udp", at=round(time.monotonic(), 4), src_port=sport, dst=destination, dst_port=dport,
         payload=inner[header + 8:].hex())


def lost(inner):
    """With --tun, a seeded share of inner packets each way is lost."""
    if INNER_LOSS["share"] and INNER_LOSS["random"].random() < INNER_LOSS["share"]:
        INNER_LOSS["dropped"] += 1
        if INNER_LOSS["dropped"] % 100 == 1:
            emit(event="inner_dropped", count=INNER_LOSS["dropped"])
        return True
    return False


def from_tun(tun, writer, frag_id):
    """Packets the kernel sends towards the client go into the tunnel: the
    first at once (a lone packet waits for no read that finds nothing),
    all that queued up behind it in one more write."""
    out = []
    first = True
    while True:
        try:
            packet = os.read(tun, 65536)
        except BlockingIOError:
            break
        if not packet or packet[0] >> 4 != 4 or (INNER_LOSS["share"] and lost(packet)):
            continue
        items = split_inner(packet, frag_id)
        if len(items) > 1:
            frag_id = (frag_id + 1) & 255
        if first:
            writer.write(b"".join(items))
            first = False
        else:
            out.extend(items)
    if out:
        writer.write(b"".join(out))
    return frag_id


def write_tun(tun, inner):
    try:
        os.write(tun, inner)
    except OSError as e:
        emit(event="tun_write_failed", error=str(e))


def open_tun(args):
    """The kernel's side of the tunnel: the client's stack is
    169.254.192.192, servers behind the tunnel listen on 169.254.10.1."""
    tun = tun_bridge.open_tun(args.tun)
    tun_bridge.configure(args.tun, "169.254.192.193", "169.254.192.192", "169.254.192.192/30", 1500,
                         "169.254.10.1/32")
    return tun


def serve_records(conn, writer, args, tun=None):
    records, fragments, frag_id = Records(), Fragments(), 0
    while True:
        if tun is not None:
            readable, _, _ = select.select([conn, tun], [], [])
            if tun in readable:
                frag_id = from_tun(tun, writer, frag_id)
            if conn not in readable:
                continue
        chunk = conn.recv(65536)
        if not chunk:
            emit(event="closed")
            return
        whole = records.feed(chunk)
        if whole is None:
            emit(event="not_a_record", bytes=records.rest[:16].hex())
            return
        for record in whole:
            count, rid, part = record[5], record[6], record[7]
            inner = record[8:]
            if count:
                if per_packet():
                    emit(event="part", id=rid, part=part, fragments=count, size=len(inner))
                inner = fragments.add(count, rid, part, inner)
                if inner is None:
                    continue
            if per_packet():
                emit(event="inner", size=len(inner), head=inner[:20].hex())
            record_udp(inner)
            if tun is not None:
                if not lost(inner):
                    write_tun(tun, inner)
            elif args.echo:
                items = split_inner(inner, frag_id)
                if len(items) > 1:
                    frag_id = (frag_id + 1) & 255
                writer.write(b"".join(items))


class Faults:
    """What happens to the server's outer packets that carry data, counted
    from 1 in the order they are sent."""

    KINDS = ("drop", "reorder", "repeat", "delay", "corrupt")

    def __init__(self, args):
        self.chosen = {}
        for spec in args.fault or []:
            kind, _, at = spec.partition("@")
            if kind not in self.KINDS:
                raise SystemExit("unknown fault %r" % kind)
            for n in at.split(","):
                self.chosen[int(n)] = kind
        self.every, self.share = args.drop_every, args.drop_share
        self.rng = random.Random(args.seed)
        self.delay = args.delay_ms / 1000.0
        self.count = 0
        self.held = None  # a reordered packet, sent after the next one
        self.later = []  # delayed packets: (due, body)

    def send(self, sock, body, peer):
        self.count += 1
        kind = self.chosen.get(self.count)
        if kind is None and self.every and self.count % self.every == 0:
            kind = "drop"
        if kind is None and self.share and self.rng.random() < self.share:
            kind = "drop"
        if kind is not None:
            emit(event="fault", kind=kind, packet=self.count, seq=struct.unpack_from("!I", body)[0])
        if kind == "drop":
            return
        if kind == "reorder":
            self.flush_held(sock, peer)
            self.held = (time.monotonic() + 0.1, body)
            return
        if kind == "delay":
            self.later.append((time.monotonic() + self.delay, body))
            return
        if kind == "corrupt":
            body = body[:-1] + bytes((body[-1] ^ 0xFF,))
        sock.sendto(body, peer)
        if kind == "repeat":
            sock.sendto(body, peer)
        self.flush_held(sock, peer)

    def flush_held(self, sock, peer):
        if self.held is not None:
            sock.sendto(self.held[1], peer)
            self.held = None

    def tick(self, sock, peer):
        """A held packet goes after 100 ms if nothing followed it."""
        now = time.monotonic()
        if self.held is not None and now >= self.held[0]:
            self.flush_held(sock, peer)
        due = [b for t, b in self.later if t <= now]
        self.later = [(t, b) for t, b in self.later if t > now]
        for body in due:
            sock.sendto(body, peer)


class UdpServer:
    """One client's connection of the UDP role."""

    def __init__(self, sock, args, tun=None):
        self.sock, self.args, self.tun = sock, args, tun
        self.strays_sent = False
        self.flood_until = None
        self.peer = None
        self.state = "LISTENING"
        self.next_seq = int.from_bytes(os.urandom(4), "big")
        self.ack = 0
        self.hello_seq = None
        self.reply = b""
        self.mtu = 576
        self.frag_id = 0
        self.fragments = Fragments()
        self.ack_due = None
        self.faults = Faults(args)

    def send(self, flags, payload=b"", seq=None, size=None):
        # Sequence numbers count on past 2**32 here; the wire carries them
        # modulo 2**32, as the client does.
        seq = (self.next_seq if seq is None else seq) & 0xFFFFFFFF
        body = struct.pack("!IIB", seq, self.ack & 0xFFFFFFFF if flags & tc.ACK else 0, flags) + payload
        if size is not None:
            body = tc.pad(body, size - 28)
        if self.state == "DATA" and payload:
            self.faults.send(self.sock, body, self.peer)
        else:
            self.sock.sendto(body, self.peer)
        return len(body) - 9

    def rst(self, why):
        emit(event="rst", why=why)
        self.send(tc.RST)

    def reset_here(self, state, syn_seq=None):
        """An RST in place of the answer, once, when the test asked for one at this state."""
        if self.args.reset_at != state:
            return False
        self.args.reset_at = None
        emit(event="reset", state=state)
        if syn_seq is None:
            self.send(tc.RST)
        else:
            self.sock.sendto(struct.pack("!IIB", 0, (syn_seq + 1) & 0xFFFFFFFF, tc.RST | tc.ACK), self.peer)
        self.__init__(self.sock, self.args, self.tun)
        return True

    def refused(self, syn_seq):
        """The SYN answered with an RST while the test wants refusals."""
        if self.args.refuse <= 0:
            return False
        self.args.refuse -= 1
        emit(event="refused", left=self.args.refuse)
        self.sock.sendto(struct.pack("!IIB", 0, (syn_seq + 1) & 0xFFFFFFFF, tc.RST | tc.ACK), self.peer)
        self.__init__(self.sock, self.args, self.tun)
        return True

    def datagram(self, data, peer, sock=None, rst_port=False):
        if len(data) < 9:
            return
        seq, ack, flags = struct.unpack_from("!IIB", data)
        payload = data[9:]
        size = len(data) + 28
        if sock is not None:
            self.sock = sock  # answers leave from the port the client used
        if len(data) == 9 and seq == 0 and ack == 0 and flags == tc.ACK and (self.state != "DATA" or peer != self.peer):
            emit(event="probe_echo", port=self.sock.getsockname()[1])
            self.sock.sendto(data, peer)
            return
        if rst_port and flags & tc.SYN:
            emit(event="rst", why="rst port", port=self.sock.getsockname()[1])
            self.sock.sendto(struct.pack("!IIB", 0, (seq + 1) & 0xFFFFFFFF, tc.RST | tc.ACK), peer)
            return
        if self.peer is None or flags & tc.SYN:
            self.peer = peer
        if peer != self.peer:
            return
        if flags & tc.RST:
            emit(event="rst_received")
            self.__init__(self.sock, self.args, self.tun)
            return
        if flags & tc.SYN:
            if self.refused(seq) or self.reset_here("accepted", seq):
                return
            self.ack = seq + 1
            self.next_seq = int.from_bytes(os.urandom(4), "big")
            emit(event="syn", id=tc.parse_id_record(b"\0" * 5 + payload).decode("latin-1"), peer_port=peer[1])
            self.send(tc.SYN | tc.ACK, tc.padded_id(self.args.id.encode()))
            self.next_seq += 1
            self.state = "SYN_ACK_SENT"
            return
        if self.state == "SYN_ACK_SENT" and payload[:1] == b"\x16":
            if len(payload) < 152 or payload[5] != 1 or payload[43] != 32:
                return self.rst("bad client hello")
            if self.reset_here("client_hello"):
                return
            session = payload[44:76]
            if self.args.wrong_session:
                session = bytes(b ^ 0xFF for b in session)
            self.hello_seq = seq
            self.ack = seq + 152
            self.reply = tc.server_hello(session, os.urandom(28)) + tc.CHANGE_CIPHER_SPEC + \
                tc.id_record(self.args.id.encode(), os.urandom(36))
            emit(event="client_hello", size=size)
            self.reply_seq = self.next_seq
            self.next_seq += self.send(tc.PSH | tc.ACK, self.reply, size=size)
            self.state = "SERVER_HELLO_SENT"
            return
        if self.state == "SERVER_HELLO_SENT" and seq == self.hello_seq:
            emit(event="probe", size=size)
            self.send(tc.PSH | tc.ACK, self.reply, seq=self.reply_seq, size=size)
            return
        if self.state == "SERVER_HELLO_SENT" and payload[:1] == b"\x14":
            if payload[:6] != tc.CHANGE_CIPHER_SPEC:
                return self.rst("bad change cipher spec")
            if self.reset_here("server_hello"):
                return
            self.mtu = max(self.mtu, size)
            self.ack = seq + 47
            emit(event="data", peer_id=tc.parse_id_record(payload[6:47]).decode("latin-1"), mtu=self.mtu)
            self.state = "DATA"
            self.send(tc.ACK)
            if self.args.strays:
                self.send_strays()
            if self.args.flood:
                self.flood_until = time.monotonic() + self.args.flood
                emit(event="flood_start")
            return
        if self.state != "DATA":
            return
        # Past a gap the acknowledgement moves on, as the client's endpoint
        # does: what was lost stays lost, and an acknowledgement stuck at the
        # gap would run the client into its window and a reset.
        if (seq - self.ack) & 0xFFFFFFFF < WINDOW:
            self.ack = (seq + len(payload)) & 0xFFFFFFFF
        if payload:
            self.items(payload)
        if self.ack_due is None and payload:
            self.ack_due = time.monotonic() + 0.1

    def items(self, payload):
        at = 0
        while at + 3 <= len(payload):
            count, rid, part = payload[at:at + 3]
            rest = payload[at + 3:]
            if count:
                if per_packet():
                    emit(event="part", id=rid, part=part, fragments=count, size=len(rest))
                inner = self.fragments.add(count, rid, part, rest)
                at = len(payload)
                if inner is None:
                    continue
            else:
                if len(rest) < 20:
                    return
                total = struct.unpack_from("!H", rest, 2)[0]
                if total == (rest[0] & 15) * 4 and rest[9] == tc.PROTO_UDP:
                    emit(event="heartbeat")
                    at += 23
                    continue
                inner = rest[:total]
                at += 3 + total
            if per_packet():
                emit(event="inner", size=len(inner), head=inner[:20].hex())
            if self.tun is not None:
                write_tun(self.tun, inner)
            elif self.args.echo:
                self.echo(inner)

    def echo(self, inner):
        room = self.mtu - 37 - 3
        parts = [inner[i:i + room] for i in range(0, len(inner), room)] or [b""]
        if len(parts) == 1:
            self.next_seq += self.send(tc.PSH | tc.ACK, tc.item(tc.TYPE_UDP, inner))
        else:
            self.frag_id = (self.frag_id + 1) & 255
            for i, p in enumerate(parts):
                self.next_seq += self.send(tc.PSH | tc.ACK, tc.item(tc.TYPE_UDP, p, len(parts), self.frag_id, i))
        self.ack_due = None

    def send_strays(self):
        """Datagrams from others: only the UDPtun one deserves an answer."""
        third = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        third.bind(("127.0.0.3", 0))
        third.sendto(b"", self.peer)
        third.sendto(b"\x05\x01garbage!", self.peer)
        third.close()
        self.stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stray.bind((self.args.host, 0))
        self.stray.sendto(struct.pack("!IIB", 1234, 0, tc.PSH | tc.ACK) + b"\0" * 8, self.peer)
        emit(event="strays_sent", port=self.stray.getsockname()[1])
        self.strays_sent = True

    def stray_reply(self):
        if not self.strays_sent:
            return
        try:
            data = self.stray.recv(4096, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        if len(data) >= 9 and data[8] & tc.RST:
            emit(event="stray_rst")

    def flood(self):
        """A download: data towards the client as fast as it goes."""
        if self.flood_until is None:
            return False
        if time.monotonic() >= self.flood_until:
            self.flood_until = None
            emit(event="flood_end")
            return False
        item = tc.item(tc.TYPE_UDP, bytes((0x45, 0, 0, 100)) + bytes(5) + bytes((6,)) + bytes(90))
        for _ in range(20):
            self.next_seq += self.send(tc.PSH | tc.ACK, item)
        return True

    def tick(self):
        if self.peer is not None:
            self.faults.tick(self.sock, self.peer)
        if self.ack_due is not None and time.monotonic() >= self.ack_due:
            self.ack_due = None
            self.send(tc.ACK)


def from_tun_udp(tun, server):
    """With --tun, what the kernel routes to the client goes into the
    connected tunnel (dropped before it is up)."""
    while True:
        try:
            packet = os.read(tun, 65536)
        except BlockingIOError:
            return
        if packet and packet[0] >> 4 == 4 and server.state == "DATA" and not lost(packet):
            server.echo(packet)


def relay_tuns(args):
    """The relay's ceiling: the --tun device bridged to a second TUN device,
    which the caller moves into another namespace, in place of a tunnel."""
    tun = open_tun(args)
    other = tun_bridge.open_tun(args.relay_tun)
    emit(event="listening", port=0)
    while True:
        ready, _, _ = select.select([tun, other], [], [])
        for src in ready:
            dst = other if src == tun else tun
            while True:
                try:
                    packet = os.read(src, 65536)
                except BlockingIOError:
                    break
                try:
                    os.write(dst, packet)
                except OSError:
                    pass  # the other side is not up yet


class ReadRate:
    """A server that reads its socket no faster than a rate (bytes a second,
    0: as fast as it goes): what it has not read yet, it has not
    acknowledged either, so a faster client runs into its send window."""

    def __init__(self, rate):
        self.rate, self.credit, self.last = rate, 0.0, time.monotonic()

    def allows(self):
        if not self.rate:
            return True
        now = time.monotonic()
        # At most 10 ms of reading saved up: the pace holds after a pause too.
        self.credit = min(self.credit + (now - self.last) * self.rate, self.rate / 100.0)
        self.last = now
        return self.credit > 0

    def spend(self, size):
        if self.rate:
            self.credit -= size

    def wait(self):
        """Seconds until reading may go on."""
        return max(0.0, -self.credit / self.rate) if self.rate else 0.0


def serve_udp(args):
    socks = []
    for i in range(1 + args.extra_ports):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.host, args.port if i == 0 else 0))
        if args.read_rate:
            # Room for what the client sends ahead of the reading: its whole
            # window and more, rather than datagrams lost to a full buffer.
            try:
                sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
            except OSError:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        socks.append(sock)
    ports = [s.getsockname()[1] for s in socks]
    tun = open_tun(args) if args.tun else None
    emit(event="listening", port=ports[0], ports=ports)
    server = UdpServer(socks[0], args, tun)
    pace = ReadRate(args.read_rate)
    while True:
        flooding = server.flood()
        reading = pace.allows()
        timeout = 0 if flooding else 0.02 if reading else min(0.02, pace.wait())
        watched = (socks if reading else []) + ([tun] if tun is not None else [])
        ready, _, _ = select.select(watched, [], [], timeout)
        if tun is not None and tun in ready:
            ready.remove(tun)
            from_tun_udp(tun, server)
        for sock in ready:
            rst = args.rst_port is not None and sock is socks[args.rst_port]
            # What queued up since the last wake, not one datagram per wake.
            for _ in range(64):
                if not pace.allows():
                    break
                try:
                    data, peer = sock.recvfrom(4096, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                pace.spend(len(data) + 28)
                server.datagram(data, peer, sock, rst)
        server.stray_reply()
        server.tick()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--id", default="stand-in-tunnel-server")
    ap.add_argument("--socks4", choices=("ok", "refuse"))
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("--bad-hello", action="store_true")
    ap.add_argument("--wrong-session", action="store_true")
    ap.add_argument("--cut", default="", help="offsets of the reply stream to write apart, comma-separated")
    ap.add_argument("--byte-at-a-time", action="store_true")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--udp", action="store_true", help="the UDP role")
    ap.add_argument("--extra-ports", type=int, default=0, help="UDP: further ports to listen on")
    ap.add_argument("--rst-port", type=int, help="UDP: index of the port that answers a SYN with an RST")
    ap.add_argument("--strays", action="store_true", help="UDP: datagrams from others once in DATA")
    ap.add_argument("--flood", type=float, default=0, help="UDP: seconds of data towards the client once in DATA")
    ap.add_argument("--early-record", action="store_true", help="TCP: a data record right behind the hello")
    ap.add_argument("--reset-at", choices=("accepted", "client_hello", "server_hello"),
                    help="the first connection ends with an RST at this handshake state (UDP: the RST "
                    "answers the SYN, the client's hello or its change-cipher-spec)")
    ap.add_argument("--refuse", type=int, default=0, metavar="N",
                    help="the first N connections end with an RST as soon as they come (UDP: their SYNs)")
    ap.add_argument("--garbage", action="store_true",
                    help="TCP: once the first connection is in DATA, bytes that are no record")
    ap.add_argument("--fault", action="append", metavar="KIND@N[,N...]",
                    help="UDP: what befalls the server's Nth data packets: " + ", ".join(Faults.KINDS) +
                    " (repeatable)")
    ap.add_argument("--drop-every", type=int, default=0, help="UDP: every Nth data packet dropped")
    ap.add_argument("--drop-share", type=float, default=0, help="UDP: this share of data packets dropped")
    ap.add_argument("--seed", type=int, default=1, help="UDP: seed of the dropped share")
    ap.add_argument("--delay-ms", type=int, default=300, help="UDP: how long delayed packets wait")
    ap.add_argument("--tun", metavar="DEVICE",
                    help="pass inner packets to and from a new TUN device of this name (private namespace only)")
    ap.add_argument("--tun-drop-share", type=float, default=0,
                    help="with --tun: this share of inner packets lost each way (seeded by --seed)")
    ap.add_argument("--relay-tun", metavar="DEVICE",
                    help="with --tun: no tunnel, the device bridged to a second TUN device of this name")
    ap.add_argument("--read-rate", type=int, default=0, metavar="BYTES",
                    help="UDP: read the socket no faster than this many bytes a second (a slow far end)")
    ap.add_argument("--quiet", action="store_true", help="no line per inner packet (for throughput runs)")
    ap.add_argument("--record-udp", action="append", default=[], metavar="IPV4",
                    help="print the whole inner UDP datagrams to this address")
    args = ap.parse_args()
    RECORD_UDP.update(args.record_udp)
    # 169.254.10.0/24 exists only behind a TUN device, in the caller's own
    # namespace; a second server there listens beside the one with the
    # device.
    if not args.host.startswith("127.") and args.host != "::1" and not args.host.startswith("169.254.10."):
        ap.error("loopback addresses only (or 169.254.10.x behind a TUN device)")
    QUIET["on"] = args.quiet
    INNER_LOSS["share"], INNER_LOSS["random"] = args.tun_drop_share, random.Random(args.seed)
    if args.relay_tun:
        return relay_tuns(args)
    if args.udp:
        return serve_udp(args)
    cuts = [int(c) for c in args.cut.split(",") if c]
    # The device first: it puts 169.254.10.1 on lo.
    tun = open_tun(args) if args.tun else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(4)
    emit(event="listening", port=listener.getsockname()[1])
    for n in range(args.connections):
        conn, peer = listener.accept()
        # Inner packets are interactive too: a small record waits for no
        # acknowledgement of the one before.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        emit(event="accepted", port=peer[1])
        with conn:
            if n < args.refuse:
                reset_here(conn, "accepted", "accepted")
                emit(event="refused", left=args.refuse - n - 1)
                continue
            writer = Writer(conn, cuts, args.byte_at_a_time)
            try:
                if handshake(conn, writer, args, args.reset_at if n == 0 else None) is not None:
                    if args.garbage and n == 0:
                        writer.write(b"\x00\x00garbage that is no record" * 8)
                        emit(event="garbage")
                    serve_records(conn, writer, args, tun)
            except (EOFError, ConnectionError) as e:
                emit(event="closed", error=str(e))


if __name__ == "__main__":
    main()
