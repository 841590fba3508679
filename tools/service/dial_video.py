"""The far party's camera in a video call the stand-in answers (--dial-video).

An H.264 Annex B clip, played over and over as RFC 6184 packets at a steady
rate to the port the client receives the call's video on, from the port the
call's stream names as the party's; and the socket the client's own video
of the call goes to, which counts what arrives and keeps it as an Annex B
file, for a decoder to check. Built on the media peer's
packetiser, so the client gets what the peer sends in the video tests.
"""

import os
import socket
import subprocess
import threading

from media_peer import depacketise, payloads, pictures, rtp_header, rtp_payload, split_annexb

RTP_CLOCK = 90000
ROOM = 1200  # payload bytes a packet: within any path's MTU


def test_card(path):
    """The clip at the path, made first as a still test card where there is
    none; False where ffmpeg could not make it."""
    if os.path.exists(path):
        return True
    try:
        made = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=10,loop=loop=19:size=1", "-frames:v", "20",
                               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "10",
                               "-pix_fmt", "yuv420p", "-f", "h264", "-y", path + ".part"],
                              capture_output=True, check=False)
    except OSError:
        return False
    if made.returncode != 0:
        return False
    os.replace(path + ".part", path)
    return True


def rtp_pair(address):
    """A bound UDP socket on an even port whose odd neighbour (its RTCP) is
    free as well; the neighbour is left for the client."""
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        port = s.getsockname()[1]
        if port % 2 == 0 and port < 65535:
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as odd:
                    odd.bind((address, port + 1))
                return s
            except OSError:
                pass
        s.close()


class CallVideo:
    """One call's two video streams on the stand-in's side."""

    def __init__(self, clip, address, fps, received_path):
        with open(clip, "rb") as f:
            self.pictures = pictures(split_annexb(f.read()))
        self.address, self.fps = address, fps
        self.sender = rtp_pair(address)  # the party's camera stream leaves here
        self.sink = rtp_pair(address)  # the client's stream arrives here
        self.sink.settimeout(0.2)
        self.received = 0
        self.received_path, self.units = received_path, []
        self.closed = threading.Event()

    @property
    def party_ports(self):
        """(port the client sends to, port the client receives from)."""
        return self.sink.getsockname()[1], self.sender.getsockname()[1]

    def start(self, client_port):
        threading.Thread(target=self.play, args=(client_port,), daemon=True).start()
        threading.Thread(target=self.count, daemon=True).start()

    def play(self, client_port):
        seq, n = 0, 0
        while not self.closed.wait(0 if n == 0 else 1.0 / self.fps):
            picture = self.pictures[n % len(self.pictures)]
            parts = payloads(picture, ROOM, False)
            for j, part in enumerate(parts):
                packet = rtp_header(seq, n * RTP_CLOCK // self.fps, 0x5EED0002, j == len(parts) - 1) + part
                try:
                    self.sender.sendto(packet, (self.address, client_port))
                except OSError:
                    return
                seq += 1
            n += 1

    def count(self):
        fu = None
        while not self.closed.is_set():
            try:
                packet = self.sink.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            payload = rtp_payload(packet, False)
            if payload is not None:
                fu = depacketise(payload, self.units, fu)

    def close(self):
        """Ends both streams and writes what the client sent."""
        self.closed.set()
        self.sender.close()
        self.sink.close()
        with open(self.received_path, "wb") as f:
            for unit in list(self.units):
                f.write(b"\0\0\0\1" + unit)
