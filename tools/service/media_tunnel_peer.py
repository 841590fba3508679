#!/usr/bin/env python3
"""The stand-in media-tunnel peer: the other end of one media tunnel.

Speaks type-2 (UDPtun) outer packets from the sequence number on, as the
tunnel server's UDP role does, over one loopback UDP socket towards the
client's local media port.

Server role (the client's tunnel connects): the tunnel server's UDP
handshake, optionally after hole punches (SYN+RST, sequence and
acknowledgement 0, the padded id) towards the client, which may send a
client on to this socket's port when it told the client another. With
--data-resets N the first N connections are reset by an RST a moment after
they reach DATA; with --reset-syns every SYN after those is answered by an
RST.

Client role (the client's tunnel listens): SYN with the padded id, the
152-byte ClientHello, the server's hello, change-cipher-spec and id read,
then our change-cipher-spec and id.

Once in DATA, each --inner-to PORT sends one inner UDP packet from
169.254.10.1 to the client's stack on that port, then inner packets from
the client are reported. Everything is printed as JSON lines on stdout.
"""

import argparse
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_codec as tc  # noqa: E402
from tunnel_server import UdpServer, emit  # noqa: E402

INNER_SRC = socket.inet_aton("169.254.10.1")
INNER_DST = socket.inet_aton("169.254.192.193")
INNER_PAYLOAD = b"from the media peer"


def inner_udp(dport):
    """An inner IPv4 UDP packet with both sums, to the client's stack."""
    length = 8 + len(INNER_PAYLOAD)
    udp = struct.pack("!HHHH", 4000, dport, length, 0) + INNER_PAYLOAD
    pseudo = INNER_SRC + INNER_DST + struct.pack("!BBH", 0, tc.PROTO_UDP, length)
    csum = ~tc.checksum(pseudo + udp) & 0xFFFF
    udp = udp[:6] + struct.pack("!H", csum or 0xFFFF) + udp[8:]
    return tc.ip_header(20 + length, 1, tc.PROTO_UDP, INNER_SRC, INNER_DST) + udp


def hole_punch(ident):
    return struct.pack("!IIB", 0, 0, tc.SYN | tc.RST) + tc.padded_id(ident)


class Client:
    """The client role's handshake; data in DATA only reported."""

    def __init__(self, sock, target, ident):
        self.sock, self.target, self.ident = sock, target, ident
        self.seq = int.from_bytes(os.urandom(4), "big")
        self.ack = 0
        self.state = "SYN_SENT"
        self.session = os.urandom(32)
        self.send(tc.SYN, tc.padded_id(ident))
        emit(event="syn_sent", port=sock.getsockname()[1])

    def send(self, flags, payload=b"", seq=None):
        seq = self.seq if seq is None else seq
        self.sock.sendto(struct.pack("!IIB", seq, self.ack if flags & tc.ACK else 0, flags) + payload, self.target)

    def datagram(self, data):
        if len(data) < 9:
            return
        seq, ack, flags = struct.unpack_from("!IIB", data)
        payload = data[9:]
        if flags & tc.RST:
            emit(event="rst_received", flags=flags)
            return
        if self.state == "SYN_SENT" and flags == tc.SYN | tc.ACK and ack == self.seq + 1:
            self.seq += 1
            self.ack = seq + 1
            emit(event="syn_ack", id=payload.split(b"\0", 1)[0].decode("latin-1"))
            self.send(tc.PSH | tc.ACK, tc.client_hello(self.session, os.urandom(28)))
            self.state = "CLIENT_HELLO_SENT"
            return
        if self.state == "CLIENT_HELLO_SENT" and payload[:1] == b"\x16" and len(payload) > 76 and payload[5] == 2:
            if payload[44:76] != self.session:
                emit(event="bad_server_hello")
                return
            at = struct.unpack_from("!H", payload, 3)[0] + 5
            if payload[at:at + 6] != tc.CHANGE_CIPHER_SPEC:
                emit(event="bad_server_hello")
                return
            self.ack = seq + len(payload)
            self.seq += 152
            emit(event="data", peer_id=tc.parse_id_record(payload[at + 6:at + 47]).decode("latin-1"))
            self.send(tc.PSH | tc.ACK, tc.CHANGE_CIPHER_SPEC + tc.id_record(self.ident, os.urandom(36)))
            self.seq += 47
            self.state = "DATA"
            return
        if self.state == "DATA" and payload and seq == self.ack:
            self.ack = seq + len(payload)

    def send_inner(self, inner):
        self.send(tc.PSH | tc.ACK, tc.item(tc.TYPE_UDP, inner))
        self.seq += 3 + len(inner)


def server_args(args):
    """What the tunnel server's UDP role reads of its options."""
    return argparse.Namespace(id=args.id, wrong_session=False, strays=False, flood=0, echo=False, fault=None,
                              drop_every=0, drop_share=0, seed=1, delay_ms=300, host=args.host,
                              reset_at=None, refuse=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--role", choices=("server", "client"), required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--id", default="media-peer")
    ap.add_argument("--client-port", type=int, required=True, help="the client's local media port")
    ap.add_argument("--hole-punches", type=int, default=0, help="server: hole punches before anything else")
    ap.add_argument("--reset-syns", action="store_true", help="server: every SYN answered by an RST")
    ap.add_argument("--data-resets", type=int, default=0,
                    help="server: the first N connections reset by an RST once in DATA")
    ap.add_argument("--inner-to", type=int, action="append", default=[],
                    help="once in DATA, an inner UDP packet to this port of the client's stack")
    ap.add_argument("--seconds", type=float, default=30, help="how long to run")
    args = ap.parse_args()
    if not args.host.startswith("127."):
        ap.error("loopback addresses only")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, 0))
    client = (args.host, args.client_port)
    emit(event="listening", port=sock.getsockname()[1])
    ident = args.id.encode()
    for _ in range(args.hole_punches):
        sock.sendto(hole_punch(ident), client)
        emit(event="hole_punch_sent")
        time.sleep(0.05)
    server = UdpServer(sock, server_args(args)) if args.role == "server" else None
    peer = None if server else Client(sock, client, ident)
    inner_sent = False
    data_resets_left = args.data_resets
    reset_due = None
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([sock], [], [], 0.02)
        if ready:
            data, sender = sock.recvfrom(4096)
            if len(data) >= 9 and data[8] & tc.SYN and data[8] & tc.RST:
                emit(event="hole_punch_received", id=data[9:45].split(b"\0", 1)[0].decode("latin-1"))
            elif server:
                server.datagram(data, sender, sock, args.reset_syns and data_resets_left == 0)
            else:
                peer.datagram(data)
        in_data = server.state == "DATA" if server else peer.state == "DATA"
        if in_data and not inner_sent:
            inner_sent = True
            for port in args.inner_to:
                inner = inner_udp(port)
                if server:
                    server.next_seq += server.send(tc.PSH | tc.ACK, tc.item(tc.TYPE_UDP, inner))
                else:
                    peer.send_inner(inner)
                emit(event="inner_sent", port=port)
        if server and data_resets_left and in_data:
            # Long enough in DATA for the client to see itself connected.
            reset_due = reset_due or time.monotonic() + 0.3
            if time.monotonic() >= reset_due:
                data_resets_left -= 1
                reset_due = None
                server.rst("data reset")
                server.__init__(sock, server.args)
                continue
        if server:
            server.tick()


if __name__ == "__main__":
    main()
