#!/usr/bin/env python3
"""The crash-report server of the stand-in service: HTTPS on loopback.

Every request is recorded as one JSON line (monotonic time, method, path,
query, headers, body length and sha256) and its body kept as upload-<n>.zip in the folder.
Answers follow --status: a comma-separated list used in turn, the last one
repeating (for example "500,500,201"). --delay holds every answer back
after the request is recorded, for tests that look at a client mid-upload.
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

import http_bind


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--address", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--cert", required=True, help="PEM server certificate")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--folder", required=True, help="where bodies and the record go")
    parser.add_argument("--status", default="200", help="answers in turn, the last repeating")
    parser.add_argument("--delay", type=float, default=0, help="seconds before each answer")
    parser.add_argument("--ready-file", help="written once listening: {\"port\": N}")
    args = parser.parse_args()
    # Loopback, or the service's address behind the stand-in tunnel server.
    if not (args.address.startswith("127.") or args.address == "::1" or args.address.startswith("169.254.10.")):
        sys.exit("loopback addresses only")
    statuses = [int(s) for s in args.status.split(",")]
    record = os.path.join(args.folder, "record.jsonl")
    lock = threading.Lock()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length > 0 else b""
            url = urllib.parse.urlsplit(self.path)
            with lock:
                n = count[0]
                count[0] += 1
                with open(os.path.join(args.folder, "upload-%d.zip" % n), "wb") as f:
                    f.write(body)
                entry = {
                    "time": time.monotonic(),
                    "method": self.command,
                    "path": url.path,
                    "query": urllib.parse.parse_qs(url.query),
                    "headers": {k: v for k, v in self.headers.items()},
                    "length": len(body),
                    "sha256": hashlib.sha256(body).hexdigest(),
                }
                with open(record, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            time.sleep(args.delay)
            status = statuses[min(n, len(statuses) - 1)]
            text = b"ok\n" if status < 300 else b"refused\n"
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            if status != 204:
                self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            if status != 204:
                self.wfile.write(text)

        do_PUT = do_POST

    family = http_bind.ThreadingHTTPServer
    if ":" in args.address:
        class V6(http_bind.ThreadingHTTPServer):
            address_family = __import__("socket").AF_INET6
        family = V6
    server = family((args.address, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"port": server.server_address[1]}, f)
        os.rename(tmp, args.ready_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
