#!/usr/bin/env python3
"""A fake content host for the agent's domain checks.

Usage: policy_host_peer.py PORT FOLDER

Answers HEAD (and GET) requests from FOLDER/rules.json, read anew for every request:
  {"<path>": {"status": 200, "headers": {"Cache-Control": "max-age=300", ...}}, ...}
A path without a rule gets 404; a rule with "close": true drops the connection unanswered.
Every request is appended to FOLDER/requests.log as one JSON line:
  {"method": ..., "path": ..., "host": ..., "guid": ..., "agent": ...}
"""
import http.server
import json
import os
import sys

PORT = int(sys.argv[1])
FOLDER = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def _answer(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "host": self.headers.get("Host", ""),
                "guid": self.headers.get("X-Skyloom-ClientGUID", ""),
                "agent": self.headers.get("User-Agent", ""),
            }) + "\n")
        try:
            with open(os.path.join(FOLDER, "rules.json")) as f:
                rules = json.load(f)
        except (OSError, ValueError):
            rules = {}
        rule = rules.get(self.path)
        if rule is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rule.get("close"):
            self.close_connection = True
            return
        self.send_response(int(rule.get("status", 200)))
        for name, value in rule.get("headers", {}).items():
            for item in value if isinstance(value, list) else [value]:
                self.send_header(name, str(item))
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = _answer
    do_GET = _answer

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
