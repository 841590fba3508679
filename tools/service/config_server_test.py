#!/usr/bin/env python3
"""The configuration server's body checker finds what a client gets wrong."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config_server  # noqa: E402

TOKEN = base64.b64encode(bytes(range(128))).decode()
GOOD_TOKEN = "\n".join(TOKEN[i:i + 72] for i in range(0, len(TOKEN), 72)) + "\n"
COMMON = '"suid": null, "device": {"type": 21, "revision": "2.0", "firmware_version": "2.20.45"}, "protocol_version": 4'


def problems(operation, members, poll=False, common=COMMON):
    text = "{" + common + (", " + members if members else "") + "}"
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    return config_server.check_body(operation, poll, pairs)


class CheckBody(unittest.TestCase):
    def test_good_bodies_pass(self):
        token = json.dumps(GOOD_TOKEN)
        self.assertEqual(problems("signup", '"email": "a@b", "device_name": null, "locale": 1'), [])
        self.assertEqual(problems("activate", '"email": "a@b", "auth_token": %s, "activation_code": "1"' % token), [])
        self.assertEqual(problems("settings", '"job_id": "j"', poll=True), [])
        user = ('"email": "a", "auth_token": %s, "firstname": "A", "secondname": "B", "timezone": "UTC", '
                '"locale": 1, "conditionsAccepted": 1, "location": [1.5, 2], "phone_number": "1"' % token)
        self.assertEqual(problems("new_org", user + ', "org_name": "O", "org_subdomain": null'), [])

    def test_faults_are_named(self):
        cases = [
            ("common order", problems("settings", '"email": "a"',
                                      common='"device": {"type": 1, "revision": "2.0", "firmware_version": "x"}, '
                                             '"suid": null, "protocol_version": 4')),
            ("protocol", problems("settings", '"email": "a"', common=COMMON.replace(": 4", ": 3"))),
            ("members", problems("signup", '"device_name": null, "email": "a@b", "locale": 1')),
            ("token without its last line feed",
             problems("activate", '"email": "a", "auth_token": %s, "activation_code": "1"' % json.dumps(GOOD_TOKEN[:-1]))),
            ("token lines", problems("activate", '"email": "a", "auth_token": %s, "activation_code": "1"'
                                     % json.dumps(TOKEN + "\n"))),
            ("token length", problems("activate", '"email": "a", "auth_token": %s, "activation_code": "1"'
                                      % json.dumps(base64.b64encode(bytes(127)).decode() + "\n"))),
            ("poll with more", problems("signup", '"job_id": "j", "email": "a"', poll=True)),
        ]
        for name, found in cases:
            self.assertNotEqual(found, [], name)


@unittest.skipIf(shutil.which("openssl") is None, "openssl is missing")
class KeptCertificates(unittest.TestCase):
    """make run keeps the stand-in's certificates in the data folder: reused
    while fresh and made by the same CA, made again otherwise."""

    def test_reused_while_fresh_and_signed_by_the_ca_of_the_day(self):
        import service
        folder = tempfile.mkdtemp(prefix="kept_certificates.")
        self.addCleanup(shutil.rmtree, folder)
        role = os.path.join(folder, "storage")
        os.makedirs(role)
        read = lambda path: open(path, "rb").read()

        def both():
            made = service.make_certificates(folder, ["127.0.0.1"], keep=True)
            cert, _ = config_server.make_certificate(role, made["ca"], os.path.join(folder, "ca.key"), [],
                                                     ["127.0.0.1"], keep=True)
            return read(made["ca"]), read(made["client_cert"]), read(cert)

        first = both()
        self.assertEqual(both(), first)
        # A CA past its day is made again, and the role's certificate with it.
        old = time.time() - 2 * config_server.KEPT_FOR
        os.utime(os.path.join(folder, "ca.pem"), (old, old))
        second = both()
        for before, after in zip(first, second):
            self.assertNotEqual(before, after)
        for cert in ("client.pem", "server.pem", "storage/config.pem"):
            verified = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(folder, "ca.pem"),
                                       os.path.join(folder, cert)], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, cert + ": " + verified.stdout + verified.stderr)


if __name__ == "__main__":
    unittest.main()
