#!/usr/bin/env python3
"""A stand-in for the cloud REST API, for tests and for trying the program locally.

Speaks the cloud API's wire: sign-in, sign-up, password change, `me`, the user administration paths,
the bulk sync endpoint and the account settings, under a base path (default /api/). Accounts and
what each account synced live in memory, or in a state file (--state) that keeps them from one run to
the next. Every request to the API is recorded (method, path with query, headers, body) so that tests
can check what the backend sent. The administration paths report each account's join, last sign-in,
last sync and deletion times (ISO 8601, UTC) as the double saw those events.

Sync (per account): the server keeps each record set's entries as they were sent (encrypted fields
stay sealed: the server never holds the vault key), gives every new entry an id, resolves relations
sent as "set/local_id" to the ids it gave in the same request, and keeps the ids it deleted. A GET
answers every entry and every deleted id; a POST applies the sent deletions and entries and answers
what changed since the sent `last_synced` (the pushed entries with the local ids they were sent with)
and the deleted ids, the sent ones included.

Test control (JSON, outside the API's base path):
  GET  /_double/requests              the recorded requests, oldest first ("replied": whether the
                                      double has answered or dropped it)
  POST /_double/requests/clear        forget them
  POST /_double/accounts              create or update an account: {"email", "password" (plain) or
                                      "password_hash", "salt_bytes" 8|16, "is_admin",
                                      "must_change_password", "provisional_expired", "authy_code",
                                      "active", "trashed"}; answers the account (token included)
  GET  /_double/accounts              every account
  POST /_double/script                queue one canned reply for the next request matching
                                      {"method", "path"}: {"status", "body" (text), "content_type"}
                                      or {"action": "close"} to drop the connection without a reply;
                                      with "delay" (seconds) the reply waits that long first (without
                                      "status" or "action" the request is then served as usual)
  POST /_double/down                  {"down": true|false}: while down, every API request is dropped
                                      without a reply, as an unreachable server
  POST /_double/refuse                {"path", "status"}: every later request to path is answered with
                                      that status (an empty object as body); status null lifts it
  GET  /_double/sync?email=E          what the account synced: {"sets", "deleted", "settings"}
  POST /_double/sync                  change an account's synced data as a hostile or broken server
                                      would: {"email", "op": "put", "set", "entry"} stores the entry
                                      exactly as given (an id is added when missing) and answers it;
                                      {"email", "op": "delete", "set", "id"} deletes it on the server

Command line: cloud_api.py [--port N] [--host 127.0.0.1] [--base /api/] [--tls DIR] [--demo]
                          [--state FILE]
With --tls DIR a test certificate authority and a server certificate for 127.0.0.1 and localhost
are made in DIR with the openssl command line and the server speaks HTTPS; DIR/ca.pem is the
authority's certificate. Once listening, one JSON line goes to standard output:
{"port": N, "base_url": "...", "ca": path-or-null}.

With --state FILE the accounts (salts and tokens included) and everything they synced are read from
FILE at start and written back after every change, so an account and its vault survive a restart.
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
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

LOCK = threading.RLock()
ACCOUNTS = {}  # e-mail -> account dict
REQUESTS = []  # recorded API requests
SCRIPT = []  # canned replies: {"method", "path", "status", "body", "content_type"} or "action"
NEXT_ID = [1]
ROUTES = []  # (method, compiled pattern, function(handler, match, account-or-None))
SYNC = {}  # e-mail -> {"sets": {set: {id: entry}}, "deleted": {set: {id: seq}}, "seq", "nows": {now: seq}}
NEXT_SYNC_ID = [1]
DOWN = [False]
REFUSED = {}  # path -> status answered to every request
STATE_FILE = [None]

DEMO_EMAIL = "demo@quorvane.test"
DEMO_PASSWORD = "demo-password-123"


def utc_now():
    return datetime.now(timezone.utc).isoformat()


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
                "date_joined": utc_now(),
                "last_login": None,
                "last_synced": None,
                "deleted_at": None,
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
        "deleted_at": acc.get("deleted_at") if acc["trashed"] else None,
        "date_joined": acc.get("date_joined"),
        "last_login": acc.get("last_login"),
        "last_synced": acc.get("last_synced"),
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
        acc["last_login"] = utc_now()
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
        acc["deleted_at"] = utc_now()
        return 204, None


@route("POST", r"v3/admin/users/(\d+)/restore/")
def admin_restore(h, m):
    need_admin(h)
    with LOCK:
        acc = user_by_id(m.group(1))
        acc["trashed"] = False
        acc["deleted_at"] = None
        return 200, public_user(acc)


# ---- sync ----

SUPPORTED_SETS = ["sshkeycrypt_set", "snippet_set", "identity_set", "sshconfig_set", "tag_set", "group_set",
                  "host_set", "pfrule_set", "taghost_set"]
RELATIONS = {
    "identity_set": {"ssh_key": "sshkeycrypt_set"},
    "sshconfig_set": {"identity": "identity_set", "startup_snippet": "snippet_set"},
    "group_set": {"ssh_config": "sshconfig_set", "parent_group": "group_set"},
    "host_set": {"group": "group_set", "ssh_config": "sshconfig_set"},
    "pfrule_set": {"host": "host_set"},
    "taghost_set": {"host": "host_set", "tag": "tag_set"},
}
DEFAULT_SETTINGS = {"synchronize_key": True, "agent_forwarding": True}


def sync_of(acc):
    data = SYNC.get(acc["email"])
    if data is None:
        data = SYNC[acc["email"]] = {"sets": {}, "deleted": {}, "seq": 0, "nows": {}}
    return data


def next_sync_id():
    n = NEXT_SYNC_ID[0]
    NEXT_SYNC_ID[0] += 1
    return n


def stamp(data):
    """A new change number and the server's time stamp text that names it."""
    data["seq"] += 1
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ") + "#%d" % data["seq"]
    data["nows"][now] = data["seq"]
    return data["seq"], now


def served(set_name, stored):
    """An entry as the server answers it: relations as ids, a group's parent as an object."""
    out = {k: v for k, v in stored.items() if k != "seq"}
    parent = out.get("parent_group") if set_name == "group_set" else None
    if set_name == "group_set" and isinstance(parent, int) and not isinstance(parent, bool):
        out["parent_group"] = {"id": parent}
    return out


def bulk_reply(data, since, now, pushed_local_ids=None, confirmed=None):
    reply = {"now": now}
    deleted = {}
    for set_name, ids in data["deleted"].items():
        for sid, seq in ids.items():
            if seq > since:
                deleted.setdefault(set_name, []).append(int(sid))
    for set_name, ids in (confirmed or {}).items():
        for sid in ids:
            if sid not in deleted.setdefault(set_name, []):
                deleted[set_name].append(sid)
    reply["deleted_sets"] = deleted
    for set_name in SUPPORTED_SETS:
        entries = []
        for sid, stored in data["sets"].get(set_name, {}).items():
            if stored.get("seq", 0) <= since:
                continue
            entry = served(set_name, stored)
            if pushed_local_ids and (set_name, sid) in pushed_local_ids:
                entry["local_id"] = pushed_local_ids[(set_name, sid)]
            entries.append(entry)
        reply[set_name] = entries
    return reply


@route("GET", r"v3/terminal/bulk/")
def bulk_get(h, m):
    acc = need_auth(h)
    need_changed(acc)
    with LOCK:
        acc["last_synced"] = utc_now()
        data = sync_of(acc)
        _, now = stamp(data)
        return 200, bulk_reply(data, 0, now)


def resolve_relation(data, set_name, field, value, local_map):
    target = RELATIONS[set_name][field]
    if value is None or value == 0 or value == "":
        return None
    if isinstance(value, bool):
        raise Reply(400, {field: ["Invalid relation."]})
    if isinstance(value, int):
        if str(value) not in data["sets"].get(target, {}):
            raise Reply(400, {field: ["Unknown %s id %d." % (target, value)]})
        return value
    if isinstance(value, str) and "/" in value:
        named_set, lid = value.split("/", 1)
        if named_set == target and (target, lid) in local_map:
            return local_map[(target, lid)]
    raise Reply(400, {field: ["Invalid relation %r." % (value,)]})


@route("POST", r"v3/terminal/bulk/")
def bulk_post(h, m):
    acc = need_auth(h)
    need_changed(acc)
    body = h.json_body()
    last_synced = body.get("last_synced")
    if not isinstance(last_synced, str) or not last_synced:
        raise Reply(400, {"last_synced": ["This field is required."]})
    with LOCK:
        acc["last_synced"] = utc_now()
        data = sync_of(acc)
        since = data["nows"].get(last_synced, 0)
        seq, now = stamp(data)
        confirmed = {}
        delete_sets = body.get("delete_sets") or {}
        if not isinstance(delete_sets, dict):
            raise Reply(400, {"delete_sets": ["Expected an object."]})
        for set_name, ids in delete_sets.items():
            for sid in ids or []:
                if not isinstance(sid, int) or isinstance(sid, bool):
                    raise Reply(400, {"delete_sets": ["Invalid id."]})
                if data["sets"].get(set_name, {}).pop(str(sid), None) is not None:
                    data["deleted"].setdefault(set_name, {})[str(sid)] = seq
                confirmed.setdefault(set_name, []).append(sid)
        local_map = {}
        pushed = {}
        for set_name in SUPPORTED_SETS:
            for entry in body.get(set_name) or []:
                if not isinstance(entry, dict):
                    raise Reply(400, {set_name: ["Expected objects."]})
                stored_set = data["sets"].setdefault(set_name, {})
                sid = entry.get("id")
                existing = stored_set.get(str(sid)) if isinstance(sid, int) else None
                stored = dict(existing) if existing else {}
                for k, v in entry.items():
                    if k in ("id", "state", "updated_at", "local_id"):
                        continue
                    if k in RELATIONS.get(set_name, {}):
                        v = resolve_relation(data, set_name, k, v, local_map)
                    stored[k] = v
                if existing is None:
                    sid = next_sync_id()
                    stored["local_id"] = entry.get("local_id")
                stored["id"] = sid
                stored["updated_at"] = now.split("#")[0]
                stored["seq"] = seq
                stored_set[str(sid)] = stored
                local_map[(set_name, str(entry.get("local_id")))] = sid
                pushed[(set_name, str(sid))] = entry.get("local_id")
        return 201, bulk_reply(data, since, now, pushed, confirmed)


@route("GET", r"v2/setting/mobile/")
def settings_get(h, m):
    acc = need_auth(h)
    need_changed(acc)
    with LOCK:
        return 200, dict(acc.get("settings") or DEFAULT_SETTINGS)


@route("PUT", r"v2/setting/mobile/")
def settings_put(h, m):
    acc = need_auth(h)
    need_changed(acc)
    body = h.json_body()
    with LOCK:
        current = dict(acc.get("settings") or DEFAULT_SETTINGS)
        for k in DEFAULT_SETTINGS:
            if k in body:
                current[k] = bool(body[k])
        acc["settings"] = current
        return 200, current


def sync_control(fields):
    """A test's change of an account's synced data, stored exactly as given."""
    with LOCK:
        acc = ACCOUNTS[fields["email"]]
        data = sync_of(acc)
        seq, now = stamp(data)
        set_name = fields["set"]
        if fields["op"] == "put":
            entry = dict(fields["entry"])
            entry.setdefault("id", next_sync_id())
            entry["seq"] = seq
            data["sets"].setdefault(set_name, {})[str(entry["id"])] = entry
            return served(set_name, entry)
        if fields["op"] == "delete":
            data["sets"].get(set_name, {}).pop(str(fields["id"]), None)
            data["deleted"].setdefault(set_name, {})[str(fields["id"])] = seq
            return {"ok": True}
        raise ValueError("unknown op")


# ---- state file ----

def save_state():
    path = STATE_FILE[0]
    if not path:
        return
    with LOCK:
        text = json.dumps({"accounts": ACCOUNTS, "next_id": NEXT_ID[0], "sync": SYNC,
                           "next_sync_id": NEXT_SYNC_ID[0]})
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)


def load_state(path):
    STATE_FILE[0] = path
    try:
        with open(path) as f:
            state = json.load(f)
    except FileNotFoundError:
        return
    ACCOUNTS.update(state.get("accounts", {}))
    NEXT_ID[0] = state.get("next_id", NEXT_ID[0])
    SYNC.update(state.get("sync", {}))
    NEXT_SYNC_ID[0] = state.get("next_sync_id", NEXT_SYNC_ID[0])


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
            try:
                return self.control(parts.path[len("/_double/"):])
            finally:
                save_state()
        try:
            return self.serve_api(parts)
        finally:
            save_state()

    def serve_api(self, parts):
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k: header_text(v) for k, v in self.headers.items()},
            "body": self.body.decode("utf-8", "replace"),
            "replied": False,
        }
        try:
            return self.serve_recorded(parts, record)
        finally:
            with LOCK:
                record["replied"] = True

    def serve_recorded(self, parts, record):
        with LOCK:
            REQUESTS.append(record)
            canned = None
            for i, s in enumerate(SCRIPT):
                if s.get("method", self.command) == self.command and s.get("path", parts.path) == parts.path:
                    canned = SCRIPT.pop(i)
                    break
        if DOWN[0]:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if parts.path in REFUSED:
            return self.send(REFUSED[parts.path], {})
        if canned is not None and "delay" in canned:
            time.sleep(float(canned["delay"]))
            if "status" not in canned and "action" not in canned:
                canned = None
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
        if what == "refuse" and self.command == "POST":
            fields = json.loads(self.body)
            with LOCK:
                if fields.get("status") is None:
                    REFUSED.pop(fields["path"], None)
                else:
                    REFUSED[fields["path"]] = int(fields["status"])
            return self.send(200, {"ok": True})
        if what == "down" and self.command == "POST":
            DOWN[0] = bool(json.loads(self.body).get("down"))
            return self.send(200, {"ok": True})
        if what == "sync" and self.command == "GET":
            with LOCK:
                acc = ACCOUNTS.get(self.query.get("email", ""))
                if acc is None:
                    return self.send(404, {"detail": "Not found."})
                data = sync_of(acc)
                return self.send(200, {"sets": data["sets"], "deleted": data["deleted"],
                                       "settings": acc.get("settings") or DEFAULT_SETTINGS})
        if what == "sync" and self.command == "POST":
            return self.send(200, sync_control(json.loads(self.body)))
        return self.send(404, {"detail": "Not found."})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def make_test_tls(folder, names=("localhost",)):
    """A test authority and a server certificate for 127.0.0.1 and `names`, made with openssl; the
    paths of the authority, the certificate and its key."""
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
        san = ",".join(["IP:127.0.0.1"] + ["DNS:" + n for n in names])
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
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
    ap.add_argument("--state", metavar="FILE", help="keep accounts and synced data in FILE across runs")
    args = ap.parse_args()
    if args.state:
        load_state(args.state)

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
        if DEMO_EMAIL not in ACCOUNTS:
            new_account(DEMO_EMAIL, password=DEMO_PASSWORD, is_admin=True)
            save_state()
        print("Cloud API double at %s - demo account: %s / %s" % (base_url, DEMO_EMAIL, DEMO_PASSWORD),
              file=sys.stderr, flush=True)
    print(json.dumps({"port": port, "base_url": base_url, "ca": ca}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
