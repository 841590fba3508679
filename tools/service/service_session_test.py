#!/usr/bin/env python3
"""A session's threads and its one TLS object: OpenSSL allows no thread to
read in it while another writes, so a writer never meets the reader inside
the socket, even while the reader waits for the client."""

import os
import socket
import sys
import threading
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import service  # noqa: E402


class WatchedSocket:
    """A socket pair's end that notes a write made while a read is inside."""

    def __init__(self, end):
        self.end = end
        self.reading = False
        self.overlaps = 0
        self.waiting = threading.Event()  # the reader is waiting for input

    def fileno(self):
        return self.end.fileno()

    def pending(self):
        self.waiting.set()
        return 0

    def recv(self, size):
        self.reading = True
        self.waiting.set()
        try:
            return self.end.recv(size)
        finally:
            self.reading = False

    def sendall(self, data):
        if self.reading:
            self.overlaps += 1
        self.end.sendall(data)

    def shutdown(self, how):
        self.end.shutdown(how)

    def close(self):
        self.end.close()


class SessionTlsTest(unittest.TestCase):
    def test_a_writer_never_meets_the_waiting_reader(self):
        ours, client = socket.socketpair()
        sock = WatchedSocket(ours)
        options = types.SimpleNamespace(client_version=None, announced_version="any", answer_dials=False,
                                        connected_call=None, answer_phone_state=False, fault=[])
        session = service.Session(sock, "test", "tls", options, recorder=None)
        frames = []
        reader = threading.Thread(target=lambda: frames.extend([next(session.read_frames(), None)]), daemon=True)
        reader.start()
        self.assertTrue(sock.waiting.wait(10), "the reader never waited")
        update = service.frame(service.body(service.REPLY, service.UPDATE, service.u32(2306, 1)))
        session.send(update)
        self.assertEqual(client.recv(len(update)), update)
        client.sendall(update)
        reader.join(10)
        self.assertFalse(reader.is_alive(), "the reader never read")
        self.assertEqual(frames, [update])
        self.assertEqual(sock.overlaps, 0)
        session.closed.set()
        client.close()
        ours.close()


if __name__ == "__main__":
    unittest.main()
