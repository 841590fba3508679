#!/usr/bin/env python3
"""The configuration server signs users in as the service does when its
scenario has "sign_in": over its own HTTPS, a known user activates with the
e-mailed code, a new one is created after the code is checked, and the
faults a client or a person makes get the error codes the client maps."""
import json
import os
import shutil
import ssl
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import config_server  # noqa: E402
import service  # noqa: E402

SETTINGS = {"addrs": [{"ipv4": "169.254.10.1"}], "tunnel_keepalive": 6}
SCENARIO = {"sign_in": {"activation_code": "135790", "users": ["ada@example.test"],
                        "orgs": {"example.test": "Example"}, "settings": SETTINGS}}
SUID = "0123456789abcdef0123456789abcdef"


@unittest.skipIf(shutil.which("openssl") is None, "openssl is missing")
class SignInRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="sign_in_service.")
        certs = service.make_certificates(cls.folder, ["127.0.0.1"])
        cert, key = config_server.make_certificate(cls.folder, certs["ca"], os.path.join(cls.folder, "ca.key"), [],
                                                   ["127.0.0.1"])
        scenario = os.path.join(cls.folder, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump(SCENARIO, f)
        cls.record = os.path.join(cls.folder, "record.jsonl")
        cls.port = config_server.start("127.0.0.1", 0, cert, key, scenario, cls.record)
        cls.context = ssl.create_default_context(cafile=certs["ca"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def post(self, operation, **members):
        body = dict({"suid": SUID, "device": {"type": 21, "revision": "2.0", "firmware_version": "2.0.1"},
                     "protocol_version": 4}, **members)
        request = urllib.request.Request("https://127.0.0.1:%d/pasta/%s" % (self.port, operation),
                                         json.dumps(body).encode(), {"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=10) as reply:
                return reply.status, json.load(reply)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def sign_up(self, email):
        status, reply = self.post("signup", email=email, device_name="desk", locale=1)
        self.assertEqual(status, 200, reply)
        return reply

    def test_a_known_user_activates_with_the_mailed_code_after_a_wrong_one(self):
        reply = self.sign_up("ada@example.test")
        self.assertEqual((reply["user_status"], reply["suid"], reply["org_name"]), ("existing", SUID, "Example"))
        token = reply["auth_token"]
        self.assertTrue(token.endswith("\n") and all(len(l) == 72 for l in token.split("\n")[:-2]), token)
        with open(self.record, encoding="utf-8") as f:
            mailed = [json.loads(l) for l in f if '"activation_email"' in l]
        self.assertEqual(mailed[-1]["code"], "135790")
        for code, token_used, expected in [("000000", token, (400, "activation_code_incorrect")),
                                           ("135790", self.sign_up("bo@else.test")["auth_token"],
                                            (401, "auth_token_not_recognised"))]:
            status, body = self.post("activate", email="ada@example.test", auth_token=token_used,
                                     activation_code=code)
            self.assertEqual((status, body.get("error_code")), expected, code)
        self.assertEqual(self.post("resend_email", email="ada@example.test", device_name="desk", locale=1,
                                   auth_token=token)[1]["auth_token"], token)
        self.assertEqual(self.post("activate", email="ada@example.test", auth_token=token,
                                   activation_code="135790"), (200, SETTINGS))
        # The token is spent once it signed the user in.
        self.assertEqual(self.post("activate", email="ada@example.test", auth_token=token,
                                   activation_code="135790")[0], 401)

    def test_new_users_join_the_domains_organisation_or_make_their_own(self):
        user = {"timezone": "Europe/London", "locale": 1, "conditionsAccepted": 1, "location": None}
        # (address, sign-up status, what is created, the details given, the answer)
        cases = [("cy@example.test", "new with matching org", "new_user", {"firstname": "Cy", "secondname": "Ng"},
                  (200, None)),
                 ("di@fresh.test", "new", "new_org", {"firstname": "Di", "secondname": "", "org_name": "Fresh",
                                                      "org_subdomain": None}, (400, "validation")),
                 ("ed@other.test", "new", "new_org", {"firstname": "Ed", "secondname": "Oak", "org_name": "example",
                                                      "org_subdomain": None}, (409, "duplicate")),
                 ("fi@mine.test", "new", "new_org", {"firstname": "Fi", "secondname": "Lee", "org_name": "Mine",
                                                     "org_subdomain": None}, (200, None))]
        for email, user_status, operation, details, expected in cases:
            reply = self.sign_up(email)
            self.assertEqual(reply["user_status"], user_status, email)
            token = reply["auth_token"]
            # Created only once the code was checked.
            self.assertEqual(self.post(operation, email=email, auth_token=token, **user, **details)[0], 401, email)
            self.assertEqual(self.post("check_activation_code", email=email, auth_token=token,
                                       activation_code="135790"), (200, {"request_phone_number": "optional"}))
            status, body = self.post(operation, email=email, auth_token=token, **user, **details)
            self.assertEqual((status, body.get("error_code")), expected, email)
            if status == 200:
                self.assertEqual(body, SETTINGS)
                self.assertEqual(self.sign_up(email)["user_status"], "existing", email)
        # The organisation made is the one a colleague's address then joins.
        self.assertEqual(self.sign_up("gu@mine.test")["org_name"], "Mine")


if __name__ == "__main__":
    unittest.main()
