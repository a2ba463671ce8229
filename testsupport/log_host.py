#!/usr/bin/env python3
"""A log host for the tests of the log uploaders: answers GET /cl/<guid> with a "CL-List"
header ("{port}" in it stands for the host's own port) and records every request.

Every request is appended to the record file as one JSON line {"method", "path", "headers",
"body"} (the body as received, latin-1 text, for PUTs) before it is answered. PUTs are answered
with the status given (200 by default); the connection is kept (HTTP/1.1) unless --close.
With --cert and --key it speaks TLS only, with that certificate.

Usage: log_host.py --port PORT --port-file FILE --record FILE [--cl-list TEXT] [--status N]
       [--bind ADDRESS] [--close] [--cert PEM --key PEM]
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import threading

LOCK = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--cl-list")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--close", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def record(self, body):
            entry = {"method": self.command, "path": self.path,
                     "headers": {k: v for k, v in self.headers.items()},
                     "body": body.decode("latin-1")}
            with LOCK:
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

        def answer(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            if args.close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()

        def do_GET(self):
            self.record(b"")
            if self.path.startswith("/cl/") and args.cl_list is not None:
                own = str(self.server.server_address[1])
                self.answer(200, [("CL-List", args.cl_list.replace("{port}", own))])
            else:
                self.answer(404)

        def do_PUT(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            self.record(body)
            self.answer(args.status)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server((args.bind, args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # A client that refuses the certificate fails its own handshake in accept(); the server
        # goes on with the next connection.
        server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
