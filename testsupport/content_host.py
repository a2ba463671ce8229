#!/usr/bin/env python3
"""A development content host on loopback: answers the agent's web-domain checks.

The agent asks "HEAD /skyloom.policy" with the domain in "Host", and
"HEAD /customer-origin/<domain>/skyloom.policy" for a customer origin. A domain named in the
domains file (one a line, "#" starts a comment; read again on every request) is valid for
--max-age seconds; any other gets 403. Without a domains file 127.0.0.1 and localhost are valid.

    content_host.py [--port N] [--port-file F] [--domains-file F] [--max-age S]

Port 0 (the default) takes a free port; the port is printed and, with --port-file, written there
once the host listens.
"""

import argparse
import http.server
import os
import sys

DEFAULT_DOMAINS = ("127.0.0.1", "localhost")
POLICY = "/skyloom.policy"
CUSTOMER_ORIGIN = "/customer-origin/"


def read_domains(path):
    if not path:
        return set(DEFAULT_DOMAINS)
    try:
        with open(path, encoding="utf-8") as source:
            lines = source.read().splitlines()
    except OSError as error:
        sys.stderr.write("content host: cannot read %s: %s\n" % (path, error))
        return set()
    domains = set()
    for line in lines:
        line = line.split("#", 1)[0].strip().lower()
        if line:
            domains.add(line)
    return domains


def strip_port(host):
    host = host.strip().lower()
    if host.startswith("["):
        return host[1:host.find("]")] if "]" in host else host
    if host.count(":") == 1:
        return host.split(":", 1)[0]
    return host


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "SkyloomDevContentHost/1.0"
    protocol_version = "HTTP/1.0"

    def _domain(self):
        path = self.path.split("?", 1)[0]
        if path == POLICY:
            return strip_port(self.headers.get("Host", ""))
        if path.startswith(CUSTOMER_ORIGIN) and path.endswith(POLICY):
            return path[len(CUSTOMER_ORIGIN):-len(POLICY)].lower()
        return None

    def _answer(self):
        domain = self._domain()
        if domain is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if domain in read_domains(self.server.domains_file):
            self.send_response(200)
            self.send_header("Cache-Control", "max-age=%d" % self.server.max_age)
        else:
            self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        self._answer()

    def do_GET(self):
        self._answer()

    def log_message(self, fmt, *args):
        sys.stderr.write("content host: %s %s\n" % (self.headers.get("Host", "-"), fmt % args))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--domains-file")
    parser.add_argument("--max-age", type=int, default=3600)
    options = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.domains_file = options.domains_file
    server.max_age = options.max_age
    port = server.server_address[1]
    if options.port_file:
        temporary = options.port_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            out.write("%d\n" % port)
        os.replace(temporary, options.port_file)
    print("content host: listening on 127.0.0.1:%d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
