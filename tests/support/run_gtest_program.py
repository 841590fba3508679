#!/usr/bin/env python3
"""Runs a googletest program whole, as one test of the suite:

    run_gtest_program.py <case seconds> <program> [<argument>...]

The cases of one program then start the program once and share what their
suites set up once (a desktop session, an application), which costs less
than a process a case. Each case keeps a time-out of its own: a case that
has not ended <case seconds> after it started stops the program and its
process group, and is named. Every case that failed is named at the end on
a line "failed case: <suite>.<case>", for the flaky report of `make test`,
and every skipped one on a line "skipped case: <suite>.<case>". The exit
status is the program's (128 + signal when a signal ended it), 1 when a case
ran out of time, or 77 (a skipped test) when the program passed and every
case it ran was skipped.
"""

import os
import re
import select
import signal
import subprocess
import sys
import time

STARTED = re.compile(rb"^\[ RUN      \] (\S+)")
# A parameterised case's name is followed by ", where GetParam() = ...".
ENDED = re.compile(rb"^\[ +(OK|FAILED|SKIPPED) +\] ([^\s,]+)(,| \()")


def stop(process):
    """SIGTERM to the program's group, SIGKILL after ten seconds."""
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(wait)
            return
        except subprocess.TimeoutExpired:
            pass


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: run_gtest_program.py <case seconds> <program> [<argument>...]")
    limit = float(sys.argv[1])
    process = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    out = sys.stdout.buffer
    current, since = None, 0.0
    failed, skipped, ran = [], [], 0
    timed_out = None
    pending = b""
    ended_at = None
    fd = process.stdout.fileno()
    while True:
        # A process the program started and left behind may hold the pipe
        # open: the program's own end ends the reading.
        if ended_at is None and process.poll() is not None:
            ended_at = time.monotonic()
        ended = ended_at is not None
        ready, _, _ = select.select([fd], [], [], 0 if ended else 1.0)
        if ended and (not ready or time.monotonic() - ended_at > 5):
            break
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out.write(chunk)
            out.flush()
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if m := STARTED.match(line):
                    current, since = m.group(1), time.monotonic()
                elif m := ENDED.match(line):
                    name = m.group(2).decode(errors="replace")
                    if m.group(1) == b"FAILED" and name not in failed:
                        failed.append(name)
                    elif m.group(1) == b"SKIPPED" and name not in skipped:
                        skipped.append(name)
                    if m.group(2) == current:
                        ran, current = ran + 1, None
        if current is not None and time.monotonic() - since > limit:
            timed_out = current.decode(errors="replace")
            out.write(b"\nrun_gtest_program: %s did not end within %g s; the program is stopped\n"
                      % (current, limit))
            out.flush()
            stop(process)
            break
    status = process.wait()
    # A case that never ended: out of time, or the program died in it.
    if current is not None and current.decode(errors="replace") not in failed:
        failed.append(current.decode(errors="replace"))
    for kind, names in (("skipped", skipped), ("failed", failed)):
        for name in names:
            out.write(b"%s case: %s\n" % (kind.encode(), name.encode()))
    out.flush()
    if timed_out is not None:
        return 1
    if status < 0:
        return 128 - status
    if status == 0 and ran > 0 and len(skipped) == ran:
        return 77
    return status


if __name__ == "__main__":
    sys.exit(main())
