#!/usr/bin/env python3
"""A stand-in for one AI service, for tests: the Anthropic Messages API, an OpenAI-compatible
chat-completions service, or the maker's own service velqa, each speaking its wire format.

Service paths (anything may stand before them, such as a base path "/v1" or "/api"):
  anthropic  POST /v1/messages            GET /v1/models?limit=N&after_id=ID (pages of `limit`)
  openai     POST .../chat/completions    GET .../models
  velqa      POST .../v1/agent/chat       GET .../v1/profiles
Without a scripted reply a chat request gets a text reply ("Olá do double.") and a list request the
lists set with /_double/models (default: three names).

Every service request is recorded (method, path with query, headers, body text).

Test control (JSON):
  GET  /_double/requests         the recorded requests, oldest first
  POST /_double/requests/clear   forget them
  POST /_double/script           queue one canned reply for the next service request whose path
                                 contains "path" (any request when absent):
                                 {"path", "status" (200), "body" (a JSON value) or "raw" (text sent
                                 as it is, e.g. a malformed body), "delay" (seconds before replying),
                                 "headers" ({name: value})}
  POST /_double/models           {"models": [...]}: what the list paths answer (anthropic: ids;
                                 openai: ids; velqa: the profile elements as given)

Command line: ai_services.py --service anthropic|openai|velqa [--port N] [--tls DIR --names a,b]
With --tls a test authority and a server certificate for 127.0.0.1 and the given DNS names are made
in DIR with openssl. Once listening, one JSON line goes to standard output: {"port": N, "ca": path}.
"""

import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cloud_api import make_test_tls

LOCK = threading.Lock()
REQUESTS = []
SCRIPT = []
STATE = {"service": "anthropic", "models": ["model-a", "model-b", "model-c"]}
TEXT = "Olá do double."


def default_reply(method, path, query, body):
    service = STATE["service"]
    models = STATE["models"]
    if service == "anthropic":
        if method == "POST" and path.endswith("/v1/messages"):
            return 200, {"id": "msg_double", "type": "message", "role": "assistant",
                         "model": (body or {}).get("model"), "content": [{"type": "text", "text": TEXT}],
                         "stop_reason": "end_turn", "usage": {"input_tokens": 11, "output_tokens": 7}}
        if method == "GET" and path.endswith("/v1/models"):
            limit = int(query.get("limit", ["20"])[0])
            after = query.get("after_id", [None])[0]
            start = models.index(after) + 1 if after in models else 0
            page = models[start:start + limit]
            return 200, {"data": [{"type": "model", "id": m} for m in page], "has_more": start + limit < len(models),
                         "first_id": page[0] if page else None, "last_id": page[-1] if page else None}
    if service == "openai":
        if method == "POST" and path.endswith("/chat/completions"):
            return 200, {"id": "chatcmpl-double", "object": "chat.completion",
                         "choices": [{"index": 0, "message": {"role": "assistant", "content": TEXT},
                                      "finish_reason": "stop"}],
                         "usage": {"prompt_tokens": 9, "completion_tokens": 4, "total_tokens": 13}}
        if method == "GET" and path.endswith("/models"):
            return 200, {"object": "list", "data": [{"id": m, "object": "model"} for m in models]}
    if service == "velqa":
        if method == "POST" and path.endswith("/v1/agent/chat"):
            return 200, {"response": TEXT, "tokens": {"prompt": 5, "completion": 6, "total": 11}, "profile": "x"}
        if method == "GET" and path.endswith("/v1/profiles"):
            return 200, {"profiles": models}
    return 404, {"error": "not found"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, payload=None, raw=None, headers=None):
        data = raw.encode("utf-8") if raw is not None else json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        parts = urlsplit(self.path)
        if parts.path.startswith("/_double/"):
            return self.control(parts.path[len("/_double/"):], text)
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                             "body": text})
            canned = None
            for i, s in enumerate(SCRIPT):
                if "path" not in s or s["path"] in parts.path:
                    canned = SCRIPT.pop(i)
                    break
        if canned is not None:
            if canned.get("delay"):
                time.sleep(float(canned["delay"]))
            return self.send(canned.get("status", 200), canned.get("body"), canned.get("raw"), canned.get("headers"))
        try:
            body = json.loads(text) if text else None
        except ValueError:
            body = None
        status, payload = default_reply(self.command, parts.path, parse_qs(parts.query), body)
        return self.send(status, payload)

    def control(self, what, text):
        with LOCK:
            if what == "requests" and self.command == "GET":
                return self.send(200, list(REQUESTS))
            if what == "requests/clear":
                REQUESTS.clear()
                return self.send(200, {"ok": True})
            if what == "script":
                SCRIPT.append(json.loads(text))
                return self.send(200, {"ok": True})
            if what == "models":
                STATE["models"] = json.loads(text)["models"]
                return self.send(200, {"ok": True})
        return self.send(404, {"error": "unknown control path"})

    do_GET = do_POST = handle_any


def main():
    ap = argparse.ArgumentParser(description="AI service double")
    ap.add_argument("--service", choices=["anthropic", "openai", "velqa"], required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", metavar="DIR")
    ap.add_argument("--names", default="")
    args = ap.parse_args()
    STATE["service"] = args.service
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ca = None
    if args.tls:
        ca, cert, key = make_test_tls(args.tls, [n for n in args.names.split(",") if n])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
