#!/usr/bin/env python3
"""The configuration server of the stand-in service: HTTPS on loopback.

Written from the wire format alone. Clients POST JSON documents to
/pasta/<operation> and, for work answered through a job, poll
/pasta/<operation>/result once a second with the job's id. Every body is
checked (common members first and in order, "protocol_version" 4, the
operation's members in order, the auth token's Base64 form) and recorded
with the TLS server name, Host and User-Agent as one JSON line; the
problems found go in the record's "problems".

Answers follow a scenario (JSON, re-read on every request so a test can
change it between steps; a changed scenario starts the counts again): for
each operation a list of replies used in turn, the last repeating. A reply is an object:
  {"status": 200, "body": {...}}            JSON, Content-Type exactly "application/json"
  {"status": 200, "text": "...", "content_type": "text/plain"}
  {"job": 2, "poll_status": 420, "then": {...}}
      answers {"job_id": ...} now; the /result polls get poll_status that
      many times (420 with an empty object, another status with the job id
      again), then the reply "then".
  {"status": 420, "body": {}}               a 420 with no job
  "close"                                    closes the connection unanswered
Files (GET /<path>): {"files": {"/wl.zip": {"hex": "...", "chunked": false}}}.
An operation without replies of its own is answered as the service signs
users in when the scenario has "sign_in" (sign_in_service.py), else with a
404 "no_scenario".
"""

import argparse
import base64
import binascii
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import http.server

import http_bind
import sign_in_service

OPERATIONS = ["signup", "activate", "resend_email", "check_activation_code", "new_user", "new_org", "settings"]
USER = ["email", "auth_token", "firstname", "secondname", "timezone", "locale", "conditionsAccepted", "location"]
MEMBERS = {
    "signup": ["email", "device_name", "locale"],
    "resend_email": ["email", "device_name", "locale", "auth_token"],
    "activate": ["email", "auth_token", "activation_code"],
    "check_activation_code": ["email", "auth_token", "activation_code"],
    "new_user": USER,
    "new_org": USER + ["org_name", "org_subdomain"],
    "settings": ["email"],
}
TOKEN_LINE = re.compile(r"^[A-Za-z0-9+/=]{1,72}$")


def check_token(value):
    """Base64 with a line feed after every 72 characters and at the end, of 128 bytes."""
    if not isinstance(value, str) or not value.endswith("\n"):
        return "auth_token does not end with a line feed"
    lines = value[:-1].split("\n")
    if any(not TOKEN_LINE.match(l) for l in lines) or any(len(l) != 72 for l in lines[:-1]):
        return "auth_token is not Base64 in lines of 72"
    try:
        raw = base64.b64decode("".join(lines), validate=True)
    except (binascii.Error, ValueError):
        return "auth_token is not Base64"
    if len(raw) != 128:
        return "auth_token decodes to %d bytes" % len(raw)
    return None


def check_body(operation, poll, members):
    """Problems of one request body, given as (name, value) pairs in order."""
    problems = []
    names = [k for k, _ in members]
    values = dict(members)
    if names[:3] != ["suid", "device", "protocol_version"]:
        problems.append("common members %s" % names[:3])
    if values.get("protocol_version") != 4 or isinstance(values.get("protocol_version"), bool):
        problems.append("protocol_version %r" % values.get("protocol_version"))
    suid = values.get("suid")
    if suid is not None and not isinstance(suid, str):
        problems.append("suid %r" % suid)
    pairs = values.get("device")  # nested objects come as pairs too
    device = dict(pairs) if isinstance(pairs, list) else None
    if device is None or [k for k, _ in pairs] != ["type", "revision", "firmware_version"] or \
            not isinstance(device.get("type"), int) or device.get("revision") != "2.0" or \
            not isinstance(device.get("firmware_version"), str):
        problems.append("device %r" % pairs)
    rest = names[3:]
    if poll:
        if rest != ["job_id"] or not isinstance(values.get("job_id"), str):
            problems.append("poll members %s" % rest)
        return problems
    expected = list(MEMBERS[operation])
    if operation in ("new_user", "new_org") and "phone_number" in rest:
        expected.insert(expected.index("location") + 1, "phone_number")
    if rest != expected:
        problems.append("members %s, expected %s" % (rest, expected))
    if "auth_token" in values:
        p = check_token(values["auth_token"])
        if p:
            problems.append(p)
    if "location" in values:
        loc = values["location"]
        if loc is not None and not (isinstance(loc, list) and len(loc) == 2 and
                                    all(isinstance(x, (int, float)) for x in loc)):
            problems.append("location %r" % loc)
    return problems


class State:
    def __init__(self, scenario_path, record_path):
        self.scenario_path = scenario_path
        self.record_path = record_path
        self.lock = threading.Lock()
        self.counts = {}
        self.jobs = {}  # job id -> [polls left, poll status, final reply]
        self.next_job = 1
        self.sign_in = sign_in_service.SignIn(self.record)

    def scenario(self):
        """The replies; a changed scenario starts every operation's count again."""
        try:
            with open(self.scenario_path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            text = "{}"
        with self.lock:
            if text != getattr(self, "text", None):
                self.text = text
                self.counts = {}
        try:
            return json.loads(text)
        except ValueError:
            return {}

    def record(self, entry):
        entry["time"] = round(time.monotonic(), 3)
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def next_reply(self, operation, body):
        scenario = self.scenario()
        if not scenario.get(operation) and isinstance(scenario.get("sign_in"), dict):
            return self.sign_in.answer(scenario["sign_in"], operation, body)
        replies = scenario.get(operation) or [{"status": 404, "body": {"error_code": "no_scenario"}}]
        with self.lock:
            n = self.counts.get(operation, 0)
            self.counts[operation] = n + 1
        return replies[min(n, len(replies) - 1)]


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def answer(self, status, data, content_type, chunked=False):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 1000):
                    part = data[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        def send_reply(self, reply):
            if reply == "close":
                self.close_connection = True
                return
            status = reply.get("status", 200)
            if "text" in reply:
                self.answer(status, reply["text"].encode(), reply.get("content_type", "text/plain"))
            else:
                body = json.dumps(reply.get("body", {})).encode()
                self.answer(status, body, reply.get("content_type", "application/json"))

        def common(self):
            return {"sni": getattr(self.connection, "qz_sni", None), "host": self.headers.get("Host"),
                    "user_agent": self.headers.get("User-Agent"), "content_type": self.headers.get("Content-Type"),
                    "method": self.command, "path": self.path, "peer": self.client_address[0]}

        def do_GET(self):
            files = state.scenario().get("files", {})
            path = urllib.parse.urlsplit(self.path).path
            entry = self.common()
            state.record(dict(entry, event="get"))
            f = files.get(path)
            if not f:
                self.answer(404, b"not found\n", "text/plain")
                return
            self.answer(200, bytes.fromhex(f.get("hex", "")), "application/octet-stream", f.get("chunked", False))

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            raw = self.rfile.read(length) if length > 0 else b""
            entry = self.common()
            parts = urllib.parse.urlsplit(self.path).path.split("/")
            operation = parts[2] if len(parts) > 2 else ""
            poll = len(parts) == 4 and parts[3] == "result"
            problems = []
            if parts[:2] != ["", "pasta"] or operation not in OPERATIONS or len(parts) > 4 or \
                    (len(parts) == 4 and not poll):
                problems.append("path %s" % self.path)
            try:
                members = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
            except (UnicodeDecodeError, ValueError):
                members = None
            if not isinstance(members, list):
                problems.append("body is not a JSON object")
                body = None
            else:
                body = json.loads(raw.decode("utf-8"))
                if not problems:
                    problems += check_body(operation, poll, members)
            if self.headers.get("Content-Type") != "application/json":
                problems.append("Content-Type %r" % self.headers.get("Content-Type"))
            state.record(dict(entry, event="request", operation=operation, poll=poll, body=body,
                              problems=problems))
            if poll:
                job = body.get("job_id") if isinstance(body, dict) else None
                with state.lock:
                    pending = state.jobs.get(job)
                    if pending and pending[0] > 0:
                        pending[0] -= 1
                        # A 420 alone keeps the client polling; any other status names the job again.
                        reply = {"status": pending[1], "body": {} if pending[1] == 420 else {"job_id": job}}
                    elif pending:
                        del state.jobs[job]
                        reply = pending[2]
                    else:
                        reply = {"status": 404, "body": {"error_code": "no_such_job"}}
                self.send_reply(reply)
                return
            reply = state.next_reply(operation, body)
            if isinstance(reply, dict) and "job" in reply:
                with state.lock:
                    job = "job-%d-%s" % (state.next_job, operation)
                    state.next_job += 1
                    state.jobs[job] = [reply["job"], reply.get("poll_status", 420), reply.get("then", {})]
                self.send_reply({"status": reply.get("status", 202), "body": {"job_id": job}})
                return
            self.send_reply(reply)

    return Handler


# Throwaway keys: a P-256 key is made at once, where an RSA key costs a
# sizeable part of a second, and tests start the service thousands of times.
NEW_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Kept certificates are reused for a day of their two.
KEPT_FOR = 24 * 3600


def still_kept(path, stamp_path, stamp, made_after=None):
    """True when the file at path was made less than a day ago, for the same
    stamp (what it was made for), and after the file made_after names."""
    try:
        with open(stamp_path, encoding="ascii") as f:
            if f.read() != stamp:
                return False
        made = os.path.getmtime(path)
        return time.time() - made < KEPT_FOR and (made_after is None or made >= os.path.getmtime(made_after))
    except OSError:
        return False


def make_certificate(folder, ca_cert, ca_key, names, addresses, keep=False):
    """A server certificate signed directly by the CA, for the names and
    addresses; with keep, the one an earlier call made in the folder for the
    same names, addresses and CA, while it is fresh."""
    p = lambda name: os.path.join(folder, name)
    san = ",".join(["DNS:%s" % n for n in names] + ["IP:%s" % a for a in addresses])
    stamp = "%s %s" % (san, os.path.abspath(ca_cert))
    if keep and os.path.exists(p("config.key")) and still_kept(p("config.pem"), p("config.for"), stamp, ca_cert):
        return p("config.pem"), p("config.key")
    with open(p("config.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
    openssl("req", *NEW_KEY, "-nodes", "-subj", "/CN=%s" % (names or addresses)[0],
            "-keyout", p("config.key"), "-out", p("config.csr"))
    openssl("x509", "-req", "-in", p("config.csr"), "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", p("config.ext"), "-out", p("config.pem"))
    os.chmod(p("config.key"), 0o600)
    with open(p("config.for"), "w", encoding="ascii") as f:
        f.write(stamp)
    return p("config.pem"), p("config.key")


def serve_tls(address, port, cert, key, handler, client_ca=None, on_handshake_failed=None):
    """Serves HTTPS with the handler class on a thread; returns the port. With
    client_ca, a client certificate signed by it is required."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if client_ca:
        context.load_verify_locations(client_ca)
        context.verify_mode = ssl.CERT_REQUIRED

    def remember_sni(sock, name, unused):
        sock.qz_sni = name

    context.sni_callback = remember_sni

    class Server(http_bind.ThreadingHTTPServer):
        daemon_threads = True
        address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

        def get_request(self):
            sock, peer = self.socket.accept()
            sock.settimeout(10)
            try:
                tls = context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if on_handshake_failed:
                    on_handshake_failed(str(e))
                sock.close()
                raise OSError("handshake failed") from e
            tls.settimeout(None)
            return tls, peer

    server = Server((address, port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def start(address, port, cert, key, scenario, record, client_ca=None):
    """Listens and serves on a thread; returns the port."""
    state = State(scenario, record)
    return serve_tls(address, port, cert, key, make_handler(state), client_ca,
                     lambda error: state.record({"event": "handshake_failed", "error": error}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--ca-cert", required=True, help="the CA that signs the server certificate")
    parser.add_argument("--ca-key", required=True)
    parser.add_argument("--name", action="append", default=[], help="a DNS name the certificate carries")
    parser.add_argument("--client-ca", help="require a client certificate signed by this CA")
    parser.add_argument("--scenario", required=True, help="JSON file of replies (re-read on every request)")
    parser.add_argument("--folder", required=True, help="certificates and record.jsonl go here")
    parser.add_argument("--ready-file", help="written once listening: {\"port\": N}")
    parser.add_argument("--certificates", help="keep the certificate here and reuse it while it is fresh")
    args = parser.parse_args()
    if not (args.address.startswith("127.") or args.address == "::1"):
        sys.exit("loopback addresses only")
    if args.certificates:
        os.makedirs(args.certificates, exist_ok=True)
    cert, key = make_certificate(args.certificates or args.folder, args.ca_cert, args.ca_key, args.name,
                                 [args.address], keep=bool(args.certificates))
    port = start(args.address, args.port, cert, key, args.scenario, os.path.join(args.folder, "record.jsonl"),
                 args.client_ca)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"port": port}, f)
        os.rename(args.ready_file + ".tmp", args.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
