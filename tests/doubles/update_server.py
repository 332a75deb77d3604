#!/usr/bin/env python3
"""Double of the desktop program's update server, on 127.0.0.1.

    update_server.py CONFIG.json

CONFIG holds {"update": null | {...}, "files": {"/download/NAME": "/local/path"}, "log": "/path"}.
GET /api/update/{target}/{arch}/{current_version} answers 204 when "update" is null, else 200 with
the object as JSON. GET of a path in "files" answers that file's bytes. The config is re-read on
every request, so a test can change it between calls. Every request line is appended to "log" as
one JSON object. Prints "PORT <n>" once listening.
"""
import http.server
import json
import re
import sys

CONFIG = sys.argv[1]
UPDATE_PATH = re.compile(r"^/api/update/([^/]+)/([^/]+)/([^/]+)$")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(CONFIG, encoding="utf-8") as f:
            cfg = json.load(f)
        if cfg.get("log"):
            with open(cfg["log"], "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
        m = UPDATE_PATH.match(self.path)
        if m:
            upd = cfg.get("update")
            if upd is None:
                self.send_response(204)
                self.end_headers()
                return
            body = json.dumps(upd).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        path = cfg.get("files", {}).get(self.path)
        if path is None:
            self.send_response(404)
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT", srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
