#!/usr/bin/env python3
"""A stand-in for the cloud REST API, for tests and for trying the program locally.

Speaks the cloud API's wire: sign-in, sign-up, password change, `me` and the user administration
paths, under a base path (default /api/). Accounts live in memory. Every request to the API is
recorded (method, path with query, headers, body) so that tests can check what the backend sent.

Test control (JSON, outside the API's base path):
  GET  /_double/requests              the recorded requests, oldest first
  POST /_double/requests/clear        forget them
  POST /_double/accounts              create or update an account: {"email", "password" (plain) or
                                      "password_hash", "salt_bytes" 8|16, "is_admin",
                                      "must_change_password", "provisional_expired", "authy_code",
                                      "active", "trashed"}; answers the account (token included)
  GET  /_double/accounts              every account
  POST /_double/script                queue one canned reply for the next request matching
                                      {"method", "path"}: {"status", "body" (text), "content_type"}
                                      or {"action": "close"} to drop the connection without a reply

Command line: cloud_api.py [--port N] [--host 127.0.0.1] [--base /api/] [--tls DIR] [--demo]
With --tls DIR a test certificate authority and a server certificate for 127.0.0.1 and localhost
are made in DIR with the openssl command line and the server speaks HTTPS; DIR/ca.pem is the
authority's certificate. Once listening, one JSON line goes to standard output:
{"port": N, "base_url": "...", "ca": path-or-null}.

Other paths (for instance the sync endpoints) can be added with `route(method, pattern)`.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

LOCK = threading.RLock()
ACCOUNTS = {}  # e-mail -> account dict
REQUESTS = []  # recorded API requests
SCRIPT = []  # canned replies: {"method", "path", "status", "body", "content_type"} or "action"
NEXT_ID = [1]
ROUTES = []  # (method, compiled pattern, function(handler, match, account-or-None))

DEMO_EMAIL = "demo@quorvane.test"
DEMO_PASSWORD = "demo-password-123"


def sha_hex(password):
    return hashlib.sha256(password.encode("latin-1")).hexdigest()


def new_account(email, **kw):
    with LOCK:
        acc = ACCOUNTS.get(email)
        if acc is None:
            acc = {
                "id": NEXT_ID[0],
                "email": email,
                "password_hash": "",
                "token": secrets.token_hex(20),
                "salt": "",
                "hmac_salt": "",
                "is_admin": False,
                "must_change_password": False,
                "provisional_expired": False,
                "authy_code": None,
                "active": True,
                "trashed": False,
            }
            NEXT_ID[0] += 1
            ACCOUNTS[email] = acc
            kw.setdefault("salt_bytes", 16)
        if "salt_bytes" in kw:
            n = int(kw.pop("salt_bytes"))
            acc["salt"] = base64.b64encode(os.urandom(n)).decode()
            acc["hmac_salt"] = base64.b64encode(os.urandom(n)).decode()
        if "password" in kw:
            acc["password_hash"] = sha_hex(kw.pop("password"))
        for k, v in kw.items():
            acc[k] = v
        return acc


def public_user(acc):
    return {
        "id": acc["id"],
        "email": acc["email"],
        "is_active": acc["active"],
        "is_admin": acc["is_admin"],
        "must_change_password": acc["must_change_password"],
    }


def route(method, pattern):
    def deco(fn):
        ROUTES.append((method, re.compile(pattern + r"\Z"), fn))
        return fn

    return deco


class Reply(Exception):
    def __init__(self, status, body=None, raw=None, content_type="application/json"):
        super().__init__(status)
        self.status = status
        self.body = body
        self.raw = raw
        self.content_type = content_type


def header_text(value):
    """A header as the UTF-8 text the client sent (the HTTP parser reads bytes as Latin-1)."""
    return value.encode("latin-1", "replace").decode("utf-8", "replace")


def need_auth(h):
    """The account named by the Authorization header, or a 401 reply."""
    value = header_text(h.headers.get("Authorization", ""))
    m = re.fullmatch(r"ApiKey (.+):([^:]+)", value)
    with LOCK:
        acc = ACCOUNTS.get(m.group(1)) if m else None
        if acc is None or acc["token"] != m.group(2) or not acc["active"] or acc["trashed"]:
            raise Reply(401, {"detail": "Invalid token."})
        return acc


def need_changed(acc):
    if acc["must_change_password"]:
        raise Reply(403, {"error": "must_change_password"})


def need_admin(h):
    acc = need_auth(h)
    need_changed(acc)
    if not acc["is_admin"]:
        raise Reply(403, {"detail": "You do not have permission to perform this action."})
    return acc


def user_by_id(uid):
    for acc in ACCOUNTS.values():
        if acc["id"] == int(uid):
            return acc
    raise Reply(404, {"detail": "Not found."})


def valid_email(email):
    return "@" in email and "." in email.rsplit("@", 1)[1]


@route("POST", r"v3\.1/login/")
def login(h, m):
    form = dict(parse_qsl(h.body.decode("utf-8", "replace"), keep_blank_values=True))
    email = form.get("email", "")
    with LOCK:
        acc = ACCOUNTS.get(email)
        if acc is None or not acc["active"] or acc["trashed"] or acc["password_hash"] != form.get("password"):
            raise Reply(401, {"detail": "Unable to log in with provided credentials."})
        if acc["authy_code"] is not None and form.get("authy_token") != acc["authy_code"]:
            raise Reply(487, {"detail": "Authy token required."})
        if acc["provisional_expired"]:
            raise Reply(401, {"error": "provisional_expired"})
        return 200, {
            "token": acc["token"],
            "salt": acc["salt"],
            "hmac_salt": acc["hmac_salt"],
            "is_admin": acc["is_admin"],
            "must_change_password": acc["must_change_password"],
        }


@route("POST", r"v3/account/signup/")
def signup(h, m):
    form = dict(parse_qsl(h.body.decode("utf-8", "replace"), keep_blank_values=True))
    email = form.get("email", "").strip()
    if not valid_email(email):
        raise Reply(400, {"email": ["Enter a valid email address."]})
    with LOCK:
        if email not in ACCOUNTS:
            provisional = secrets.token_urlsafe(9)
            new_account(email, password=provisional, must_change_password=True)
            print(json.dumps({"signup": email, "provisional_password": provisional}), file=sys.stderr, flush=True)
    return 200, {"detail": "If the e-mail is eligible, instructions were sent."}


@route("POST", r"v3/account/password/change/")
def change_password(h, m):
    acc = need_auth(h)
    data = h.json_body()
    with LOCK:
        if data.get("current_password_hash") != acc["password_hash"]:
            raise Reply(400, {"current_password": ["Wrong password."]})
        new_hash = data.get("new_password_hash")
        if not isinstance(new_hash, str) or not re.fullmatch(r"[0-9a-f]{64}", new_hash):
            raise Reply(400, {"new_password": ["Invalid."]})
        acc["password_hash"] = new_hash
        acc["must_change_password"] = False
        acc["token"] = secrets.token_hex(20)
        return 200, {"token": acc["token"]}


@route("GET", r"v3/account/me/")
def me(h, m):
    acc = need_auth(h)
    need_changed(acc)
    return 200, public_user(acc)


@route("GET", r"v3/admin/users/")
def admin_list(h, m):
    need_admin(h)
    trashed = h.query.get("trashed") == "1"
    with LOCK:
        return 200, [public_user(a) for a in ACCOUNTS.values() if a["trashed"] == trashed]


@route("POST", r"v3/admin/users/")
def admin_create(h, m):
    need_admin(h)
    email = str(h.json_body().get("email", "")).strip()
    with LOCK:
        if not valid_email(email) or email in ACCOUNTS:
            raise Reply(400, {"email": ["Invalid or taken."]})
        acc = new_account(email, password=secrets.token_urlsafe(9), must_change_password=True)
        return 201, public_user(acc)


@route("POST", r"v3/admin/users/(\d+)/reset_password/")
def admin_reset(h, m):
    need_admin(h)
    with LOCK:
        acc = user_by_id(m.group(1))
        new_account(acc["email"], password=secrets.token_urlsafe(9), must_change_password=True,
                    provisional_expired=False)
        return 200, public_user(acc)


@route("POST", r"v3/admin/users/(\d+)/(activate|deactivate)/")
def admin_active(h, m):
    need_admin(h)
    with LOCK:
        acc = user_by_id(m.group(1))
        acc["active"] = m.group(2) == "activate"
        return 200, public_user(acc)


@route("DELETE", r"v3/admin/users/(\d+)/")
def admin_delete(h, m):
    need_admin(h)
    with LOCK:
        acc = user_by_id(m.group(1))
        if h.json_body().get("confirm") != acc["email"]:
            raise Reply(400, {"confirm": ["Does not match."]})
        acc["trashed"] = True
        return 204, None


@route("POST", r"v3/admin/users/(\d+)/restore/")
def admin_restore(h, m):
    need_admin(h)
    with LOCK:
        acc = user_by_id(m.group(1))
        acc["trashed"] = False
        return 200, public_user(acc)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloud-double"
    base = "/api/"

    def log_message(self, fmt, *args):
        pass

    def json_body(self):
        try:
            v = json.loads(self.body.decode("utf-8"))
        except ValueError:
            raise Reply(400, {"detail": "JSON parse error."})
        if not isinstance(v, dict):
            raise Reply(400, {"detail": "Expected an object."})
        return v

    def send(self, status, body=None, raw=None, content_type="application/json"):
        if raw is None:
            raw = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if raw:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(n) if n else b""
        parts = urlsplit(self.path)
        self.query = dict(parse_qsl(parts.query, keep_blank_values=True))
        if parts.path.startswith("/_double/"):
            return self.control(parts.path[len("/_double/"):])
        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: header_text(v) for k, v in self.headers.items()},
                "body": self.body.decode("utf-8", "replace"),
            })
            canned = None
            for i, s in enumerate(SCRIPT):
                if s.get("method", self.command) == self.command and s.get("path", parts.path) == parts.path:
                    canned = SCRIPT.pop(i)
                    break
        if canned is not None:
            if canned.get("action") == "close":
                self.close_connection = True
                self.connection.shutdown(2)
                return
            return self.send(int(canned.get("status", 200)), raw=canned.get("body", "").encode(),
                             content_type=canned.get("content_type", "application/json"))
        if not parts.path.startswith(self.base):
            return self.send(404, {"detail": "Not found."})
        rel = parts.path[len(self.base):]
        allowed = False
        for method, pattern, fn in ROUTES:
            m = pattern.match(rel)
            if not m:
                continue
            allowed = True
            if method != self.command:
                continue
            try:
                status, body = fn(self, m)
            except Reply as r:
                return self.send(r.status, r.body, r.raw, r.content_type)
            return self.send(status, body)
        if allowed:
            return self.send(405, {"detail": 'Method "%s" not allowed.' % self.command})
        return self.send(404, {"detail": "Not found."})

    def control(self, what):
        if what == "requests" and self.command == "GET":
            with LOCK:
                return self.send(200, REQUESTS)
        if what == "requests/clear" and self.command == "POST":
            with LOCK:
                REQUESTS.clear()
            return self.send(200, {"ok": True})
        if what == "accounts" and self.command == "GET":
            with LOCK:
                return self.send(200, list(ACCOUNTS.values()))
        if what == "accounts" and self.command == "POST":
            fields = json.loads(self.body or b"{}")
            email = fields.pop("email")
            return self.send(200, dict(new_account(email, **fields)))
        if what == "script" and self.command == "POST":
            with LOCK:
                SCRIPT.append(json.loads(self.body))
            return self.send(200, {"ok": True})
        return self.send(404, {"detail": "Not found."})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def make_test_tls(folder):
    """A test authority and a server certificate for 127.0.0.1 and localhost, made with openssl."""
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quorvane Test CA",
        "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", p("server.key"),
        "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem"))
    return p("ca.pem"), p("server.pem"), p("server.key")


def main():
    ap = argparse.ArgumentParser(description="Cloud REST API double")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--base", default="/api/")
    ap.add_argument("--tls", metavar="DIR")
    ap.add_argument("--demo", action="store_true", help="create the demo account and print it")
    args = ap.parse_args()

    Handler.base = "/" + args.base.strip("/") + "/"
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    ca = None
    scheme = "http"
    if args.tls:
        ca, cert, key = make_test_tls(args.tls)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    base_url = "%s://%s:%d%s" % (scheme, args.host, port, Handler.base)
    if args.demo:
        new_account(DEMO_EMAIL, password=DEMO_PASSWORD, is_admin=True)
        print("Cloud API double at %s - demo account: %s / %s" % (base_url, DEMO_EMAIL, DEMO_PASSWORD),
              file=sys.stderr, flush=True)
    print(json.dumps({"port": port, "base_url": base_url, "ca": ca}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
