"""The configuration server's sign-in as the service runs it, for operations
that the scenario gives no replies of their own: a sign-up hands out an auth
token and sends an activation code by e-mail (here: always the scenario's
code, recorded as an "activation_email" event), the code activates a known
user or lets a new one be created (as a user of the organisation that owns
the address's domain, or with an organisation of their own), and every
accepted client gets the scenario's settings reply.

The scenario's "sign_in" object:
  {"activation_code": "135790", "users": ["ada@example.test"],
   "orgs": {"example.test": "Example"}, "settings": {...the settings reply...}}
"""

import base64
import os
import threading


def new_token():
    """128 random bytes in the service's Base64 lines of 72."""
    text = base64.b64encode(os.urandom(128)).decode()
    return "".join(text[i:i + 72] + "\n" for i in range(0, len(text), 72))


def error(status, code, text, detail=None):
    body = {"error_code": code, "error": text}
    if detail:
        body["detail"] = detail
    return {"status": status, "body": body}


def blank(field):
    return {field: [{"error_code": "blank", "error": "This field may not be blank."}]}


class SignIn:
    def __init__(self, record):
        self.record = record
        self.lock = threading.Lock()
        self.pending = {}  # auth token -> {"email", "checked"}
        self.created = set()  # addresses that became users here
        self.new_orgs = {}  # domain -> organisation made here

    def answer(self, config, operation, body):
        """The reply to one request; config is the scenario's "sign_in"."""
        body = body if isinstance(body, dict) else {}
        handler = {"signup": self.signup, "resend_email": self.resend_email, "activate": self.activate,
                   "check_activation_code": self.check_activation_code, "new_user": self.new_user,
                   "new_org": self.new_org, "settings": self.settings}.get(operation)
        if not handler:
            return error(404, "not_found", "No such operation.")
        with self.lock:
            return handler(config, body)

    def users(self, config):
        return {u.lower() for u in config.get("users", [])} | self.created

    def org_of(self, config, email):
        domain = email.rpartition("@")[2].lower()
        return self.new_orgs.get(domain) or config.get("orgs", {}).get(domain)

    def sign_up_reply(self, config, email, token, suid):
        if email.lower() in self.users(config):
            status = {"user_status": "existing"}
        elif self.org_of(config, email):
            status = {"user_status": "new with matching org"}
        else:
            status = {"user_status": "new", "allow_org_creation": True}
        # A device keeps the SUID it has; a new one is given one.
        body = dict(status, auth_token=token, suid=suid or os.urandom(16).hex(),
                    org_name=self.org_of(config, email))
        self.record({"event": "activation_email", "email": email, "code": str(config.get("activation_code", ""))})
        return {"status": 200, "body": body}

    def signup(self, config, body):
        email = body.get("email")
        if not isinstance(email, str) or "@" not in email:
            return error(400, "validation", "Enter a valid e-mail address.", blank("email"))
        token = new_token()
        self.pending[token] = {"email": email, "checked": False}
        return self.sign_up_reply(config, email, token, body.get("suid"))

    def held(self, body):
        """The sign-up that the request's token and address belong to, or None."""
        pending = self.pending.get(body.get("auth_token"))
        return pending if pending and pending["email"] == body.get("email") else None

    def resend_email(self, config, body):
        if not self.held(body):
            return error(401, "auth_token_not_recognised", "Sign up again.")
        return self.sign_up_reply(config, body["email"], body["auth_token"], body.get("suid"))

    def code_problem(self, config, body):
        if not self.held(body):
            return error(401, "auth_token_not_recognised", "Sign up again.")
        if str(body.get("activation_code")) != str(config.get("activation_code")):
            return error(400, "activation_code_incorrect", "That code is not the one we sent.")
        return None

    def activate(self, config, body):
        problem = self.code_problem(config, body)
        if problem:
            return problem
        if body["email"].lower() not in self.users(config):
            return error(409, "user_not_found", "No user has this address yet.")
        del self.pending[body["auth_token"]]
        return {"status": 200, "body": config.get("settings", {})}

    def check_activation_code(self, config, body):
        problem = self.code_problem(config, body)
        if problem:
            return problem
        self.pending[body["auth_token"]]["checked"] = True
        return {"status": 200, "body": {"request_phone_number": "optional"}}

    def create(self, config, body, org):
        pending = self.held(body)
        if not pending or not pending["checked"]:
            return error(401, "auth_token_not_recognised", "Sign up again.")
        detail = {}
        for field in ("firstname", "secondname") + (("org_name",) if org else ()):
            if not str(body.get(field) or "").strip():
                detail.update(blank(field))
        if detail:
            return error(400, "validation", "Some details are missing.", detail)
        email = body["email"]
        if org:
            taken = {n.lower() for n in list(config.get("orgs", {}).values()) + list(self.new_orgs.values())}
            if body["org_name"].strip().lower() in taken:
                return error(409, "duplicate", "An organisation of this name exists.")
            self.new_orgs[email.rpartition("@")[2].lower()] = body["org_name"]
        self.created.add(email.lower())
        del self.pending[body["auth_token"]]
        return {"status": 200, "body": config.get("settings", {})}

    def new_user(self, config, body):
        return self.create(config, body, False)

    def new_org(self, config, body):
        return self.create(config, body, True)

    def settings(self, config, body):
        return {"status": 200, "body": config.get("settings", {})}
