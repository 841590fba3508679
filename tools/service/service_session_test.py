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
        self.writing = threading.Event()

    def fileno(self):
        return self.end.fileno()

    def setblocking(self, flag):
        self.end.setblocking(flag)

    def recv(self, size):
        self.reading = True
        self.waiting.set()
        try:
            return self.end.recv(size)
        finally:
            self.reading = False

    def send(self, data):
        if self.reading:
            self.overlaps += 1
        self.writing.set()
        return self.end.send(data)

    def sendall(self, data):
        while data:
            data = data[self.send(data):]

    def shutdown(self, how):
        self.end.shutdown(how)

    def close(self):
        self.end.close()


def session_on(sock):
    options = types.SimpleNamespace(client_version=None, announced_version="any", answer_dials=False,
                                    connected_call=None, answer_phone_state=False, fault=[])
    return service.Session(sock, "test", "tls", options, recorder=None)


UPDATE = service.frame(service.body(service.REPLY, service.UPDATE, service.u32(2306, 1)))


class SessionTlsTest(unittest.TestCase):
    def test_a_writer_never_meets_the_waiting_reader(self):
        ours, client = socket.socketpair()
        sock = WatchedSocket(ours)
        session = session_on(sock)
        frames = []
        reader = threading.Thread(target=lambda: frames.extend([next(session.read_frames(), None)]), daemon=True)
        reader.start()
        self.assertTrue(sock.waiting.wait(10), "the reader never waited")
        session.send(UPDATE)
        self.assertEqual(client.recv(len(UPDATE)), UPDATE)
        client.sendall(UPDATE)
        reader.join(10)
        self.assertFalse(reader.is_alive(), "the reader never read")
        self.assertEqual(frames, [UPDATE])
        self.assertEqual(sock.overlaps, 0)
        session.closed.set()
        client.close()
        ours.close()

    def test_the_reader_reads_while_a_writer_waits_for_room(self):
        ours, client = socket.socketpair()
        sock = WatchedSocket(ours)
        session = session_on(sock)
        # More than the socket pair holds: the writer waits until the
        # client reads, and the client first waits for its own frame read.
        def write():
            try:
                session.send(UPDATE * 20000)
            except OSError:
                pass  # closed below
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        self.assertTrue(sock.writing.wait(10), "the writer never wrote")
        client.sendall(UPDATE)
        frames = []
        reader = threading.Thread(target=lambda: frames.extend([next(session.read_frames(), None)]), daemon=True)
        reader.start()
        reader.join(10)
        self.assertEqual(frames, [UPDATE], "the reader waited for the writer")
        self.assertTrue(writer.is_alive(), "the writer found room for all")
        session.close()
        writer.join(10)
        client.close()


if __name__ == "__main__":
    unittest.main()
