"""The media peer's audio role (media_peer.py audio): the far end of a call's audio over RTP.

It sends a WAV file (mono, 16-bit, at the codec's rate) as RTP paced in
real time: G.711 A-law and mu-law coded here, G.722 coded by ffmpeg. Or it
echoes: every payload it receives goes back in a packet of its own sequence
numbers, timestamps and SSRC, which is how it carries codecs it does not
code (iLBC, AAC). With --key both directions are AES-128-CBC as the
service's media key says: the payload behind the header padded with RTP
padding to whole blocks, the IV the header's bytes 2 to 7 twice and bytes 2
to 5 once more (aes128.py, pure Python).

Every packet received is one JSON line on standard output (seq, ts, pt,
marker, ssrc, padding, payload length, or why it was refused, and "at": the
seconds since the role started when it arrived). When
--duration has passed it writes what it heard, decoded to --received-wav
(G.711 here, G.722 and iLBC by ffmpeg), the raw payloads to
--received-payloads, prints {"done": ...} and ends.
"""

import json
import os
import random
import select
import socket
import struct
import subprocess
import sys
import time
import wave

import aes128

CODECS = {
    # name: (default payload type, RTP clock, sample rate, bytes per 20 ms)
    "alaw": (8, 8000, 8000, 160),
    "ulaw": (0, 8000, 8000, 160),
    "g722": (9, 8000, 16000, 160),
    "ilbc": (98, 8000, 8000, 38),
    "aac": (96, 48000, 48000, 0),
}


# ---- G.711, from ITU-T G.711's segment tables.
def ulaw_encode(sample):
    sign = 0x80 if sample < 0 else 0
    magnitude = min(-sample if sample < 0 else sample, 32635) + 0x84
    exponent = max(0, magnitude.bit_length() - 8)
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | exponent << 4 | mantissa) & 0xFF


def ulaw_decode(byte):
    u = ~byte & 0xFF
    magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7)) - 0x84
    return -magnitude if u & 0x80 else magnitude


A_SEGMENT_ENDS = [0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF]


def alaw_encode(sample):
    pcm = sample >> 3
    if pcm >= 0:
        mask = 0xD5
    else:
        mask = 0x55
        pcm = -pcm - 1
    segment = next((i for i, end in enumerate(A_SEGMENT_ENDS) if pcm <= end), 8)
    if segment >= 8:
        return 0x7F ^ mask
    value = segment << 4 | ((pcm >> 1) & 0x0F if segment < 2 else (pcm >> segment) & 0x0F)
    return value ^ mask


def alaw_decode(byte):
    a = byte ^ 0x55
    t = (a & 0x0F) << 4
    segment = (a & 0x70) >> 4
    if segment == 0:
        t += 8
    else:
        t = (t + 0x108) << (segment - 1)
    return t if a & 0x80 else -t


def ffmpeg(args, data):
    return subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"] + args, input=data,
                          capture_output=True, check=True, timeout=60).stdout


def encode(codec, samples):
    """The coded stream of a list of samples at the codec's rate."""
    if codec == "alaw":
        return bytes(alaw_encode(s) for s in samples)
    if codec == "ulaw":
        return bytes(ulaw_encode(s) for s in samples)
    if codec == "g722":
        pcm = struct.pack("<%dh" % len(samples), *samples)
        return ffmpeg(["-f", "s16le", "-ar", "16000", "-ac", "1", "-i", "-", "-c:a", "g722", "-f", "g722", "-"], pcm)
    raise ValueError("the peer does not code " + codec)


def decode(codec, payloads):
    """Samples of the received payloads, in arrival order; None when the
    peer cannot decode the codec."""
    data = b"".join(payloads)
    if codec == "alaw":
        return [alaw_decode(b) for b in data]
    if codec == "ulaw":
        return [ulaw_decode(b) for b in data]
    if codec == "g722":
        raw = ffmpeg(["-f", "g722", "-i", "-", "-f", "s16le", "-ac", "1", "-"], data)
    elif codec == "ilbc":
        # RFC 3952's storage format, 20 ms blocks of 38 bytes.
        raw = ffmpeg(["-f", "ilbc", "-i", "-", "-f", "s16le", "-ac", "1", "-"], b"#!iLBC20\n" + data)
    else:
        return None
    return list(struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2]))


# ---- RTP and its media encryption.
def iv_of(header):
    return header[2:8] + header[2:8] + header[2:6]


def seal(header, payload, key):
    pad = 16 - len(payload) % 16 if len(payload) % 16 else 0
    if pad:
        payload = payload + bytes(pad - 1) + bytes([pad])
        header = bytes([header[0] | 0x20]) + header[1:]
    return header + aes128.cbc_encrypt(key, iv_of(header), payload)


def parse(packet, key):
    """(fields, payload) of one datagram, or (fields with "refused", None)."""
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return {"refused": "not RTP", "size": len(packet)}, None
    count = packet[0] & 0x0F
    length = 12 + 4 * count
    if packet[0] & 0x10:
        if len(packet) < length + 4:
            return {"refused": "short extension", "size": len(packet)}, None
        length += 4 + 4 * struct.unpack(">H", packet[length + 2:length + 4])[0]
    seq, ts, ssrc = struct.unpack(">HII", packet[2:12])
    fields = {"seq": seq, "ts": ts, "pt": packet[1] & 0x7F, "marker": packet[1] >> 7, "ssrc": ssrc,
              "padding": (packet[0] >> 5) & 1}
    payload = packet[length:]
    if key is not None:
        if len(payload) % 16:
            fields["refused"] = "not whole blocks"
            return fields, None
        payload = aes128.cbc_decrypt(key, iv_of(packet), payload)
    if fields["padding"]:
        count = payload[-1] if payload else 0
        if count == 0 or count > len(payload):
            fields["refused"] = "bad padding"
            return fields, None
        payload = payload[:-count]
    fields["size"] = len(payload)
    return fields, payload


class Sender:
    def __init__(self, sock, to, key, pt, ssrc, pad=0):
        self.sock, self.to, self.key, self.pt, self.ssrc = sock, to, key, pt, ssrc
        self.seq, self.ts = random.randrange(1 << 16), random.randrange(1 << 32)
        self.pad = pad
        self.sent = 0

    def packet(self, payload, step, marker=0):
        """The next packet of the stream; its sequence number and timestamp
        move on."""
        first = 0x80
        if self.pad and self.key is None:
            # RFC 3550 padding on a plain packet, its count in the last byte.
            payload = payload + bytes(self.pad - 1) + bytes([self.pad])
            first |= 0x20
        header = struct.pack(">BBHII", first, (marker << 7) | self.pt, self.seq, self.ts, self.ssrc)
        self.seq = (self.seq + 1) & 0xFFFF
        self.ts = (self.ts + step) & 0xFFFFFFFF
        return seal(header, payload, self.key) if self.key is not None else header + payload

    def emit(self, packet):
        try:
            self.sock.sendto(packet, self.to)
            self.sent += 1
        except OSError:
            pass  # the core's socket may not be open yet

    def send(self, payload, step, marker=0):
        self.emit(self.packet(payload, step, marker))


class Impairments:
    """What the peer does to the stream it sends, drawn from --seed so that a
    run can be repeated: packets dropped (--drop positions, a --loss share),
    sent twice (--duplicate), sent after the next one (--swap), held back by
    up to --jitter-ms; a new SSRC, sequence number and timestamp from
    --ssrc-change-at; the sequence number jumping by 1000 at --seq-jump-at;
    and half a second without packets at --silence-at, the clock running on
    as a sender that stops in silence does."""

    SILENCE_FRAMES = 25

    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.drop = set(args.drop or [])
        self.loss = args.loss or 0.0
        self.duplicate = set(args.duplicate or [])
        self.swap = set(args.swap or [])
        self.jitter = (args.jitter_ms or 0) / 1000.0
        self.ssrc_change_at = args.ssrc_change_at
        self.seq_jump_at = args.seq_jump_at
        self.silence_at = args.silence_at
        self.held = []  # [due, order, packet]
        self.swapped = None
        self.order = 0

    def before(self, index, sender, step):
        """Changes to the stream before packet `index` is made; the frames
        left out for a silence, whose time the timestamp already counts."""
        if index == self.ssrc_change_at:
            sender.ssrc = self.rng.randrange(1 << 32)
            sender.seq, sender.ts = self.rng.randrange(1 << 16), self.rng.randrange(1 << 32)
        if index == self.seq_jump_at:
            sender.seq = (sender.seq + 1000) & 0xFFFF
        if index != self.silence_at:
            return 0
        sender.ts = (sender.ts + self.SILENCE_FRAMES * step) & 0xFFFFFFFF
        return self.SILENCE_FRAMES

    def offer(self, index, packet, now):
        lost = self.rng.random() < self.loss
        delay = self.rng.random() * self.jitter
        if lost or index in self.drop:
            say(impaired="dropped", index=index)
            return
        copies = 2 if index in self.duplicate else 1
        if index in self.swap:
            self.swapped = packet
            return
        for _ in range(copies):
            self.held.append([now + delay, self.order, packet])
            self.order += 1
        if self.swapped is not None:
            self.held.append([now + delay, self.order, self.swapped])
            self.order += 1
            self.swapped = None

    def due(self, now):
        ready = sorted(h for h in self.held if h[0] <= now)
        self.held = [h for h in self.held if h[0] > now]
        return [h[2] for h in ready]


def read_wav(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
    return list(struct.unpack("<%dh" % (len(frames) // 2), frames))


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *[max(-32768, min(32767, s)) for s in samples]))


def say(**fields):
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def run(args):
    pt_default, clock, rate, frame_bytes = CODECS[args.codec]
    pt = args.pt if args.pt is not None else pt_default
    key = bytes.fromhex(args.key) if args.key else None
    host, port = args.to.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for a second of packets while the pure-Python cipher catches up.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind((args.address, args.port))
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"port": sock.getsockname()[1]}, f)
        os.replace(args.ready_file + ".tmp", args.ready_file)
    random.seed(args.seed)
    sender = Sender(sock, (host, int(port)), key, pt, random.randrange(1 << 32), args.pad)
    impair = Impairments(args)
    coded = encode(args.codec, read_wav(args.send_wav)) if args.send_wav else b""
    offset, index = 0, 0
    received, first_ts, echo_base = [], None, 0
    start = time.monotonic()
    next_send = start + args.send_delay
    while time.monotonic() - start < args.duration:
        # The next packet to send bounds the wait only while there is one:
        # an echo, or a file sent to its end, waits on the socket alone.
        wait = 0.002 if impair.held else 0.02
        if coded and offset + frame_bytes <= len(coded):
            wait = max(0.0, min(wait, next_send - time.monotonic()))
        if select.select([sock], [], [], wait)[0]:
            data = sock.recv(4096)
            fields, payload = parse(data, key)
            say(at=round(time.monotonic() - start, 4), **fields)
            if payload is not None:
                received.append(payload)
                if args.echo:
                    # The echo keeps the received timestamps' steps from a
                    # base of its own.
                    if first_ts is None:
                        first_ts, echo_base = fields["ts"], sender.ts
                    sender.ts = (echo_base + fields["ts"] - first_ts) & 0xFFFFFFFF
                    sender.pt = fields["pt"]
                    sender.send(payload, 0, fields["marker"])
        now = time.monotonic()
        if coded and offset + frame_bytes <= len(coded) and now >= next_send:
            skipped = impair.before(index, sender, clock // 50)
            if skipped:
                say(impaired="silence", index=index, frames=skipped)
                offset += skipped * frame_bytes
                next_send += skipped * 0.02
            elif offset + frame_bytes <= len(coded):
                impair.offer(index, sender.packet(coded[offset:offset + frame_bytes], clock // 50), now)
                offset += frame_bytes
                next_send += 0.02
            index += 1
        for packet in impair.due(now):
            sender.emit(packet)
    if args.received_payloads:
        with open(args.received_payloads, "wb") as f:
            f.write(b"".join(received))
    decoded = decode(args.codec, received) if args.received_wav and received else None
    if decoded is not None:
        write_wav(args.received_wav, decoded, rate)
    say(done=True, received=len(received), sent=sender.sent, decoded=decoded is not None)


def add_arguments(parser):
    """The audio role's options beside the media peer's --port (its own, 0:
    any), --duration and --seed, and its impairments --drop, --loss,
    --duplicate, --swap and --ssrc-change-at."""
    parser.add_argument("--address", default="127.0.0.1", help="loopback address the audio role binds")
    parser.add_argument("--codec", choices=sorted(CODECS), default="alaw")
    parser.add_argument("--pt", type=int, help="payload type sent (default: the codec's)")
    parser.add_argument("--key", help="16-byte media key as hex (default: no encryption)")
    parser.add_argument("--to", help="host:port of the client's audio socket")
    parser.add_argument("--send-wav", help="WAV at the codec's rate to send")
    parser.add_argument("--send-delay", type=float, default=0.0, help="seconds before the first packet")
    parser.add_argument("--echo", action="store_true", help="send back every payload received")
    parser.add_argument("--received-wav", help="where the decoded audio received goes")
    parser.add_argument("--received-payloads", help="where the payloads received go, one after the other")
    parser.add_argument("--ready-file", help="written once bound: the port as JSON")
    parser.add_argument("--pad", type=int, default=0, help="bytes of RTP padding on every plain packet sent")
    parser.add_argument("--jitter-ms", type=float, default=0, help="most a sent packet is held back, seeded")
    parser.add_argument("--seq-jump-at", type=int, help="position at which the sequence number jumps by 1000")
    parser.add_argument("--silence-at", type=int, help="position at which half a second goes unsent")

