"""When the signalling role sends TIME, the service's heartbeat.

A test that withholds the heartbeat from the first sessions sees the client
give up on a silent service and come back: the later sessions get TIME as
usual, so the test also sees the client keep the new connection.
"""

import itertools
import threading


def add_options(parser):
    parser.add_argument("--withhold-time-sessions", type=int, default=0,
                        help="this many first sessions never get TIME; later ones do")


class Plan:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.numbers = itertools.count(1)

    def next_session(self):
        """The number of a new session, from 1 in the order they greet."""
        with self.lock:
            return next(self.numbers)

    def sends_time(self, session):
        if self.options.withhold_time:
            return False
        return session > self.options.withhold_time_sessions
