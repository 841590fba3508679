#!/usr/bin/env python3
"""The local stand-in for the hosted service, for tests and `make run`.

Written from the wire formats alone; it shares nothing with the client.
Roles: "signalling" (EVSIP over TLS and plain TCP) and the configuration
server (config_server.py, HTTPS, with --config-port). It listens on loopback
only, takes its ports as options, records every message a client sends as
JSON lines, records what the client got wrong as "violation" lines (each
named; client_checks.py), and injects faults on demand.

EVSIP frame: '#', 0x00, body length (big-endian 16 bits), body. Body: major
and minor version (16 bits each), type (32: 0 ACTION, 1 REPLY, 2 TUNNELED),
id (32), then items of key (32), length (32) and value, all big-endian.
"""

import argparse
import base64
import errno
import ipaddress
import json
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

import client_checks
import scenarios_calls
import scenarios_dial
import scenarios_meetings
import evsip_requests
import heartbeat_plan
import phone_state
from evsip_requests import items_of as parse_items

ACTION, REPLY = 0, 1
# The request for the address of the meetings web page.
MANAGE_CONFERENCES = 784
WELCOME, UPDATE = 0, 2
MAX_BODY = 18427

ACTION_NAMES = {256: "HELLO", 257: "SETTINGS", 258: "TIME_REPLY", 259: "AUTH_RESPONSE", 260: "ECHO_RESPONSE",
                518: "UPDATE_HANDSET", 522: "UPDATE_HEADSET", 523: "REPORT_BANDWIDTH",
                1536: "ATTACH_DEVICE", 1794: "MEDIA_VIDEO_FAST_UPDATE", 1795: "MEDIA_STREAM_ACK",
                1920: "REPORT_PHONE_CONNECTION"}

FAULTS = ["slow_reader", "garbage_before_marker", "one_byte_writes", "welcome_and_update_together", "oversized_length",
          "short_reply", "unknown_key", "item_overruns_container", "item_overruns_message", "close_after_hello"]


def item(key, value):
    return struct.pack(">II", key, len(value)) + value


def u32(key, value):
    return item(key, struct.pack(">I", value & 0xFFFFFFFF))


def utf8(key, text):
    return item(key, text.encode("utf-8") + b"\0")


def body(msg_type, msg_id, items=b"", version=(0, 15)):
    return struct.pack(">HHII", version[0], version[1], msg_type, msg_id) + items


def frame(payload):
    return b"#\0" + struct.pack(">H", len(payload)) + payload


def describe(key, value, containers):
    entry = {"key": key, "length": len(value), "hex": value.hex()}
    if len(value) == 4:
        entry["u32"] = struct.unpack(">I", value)[0]
    if key in containers:
        inner = parse_items(value)
        if inner is not None:
            entry["items"] = [describe(k, v, ()) for k, v in inner]
    return entry


def time_value(next_update):
    now = int(time.time())
    t = time.localtime(now)
    return struct.pack(">qiiiiiiiI", now, t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, t.tm_mon - 1,
                       t.tm_year - 1900, 1 if t.tm_isdst > 0 else 0, next_update)


def registration_update():
    """What the service sends after the greeting: capabilities, owner, a line, settings."""
    settings = utf8(0xC01, "ada") + item(0xC03, u32(9, 2))
    items = scenarios_calls.registration_items() + item(3072, settings)
    return body(REPLY, UPDATE, items)


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        record["time"] = round(time.time(), 3)
        line = json.dumps(record, sort_keys=True)
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Session(threading.Thread):
    def __init__(self, sock, peer, transport, options, recorder):
        super().__init__(daemon=True)
        self.sock, self.peer, self.transport = sock, peer, transport
        self.options, self.recorder = options, recorder
        self.send_lock = threading.RLock()
        # One TLS object: OpenSSL allows no thread to read in it while
        # another writes, so every call into it holds this lock, and none
        # waits while it holds it (the socket does not block).
        self.tls_lock = threading.Lock()
        sock.setblocking(False)
        self.closed = threading.Event()
        self.hold_reading = threading.Event()
        self.resume_reading = threading.Event()
        self.first_time_done = threading.Event()
        self.echo_seq = 0
        self.ledger = client_checks.Ledger()
        self.version = client_checks.header_version(options.client_version or options.announced_version)
        self.hellos = 0
        self.durations = []
        self.on_action_sent = set()
        self.received_at = None  # when the data being read arrived
        meetings = getattr(options, "meeting_book", None)
        self.dialler = scenarios_dial.Dialler(self) if options.answer_dials or options.connected_call or \
            meetings else None
        self.meetings = scenarios_meetings.Meetings(self, meetings) if meetings else None
        self.phone_state = phone_state.PhoneState(self) if options.answer_phone_state else None

    # Writing, with the fault that splits every frame into single bytes.
    def send(self, data):
        with self.send_lock:
            self.ledger.sent(data)
            if "one_byte_writes" in self.options.fault:
                for i in range(len(data)):
                    self.write_all(data[i:i + 1])
                    time.sleep(0.001)
            else:
                self.write_all(data)

    def write_all(self, data):
        """Writes under the TLS lock and waits for room outside it, so that
        the reader reads on while the client's window is shut."""
        view = memoryview(data)
        while len(view):
            with self.tls_lock:
                try:
                    view = view[self.sock.send(view):]
                    continue
                except ssl.SSLWantReadError:
                    wait = ([self.sock], [])
                except (ssl.SSLWantWriteError, BlockingIOError):
                    wait = ([], [self.sock])
            try:
                select.select(wait[0], wait[1], [], 1.0)
            except ValueError:  # closed by another thread
                raise OSError(errno.EBADF, "the session's socket is closed")

    def record(self, event, **fields):
        fields.update(event=event, transport=self.transport, peer=self.peer)
        self.recorder.write(fields)

    def violation(self, name, detail):
        self.record("violation", name=name, detail=detail)

    def receive(self):
        """Reads under the TLS lock and waits for input outside it, so that
        the writers go on while nothing comes."""
        while not self.closed.is_set():
            with self.tls_lock:
                try:
                    return self.sock.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    wait = ([self.sock], [])
                except ssl.SSLWantWriteError:
                    wait = ([], [self.sock])
            try:
                select.select(wait[0], wait[1], [], 1.0)
            except ValueError:  # closed by another thread
                return b""
        return b""

    def write_failed(self, error):
        """A writer thread that stops says why, unless the session ended."""
        if not self.closed.is_set():
            self.record("write_error", error=str(error))

    def read_frames(self):
        buffer = b""
        while not self.closed.is_set():
            try:
                chunk = self.receive()
            except (OSError, ssl.SSLError) as e:
                if not self.closed.is_set():
                    self.record("read_error", error=errno.errorcode.get(getattr(e, "errno", None) or 0, str(e)))
                return
            if not chunk:
                return
            self.received_at = time.monotonic()
            buffer += chunk
            if self.hold_reading.is_set():
                self.resume_reading.wait(30)
                self.hold_reading.clear()
            frames, buffer, violations = client_checks.split_frames(buffer)
            for name, detail in violations:
                self.violation(name, detail)
            yield from frames

    def greet(self):
        status = self.options.welcome_status
        items = b"" if status is None else u32(134, status)
        items += u32(256, 4242)
        welcome = body(REPLY, WELCOME, items)
        faults = self.options.fault
        if "close_after_hello" in faults:
            self.record("fault", fault="close_after_hello")
            self.close()
            return False
        out = frame(welcome)
        if "short_reply" in faults:
            out = frame(welcome[:12])
        if "garbage_before_marker" in faults:
            out = b"garbage!" + out
        if "welcome_and_update_together" in faults:
            out += frame(body(REPLY, UPDATE, self.echo_item() + item(1, time_value(self.options.time_interval))))
        self.send(out)
        self.record("sent", what="WELCOME", status=status)
        return status in (3, 4, 5) and "short_reply" not in faults

    def echo_item(self):
        self.echo_seq += 1
        return u32(2306, self.echo_seq)

    def send_update_with_echo(self, items=b""):
        """Sequence numbers leave in the order they are given out. The echo
        leads, so that a client answering it before the message is read
        (with a TIME after it) shows."""
        with self.send_lock:
            self.send(frame(body(REPLY, UPDATE, self.echo_item() + items)))

    def send_portal_page(self):
        """The service answers a request for the meetings page with its
        address: a token naming the page, on the service's own host, or the
        --portal-url answers in turn (the last one repeats)."""
        token = base64.b64encode(json.dumps({"page": "conferences"}, separators=(",", ":")).encode()).decode()
        url = "https://%s/c/%s" % (self.options.address, token)
        if self.options.portal_url:
            with self.options.drop_lock:
                index = min(self.options.portal_urls_sent, len(self.options.portal_url) - 1)
                self.options.portal_urls_sent += 1
            url = self.options.portal_url[index]
        self.send_update_with_echo(scenarios_calls.text(scenarios_calls.PHONE_SCHEDULED_CONF_URL, url))
        self.record("sent", what="portal_page", url=url)

    def after_welcome(self):
        faults = self.options.fault
        # With the WELCOME and an update in one write, nothing else follows
        # until the next TIME: a client that leaves the update unread shows it.
        if "welcome_and_update_together" not in faults:
            self.send(frame(registration_update()))
        if "slow_reader" in faults:
            threading.Thread(target=self.burst, daemon=True).start()
        if "oversized_length" in faults:
            self.send(b"#\0" + struct.pack(">H", 18433) + b"\0" * 16)
            # The client drops what it holds with it: nothing more until it
            # has read it alone.
            time.sleep(0.3)
        if "unknown_key" in faults:
            self.send(frame(body(REPLY, UPDATE, u32(0x1234, 1) + u32(256, 4242))))
        if "item_overruns_container" in faults:
            self.send(frame(body(REPLY, UPDATE, item(307, struct.pack(">II", 0x134, 100) + b"x"))))
        if "item_overruns_message" in faults:
            self.send(frame(body(REPLY, UPDATE, struct.pack(">II", 1, 4000) + b"\0" * 40)))
        for name in self.options.items:
            for b in self.options.scenarios.bodies(name):
                self.send(frame(b))
            self.record("sent", what="items", scenario=name)
        for items in self.options.update_hex:
            self.send(frame(body(REPLY, UPDATE, bytes.fromhex(items))))
        if self.meetings:
            self.meetings.send_list()
        if self.options.contacts:
            self.options.contacts_service.attach(self, self.options)
        if self.options.im_role:
            self.options.im_service.attach(self, self.options)
        self.record("sent", what="registration")
        if self.options.later_hex:
            threading.Thread(target=self.send_later, daemon=True).start()
        if self.options.updates_control:
            threading.Thread(target=self.follow_updates_control, daemon=True).start()
        if self.options.connected_call:
            threading.Thread(target=self.dialler.connect_with_media, args=(self.options.connected_call,),
                             daemon=True).start()
        for name in self.options.calls_scenario:
            for delay, items in scenarios_calls.SCENARIOS[name]:
                time.sleep(delay)
                self.send_update_with_echo(items)
            self.record("sent", what=name)

    def drop_later(self):
        """--drop-after: the n-th greeted connection is closed by the service
        the n-th delay after its greeting; connections past the list stay."""
        with self.options.drop_lock:
            number = self.options.drops_started
            self.options.drops_started += 1
        if number >= len(self.options.drop_after):
            return

        def drop():
            if not self.closed.wait(self.options.drop_after[number]):
                self.record("fault", fault="drop", connection=number + 1)
                self.close()
        threading.Thread(target=drop, daemon=True).start()

    def send_later(self):
        """The --later-hex updates, each its delay after the one before."""
        for entry in self.options.later_hex:
            delay, items = entry.split(":", 1)
            if self.closed.wait(float(delay)):
                return
            try:
                self.send(frame(body(REPLY, UPDATE, bytes.fromhex(items))))
            except OSError as e:
                self.write_failed(e)
                return
            self.record("sent", what="later", items=items)

    def follow_updates_control(self):
        """--updates-control: each whole line a test appends to the file is
        sent as one UPDATE of those items (hex), in the order written."""
        done = 0
        while not self.closed.wait(0.05):
            try:
                with open(self.options.updates_control, encoding="utf-8") as f:
                    f.seek(done)
                    text = f.read()
            except OSError:
                continue
            while "\n" in text:
                line, text = text.split("\n", 1)
                done += len(line.encode("utf-8")) + 1
                if line.strip():
                    self.send_update_with_echo(bytes.fromhex(line.strip()))
                    self.record("sent", what="control_update", hex=line.strip())

    def update_on_action(self, action):
        """The --on-action updates: each sent once, when the client first
        sends the action it names."""
        for index, entry in enumerate(self.options.on_action):
            name, items = entry.split(":", 1)
            if name != action or index in self.on_action_sent:
                continue
            self.on_action_sent.add(index)
            self.send(frame(body(REPLY, UPDATE, bytes.fromhex(items))))
            self.record("sent", what="on_action", action=name)

    def burst(self):
        """Stops reading and sends echo requests until the client's replies
        back up behind its socket, then reads again. The first TIME goes
        before it, as it follows the WELCOME at once: a burst holding the
        send lock would keep it back past the client's grace on a loaded
        machine."""
        self.first_time_done.wait(10)
        self.hold_reading.set()
        for _ in range(self.options.burst):
            try:
                self.send_update_with_echo()
            except OSError as e:
                self.write_failed(e)
                return
        self.record("sent", what="burst", echo=self.echo_seq)
        time.sleep(1)
        self.resume_reading.set()

    def heartbeat(self):
        interval = self.options.time_interval
        first = True
        session = self.options.heartbeat.next_session()
        # The update sent with the WELCOME carried the first TIME.
        if "welcome_and_update_together" in self.options.fault:
            self.first_time_done.set()
            if self.closed.wait(interval):
                return
        while not self.closed.is_set():
            if self.options.heartbeat.sends_time(session):
                try:
                    self.send_update_with_echo(item(1, time_value(interval)))
                except OSError as e:
                    self.write_failed(e)
                    return
                self.record("sent", what="TIME", echo=self.echo_seq)
            self.first_time_done.set()
            if self.closed.wait(self.options.first_time if first else interval):
                return
            first = False

    def close(self):
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def check(self, payload, items, request):
        """Records what the client got wrong in one message."""
        msg_type, msg_id = struct.unpack_from(">II", payload, 4)
        version = struct.unpack_from(">HH", payload)
        found = client_checks.message(payload, self.version)
        is_hello = msg_type == ACTION and msg_id == client_checks.HELLO
        if is_hello:
            self.hellos += 1
            if self.hellos > 1:
                found.append(("hello_repeated", "HELLO number %d" % self.hellos))
        elif not self.hellos:
            found.append(("hello_first", "%d %d before the HELLO" % (msg_type, msg_id)))
        if items is not None and msg_type == ACTION:
            if is_hello:
                found += client_checks.hello(items, version, self.durations)
            elif msg_id in (client_checks.TIME_REPLY, client_checks.ECHO_RESPONSE):
                found += self.ledger.received(msg_id, items, self.received_at)
            elif msg_id == client_checks.REPORT_PHONE_CONNECTION:
                if [k for k, _ in items] != [308]:
                    found.append(("connection_contents", "items %s" % [k for k, _ in items]))
                for key, value in items[:1]:
                    if key == 308:
                        found += client_checks.connection(value, self.durations)
        if request is not None:
            found += client_checks.request_items(request["problems"], version)
        for name, detail in found:
            self.violation(name, detail)
        return [detail for _, detail in found]

    def run(self):
        greeted = False
        try:
            for raw in self.read_frames():
                payload = raw[4:]
                if len(payload) < 12:
                    self.record("malformed", hex=raw.hex())
                    for name, detail in client_checks.message(payload, self.version):
                        self.violation(name, detail)
                    continue
                major, minor, msg_type, msg_id = struct.unpack_from(">HHII", payload)
                items = parse_items(payload[12:])
                entry = {"version": "%d.%d" % (major, minor), "type": msg_type, "id": msg_id,
                         "action": ACTION_NAMES.get(msg_id, "OTHER") if msg_type == ACTION else None,
                         "head": raw[:16].hex(), "length": len(payload)}
                if items is None:
                    entry["malformed"] = True
                else:
                    entry["items"] = [describe(k, v, (308, 3072)) for k, v in items]
                request = evsip_requests.decode(payload)
                entry["problems"] = self.check(payload, items, request)
                self.record("message", **entry)
                if entry["action"]:
                    self.update_on_action(entry["action"])
                if request is not None:
                    self.record("request", **request)
                if self.meetings and request is not None and self.meetings.handle(request):
                    pass  # a join or the end of one of the user's meetings
                elif self.dialler and request is not None:
                    self.dialler.handle(request)
                if self.phone_state and request is not None:
                    self.phone_state.handle(request)
                if request is not None and request["id"] == MANAGE_CONFERENCES:
                    self.send_portal_page()
                if request is not None and request["name"] == "START_BANDWIDTH_TEST" and self.options.bandwidth_test_hex:
                    self.send(frame(body(REPLY, UPDATE, bytes.fromhex(self.options.bandwidth_test_hex))))
                    self.record("sent", what="bandwidth_test")
                if self.options.contacts:
                    self.options.contacts_service.on_request(self, request)
                if self.options.im_role:
                    self.options.im_service.on_message(self, payload, items)
                if not greeted and msg_type == ACTION and msg_id == 256:
                    greeted = True
                    if not self.greet():
                        if not self.closed.is_set():
                            time.sleep(0.2)
                        return
                    self.after_welcome()
                    threading.Thread(target=self.heartbeat, daemon=True).start()
                    self.drop_later()
        finally:
            if not self.closed.is_set():
                self.close()
            self.record("closed")


def version_pair(text):
    if text == "any":
        return text
    major, minor = text.split(".")
    return int(major), int(minor)


def loopback(address):
    """A loopback address, or the address behind the stand-in tunnel server's
    TUN device, which exists only in a test's own network namespace."""
    ip = ipaddress.ip_address(address)
    if not ip.is_loopback and ip not in ipaddress.ip_network("169.254.10.0/24"):
        raise SystemExit("service: %s is not a loopback address" % address)
    return address


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder, addresses, keep=False):
    """A test CA made now, and a server and a client certificate signed
    directly by it; with keep, those an earlier run made in the folder for
    the same addresses, so that a client that trusts its CA reconnects to a
    service started again."""
    p = lambda name: os.path.join(folder, name)
    made = {"ca": p("ca.pem"), "server_cert": p("server.pem"), "server_key": p("server.key"),
            "client_cert": p("client.pem"), "client_key": p("client.key")}
    import config_server
    if (keep and all(os.path.exists(v) for v in made.values()) and
            config_server.still_kept(p("ca.pem"), p("addresses.txt"), ",".join(addresses))):
        return made
    openssl("req", "-x509", *config_server.NEW_KEY, "-nodes", "-days", "2", "-subj", "/CN=Stand-in service test CA",
            "-keyout", p("ca.key"), "-out", p("ca.pem"))
    address = addresses[0]
    san = ",".join("IP:%s" % a for a in addresses)
    for name, ext in (("server", "subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san),
                      ("client", "extendedKeyUsage=clientAuth\n")):
        with open(p(name + ".ext"), "w", encoding="ascii") as f:
            f.write(ext)
        openssl("req", *config_server.NEW_KEY, "-nodes", "-subj", "/CN=%s %s" % (name, address),
                "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
        openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", p(name + ".ext"), "-out", p(name + ".pem"))
    for name in ("ca.key", "server.key", "client.key"):
        os.chmod(p(name), 0o600)
    with open(p("addresses.txt"), "w", encoding="ascii") as f:
        f.write(",".join(addresses))
    return made


def serve(listener, transport, wrap, options, recorder):
    while True:
        try:
            sock, peer = listener.accept()
        except OSError:
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if wrap:
            try:
                sock.settimeout(10)
                sock = wrap(sock)
                sock.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                recorder.write({"event": "handshake_failed", "transport": transport, "error": str(e)})
                sock.close()
                continue
        recorder.write({"event": "connected", "transport": transport, "peer": "%s:%d" % peer[:2],
                        "client_cert": bool(wrap and sock.getpeercert())})
        Session(sock, "%s:%d" % peer[:2], transport, options, recorder).start()


def listen(address, port, small_receive_buffer=False):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if small_receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.bind((address, port))
    s.listen(16)
    return s


# Where the CA and the certificates it signs are made (None: in the
# service's folder, afresh), and whether those an earlier start made there
# are reused while they are fresh.
CERTIFICATES = {"folder": None, "keep": False}


def certificate_folder(folder, role=""):
    """The folder of the role's certificate, made when missing."""
    path = os.path.join(CERTIFICATES["folder"] or folder, role)
    os.makedirs(path, exist_ok=True)
    return path


def service_ca(folder, address):
    """The CA of this run: the one the signalling server's certificate came
    from, made now only when there is none yet."""
    ca = os.path.join(certificate_folder(folder), "ca.pem")
    if not os.path.exists(ca):
        make_certificates(certificate_folder(folder), [address])
    return ca


def role_certificate(folder, role, ca, address):
    """A server certificate for an HTTPS role, signed by the service's CA."""
    import config_server
    return config_server.make_certificate(certificate_folder(folder, role), ca,
                                          os.path.join(os.path.dirname(ca), "ca.key"), [], [address],
                                          CERTIFICATES["keep"])


def start_storage(folder, address, port, ready):
    """The attachment storage server on the service's CA, asking for the
    client's certificate; its switches and record in folder/storage."""
    import config_server
    import storage_server
    ca = service_ca(folder, address)
    storage = os.path.join(folder, "storage")
    os.makedirs(storage, exist_ok=True)
    cert, key = role_certificate(folder, "storage", ca, address)
    state = storage_server.State(storage, os.path.join(storage, "switches.json"))
    port = config_server.serve_tls(address, port, cert, key, storage_server.make_handler(state), ca,
                                   lambda error: state.record({"event": "handshake_failed", "error": error}))
    import im_pushes
    im_pushes.STORAGE_PORT = port
    ready.update(storage_port=port, storage_record=os.path.join(storage, "record.jsonl"))
    return state


def start_avatar(folder, address, port, options, ready):
    """The avatar server on the service's CA; the owner item after every
    welcome names it, and each new avatar version is pushed by the IM role
    (through its control file, made here when none was given)."""
    import avatar_server
    import config_server
    import im_pushes
    ca = service_ca(folder, address)
    avatars = os.path.join(folder, "avatars")
    os.makedirs(avatars, exist_ok=True)
    cert, key = role_certificate(folder, "avatars", ca, address)
    if options.im_role and not options.im_control:
        options.im_control = os.path.join(folder, "im_control.jsonl")
        open(options.im_control, "a", encoding="utf-8").close()
    push = avatar_server.im_control_push(options.im_control) if options.im_control else None
    state = avatar_server.State(avatars, os.path.join(avatars, "switches.json"), push)
    port = config_server.serve_tls(address, port, cert, key, avatar_server.make_handler(state), None,
                                   lambda error: state.record({"event": "handshake_failed", "error": error}))
    im_pushes.AVATAR_OWNER = {"uid": scenarios_calls.OWNER_UID.hex(), "avatar_port": port, "org": 9,
                              "node": "storage-a"}
    ready.update(avatar_port=port, avatar_record=os.path.join(avatars, "record.jsonl"),
                 avatar_switches=os.path.join(avatars, "switches.json"), im_control=options.im_control)


def start_history(folder, address, port, fixture, ready):
    """The cloud message history server on the service's CA, asking for the
    client's certificate; conversations name it as their SAPI port."""
    import config_server
    import history_server
    import im_pushes
    ca = service_ca(folder, address)
    history = os.path.join(folder, "history")
    os.makedirs(history, exist_ok=True)
    cert, key = role_certificate(folder, "history", ca, address)
    state = history_server.State(fixture, history, address)
    port = config_server.serve_tls(address, port, cert, key, history_server.make_handler(state), ca)
    im_pushes.SAPI_PORT = port
    ready.update(history_port=port, history_record=os.path.join(history, "history.jsonl"))


def main():
    import scenarios_items  # it builds on this module's helpers
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", help="JSON file whose keys set the options below")
    parser.add_argument("--address", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--tls-port", type=int, default=5152, help="EVSIP over TLS (-1: off)")
    parser.add_argument("--tcp-port", type=int, default=-1, help="EVSIP over plain TCP (-1: off)")
    parser.add_argument("--folder", help="where certificates go (default: a new temporary folder)")
    parser.add_argument("--record", help="JSON lines of what clients sent (default: <folder>/record.jsonl)")
    parser.add_argument("--keep-certificates", action="store_true",
                        help="signalling keeps the certificates an earlier run left in the folder")
    parser.add_argument("--certificates",
                        help="make the CA and its certificates here, and reuse those an earlier start made while "
                             "they are fresh (a day); records stay in --folder")
    parser.add_argument("--ready-file", help="written once listening: certificate paths and ports as JSON")
    parser.add_argument("--san-ip", action="append", default=[],
                        help="another loopback address the server certificate names (a relay in front)")
    parser.add_argument("--welcome-status", default="3", help="AUTH_STATUS of the WELCOME, or 'absent'")
    parser.add_argument("--time-interval", type=int, default=30, help="seconds announced between TIMEs")
    parser.add_argument("--first-time", type=float, default=None, help="seconds to the second TIME (default: the interval)")
    parser.add_argument("--withhold-time", action="store_true", help="never send TIME")
    heartbeat_plan.add_options(parser)
    parser.add_argument("--update-hex", action="append", default=[],
                        help="items (hex) of one more update sent after the registration")
    parser.add_argument("--fault", action="append", default=[], choices=FAULTS)
    parser.add_argument("--later-hex", action="append", default=[], metavar="SECONDS:HEX",
                        help="items (hex) of one more update, the seconds after the one before (or the registration)")
    parser.add_argument("--on-action", action="append", default=[], metavar="ACTION:HEX",
                        help="items (hex) of one more update, sent when the client first sends the action")
    parser.add_argument("--calls-scenario", action="append", default=[], choices=sorted(scenarios_calls.SCENARIOS),
                        help="calls, media and meetings to send after the registration")
    parser.add_argument("--items", action="append", default=[], choices=sorted(scenarios_items.SCENARIOS),
                        help="item updates to send after the greeting (scenarios_items.py)")
    parser.add_argument("--updates-control", metavar="FILE",
                        help="file of hex UPDATE items, one a line, each sent once it is written")
    parser.add_argument("--portal-url", action="append", default=[],
                        help="the meetings page address sent in turn for each request of it (the last repeats)")
    parser.add_argument("--answer-dials", action="store_true",
                        help="answer dials with calls and end them on request (scenarios_dial.py)")
    scenarios_dial.add_options(parser)
    scenarios_meetings.add_options(parser)
    parser.add_argument("--answer-phone-state", action="store_true",
                        help="confirm status and mute requests with the phone's new state (phone_state.py)")
    parser.add_argument("--contacts", help="fixture of the contact lists to serve (scenarios_contacts.py)")
    parser.add_argument("--contacts-control", help="file of JSON commands, one a line, for the contact service")
    parser.add_argument("--im", help="fixture of the IM role's conversations (scenarios_im.py)")
    parser.add_argument("--im-role", action="store_true", help="answer messaging requests (scenarios_im.py)")
    parser.add_argument("--im-control", help="file of JSON commands, one a line, for the IM role")
    parser.add_argument("--im-echo", type=float, metavar="SECONDS",
                        help="the other member of a conversation sends each text back this long after it was sent")
    parser.add_argument("--bandwidth-test-hex", metavar="HEX",
                        help="items of the update that answers the client's START_BANDWIDTH_TEST (its test request)")
    parser.add_argument("--drop-after", type=float, action="append", default=[], metavar="SECONDS",
                        help="close the n-th greeted connection this long after its greeting (repeatable)")
    parser.add_argument("--burst", type=int, default=600, help="echo requests of the slow_reader fault")
    parser.add_argument("--tls12", action="store_true",
                        help="TLS 1.2 at most: nothing arrives after the handshake unasked")
    parser.add_argument("--history-port", type=int, default=-1,
                        help="the cloud message history server's HTTPS port (history_server.py; -1: off)")
    parser.add_argument("--storage-port", type=int, default=-1,
                        help="the attachment storage server's HTTPS port (storage_server.py; -1: off)")
    parser.add_argument("--avatar-port", type=int, default=-1,
                        help="the avatar server's HTTPS port (avatar_server.py; -1: off)")
    parser.add_argument("--config-port", type=int, default=-1, help="the configuration server's HTTPS port (-1: off)")
    parser.add_argument("--config-scenario", help="the configuration server's replies (config_server.py)")
    parser.add_argument("--config-name", action="append", default=[], help="a name its certificate carries")
    parser.add_argument("--upgrade-port", type=int, default=-1, help="upgrade server, plain HTTP (-1: off)")
    parser.add_argument("--upgrade-address", action="append", default=[],
                        help="more loopback addresses of the upgrade server")
    parser.add_argument("--upgrade-scenario", help="JSON file of the upgrade server's answers (upgrade_server.py)")
    parser.add_argument("--client-version", type=version_pair,
                        help="the service's EVSIP version (major.minor) the client was told elsewhere, or 'any' for a "
                             "client that may have been told any; by default it knows only what this service's "
                             "upgrade server told it")
    options = parser.parse_args()
    options.announced_version = None
    options.drop_lock, options.drops_started = threading.Lock(), 0
    options.portal_urls_sent = 0
    options.scenarios = scenarios_items
    options.heartbeat = heartbeat_plan.Plan(options)
    if options.scenario:
        with open(options.scenario, encoding="utf-8") as f:
            for key, value in json.load(f).items():
                setattr(options, key.replace("-", "_"), value)
    if options.contacts:
        import scenarios_contacts  # it builds on this module's helpers
        options.contacts_service = scenarios_contacts
    if options.im:
        options.im_role = True
    if options.im_role:
        import scenarios_im  # it builds on this module's helpers
        options.im_service = scenarios_im
        options.im_role = scenarios_im.create(options)
        options.im_role.echo_delay = options.im_echo
    options.meeting_book = scenarios_meetings.Book() if options.meetings else None
    if options.meetings and options.im_role:
        scenarios_meetings.hold_chats(options.meeting_book, options.im_role)
    options.welcome_status = None if str(options.welcome_status) == "absent" else int(options.welcome_status)
    if options.first_time is None:
        options.first_time = options.time_interval
    address = loopback(options.address)
    folder = options.folder or tempfile.mkdtemp(prefix="qzservice.")
    os.makedirs(folder, exist_ok=True)
    recorder = Recorder(options.record or os.path.join(folder, "record.jsonl"))
    CERTIFICATES.update(folder=options.certificates, keep=bool(options.certificates))
    ready = {"address": address, "record": recorder.path}

    threads = []
    if options.tls_port >= 0:
        certs = make_certificates(certificate_folder(folder), [address] + [loopback(a) for a in options.san_ip],
                                  options.keep_certificates or CERTIFICATES["keep"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        if options.tls12:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(certs["server_cert"], certs["server_key"])
        context.load_verify_locations(certs["ca"])
        context.verify_mode = ssl.CERT_REQUIRED
        s = listen(address, options.tls_port, "slow_reader" in options.fault)
        ready.update(certs, tls_port=s.getsockname()[1])
        wrap = lambda sock: context.wrap_socket(sock, server_side=True)
        threads.append(threading.Thread(target=serve, args=(s, "tls", wrap, options, recorder), daemon=True))
    if options.tcp_port >= 0:
        s = listen(address, options.tcp_port, "slow_reader" in options.fault)
        ready["tcp_port"] = s.getsockname()[1]
        threads.append(threading.Thread(target=serve, args=(s, "tcp", None, options, recorder), daemon=True))
    if options.config_port >= 0:
        import config_server
        certs = make_certificates(certificate_folder(folder), [address], CERTIFICATES["keep"])
        cert, key = config_server.make_certificate(certificate_folder(folder), certs["ca"],
                                                   os.path.join(certificate_folder(folder), "ca.key"),
                                                   options.config_name, [address], CERTIFICATES["keep"])
        ready.update(ca=certs["ca"], config_port=config_server.start(
            address, options.config_port, cert, key, options.config_scenario, os.path.join(folder, "config.jsonl")),
            config_record=os.path.join(folder, "config.jsonl"))
    if options.storage_port >= 0:
        storage = start_storage(folder, address, options.storage_port, ready)
        if options.im_role:
            # Sent attachments are checked against the stored objects.
            options.im_role.storage = storage
    if options.history_port >= 0:
        start_history(folder, address, options.history_port, options.im, ready)
    if options.avatar_port >= 0:
        start_avatar(folder, address, options.avatar_port, options, ready)
    if options.upgrade_port >= 0:
        import upgrade_server
        ready["upgrade_record"] = os.path.join(folder, "upgrade.jsonl")
        def announced(reply):
            version = client_checks.announced_version(reply)
            if version is not None:
                options.announced_version = version

        servers = upgrade_server.start([address] + [loopback(a) for a in options.upgrade_address],
                                       options.upgrade_port, options.upgrade_scenario, ready["upgrade_record"],
                                       announced)
        ready["upgrade_port"] = servers[0].server_address[1]
    for t in threads:
        t.start()
    if options.ready_file:
        with open(options.ready_file + ".tmp", "w", encoding="utf-8") as f:
            json.dump(ready, f)
        os.rename(options.ready_file + ".tmp", options.ready_file)
    print("service: signalling on %s (%s)" % (address, ", ".join(
        "%s %s" % (k, v) for k, v in ready.items() if k.endswith("_port"))), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
