#!/usr/bin/env python3
"""A hostile DWP/1.0 leecher for the tests of the agent's upload rules: it tries to make the
agent send it a file's bytes over every TCP path a stranger can reach.

    hostile_leecher.py FOLDER MODE OPTIONS_JSON

MODE:
    connect   connect to the agent's DWP port and send CLI_CLI_CONNECT; when authorized, ask
              with CLI_CLI_GETDATA
    help      connect unasked and send an AUTH_STATUS "Authorized" as if answering a help
              request the agent never sent, then a GETDATA at once; when the agent takes the
              connection and asks for ranges (it thinks it downloads from us), answer every
              GETDATA of the agent with one of ours inside its progress: the reversal
    listen    listen on a free loopback port (its "127.0.0.1:<port>" in FOLDER/ready) and take
              one connection the agent opens (its CONNECT, as a downloader): "early" in OPTIONS
              asks with GETDATA before any answer, else it authorizes and reverses on the
              agent's first GETDATA

OPTIONS (JSON object): "agent" host:port to connect to; "user" our GUID; "cid", "url", and
"fileId" or "hash" naming the file; "offset", "length" of each GETDATA; "requests" how many to
send (default 4); "early" (listen); "timeout" seconds of silence before giving up (default 20).

Every message read is a JSON line in FOLDER/wire.log, as dwp_peer.py writes them. At the end
FOLDER/result.json holds {"dataBytes": body bytes of CLI_CLI_DATA received, "answers": the
Status or Reason of every AUTH_STATUS or CLI_CLI_DISCONNECT read, "eof": the agent closed}.
"""

import json
import os
import socket
import sys


def head(method, headers):
    lines = ["DWP/1.0 " + method] + ["%s:%s" % (name, value) for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def file_headers(options):
    headers = [("User", options.get("user", "fedcba9876543210fedcba9876543210")),
               ("CustomerId", str(options.get("cid", 0))), ("Url", options["url"])]
    if "hash" in options:
        headers.append(("Hash", options["hash"]))
    else:
        headers.append(("FileId", options["fileId"]))
    return headers


def get_data(options):
    return head("CLI_CLI_GETDATA", [("Offset", str(options.get("offset", 0))),
                                    ("Length", str(options.get("length", 65536))),
                                    ("ShareableProgress", "0")])


class Wire:
    def __init__(self, conn, log, timeout):
        self.conn = conn
        self.log = log
        self.buffer = b""
        self.data_bytes = 0
        self.answers = []
        self.eof = False
        conn.settimeout(timeout)

    def _fill(self):
        try:
            data = self.conn.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buffer += data
        return True

    def read(self):
        """The next message as (lower-case method, headers), or None at the end."""
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill():
                if self.eof:
                    self.log.write(json.dumps({"eof": True}) + "\n")
                return None
        raw, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        method = lines[0].split(" ")[-1].lower()
        body = 0
        if method == "cli_cli_data":
            want = int(headers.get("length", "0") or 0)
            while len(self.buffer) < want and self._fill():
                pass
            body = min(want, len(self.buffer))
            self.buffer = self.buffer[body:]
            self.data_bytes += body
        if method == "auth_status":
            self.answers.append(headers.get("status", ""))
        elif method == "cli_cli_disconnect":
            self.answers.append(headers.get("reason", ""))
        self.log.write(json.dumps({"start": lines[0], "headers": headers, "body": body}) + "\n")
        self.log.flush()
        return method, headers

    def send(self, data):
        try:
            self.conn.sendall(data)
            return True
        except OSError:
            return False


def play(wire, mode, options):
    requests = int(options.get("requests", 4))
    asked = 0
    if mode == "connect":
        wire.send(head("CLI_CLI_CONNECT", file_headers(options) + [("FileSize", "0WD")]))
    elif mode == "help":
        wire.send(head("AUTH_STATUS", [("Status", "Authorized"), ("WrappedData", "1")] +
                       file_headers(options)))
        wire.send(get_data(options))
        asked = 1
    elif options.get("early"):
        wire.send(get_data(options))
        asked = 1
    while True:
        message = wire.read()
        if message is None:
            return
        method, headers = message
        if method == "cli_cli_connect":
            # The agent asks us for the file: say yes, then see whether it serves us.
            wire.send(head("AUTH_STATUS", [("Status", "Authorized"), ("WrappedData", "1")] +
                           file_headers(options)))
        elif method == "auth_status":
            if headers.get("status") != "Authorized":
                return
            if asked < requests:
                wire.send(get_data(options))
                asked += 1
        elif method == "cli_cli_getdata":
            # The agent downloads from us: turn the roles round, asking inside its progress.
            if asked < requests:
                wire.send(get_data(options))
                asked += 1
        elif method == "cli_cli_data":
            if asked < requests:
                wire.send(get_data(options))
                asked += 1
            elif not wire.buffer:
                return
        elif method == "cli_cli_disconnect":
            return


def main():
    folder, mode, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    timeout = float(options.get("timeout", 20))
    server = None
    if mode == "listen":
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        ready = os.path.join(folder, "ready")
        with open(ready + ".tmp", "w") as out:
            out.write("127.0.0.1:%d\n" % server.getsockname()[1])
        os.rename(ready + ".tmp", ready)
        conn, _ = server.accept()
    else:
        host, _, port = options["agent"].rpartition(":")
        conn = socket.create_connection((host, int(port)), timeout=timeout)
    with open(os.path.join(folder, "wire.log"), "a") as log:
        wire = Wire(conn, log, timeout)
        play(wire, mode, options)
    conn.close()
    if server:
        server.close()
    result = {"dataBytes": wire.data_bytes, "answers": wire.answers, "eof": wire.eof}
    path = os.path.join(folder, "result.json")
    with open(path + ".tmp", "w") as out:
        json.dump(result, out)
    os.rename(path + ".tmp", path)


if __name__ == "__main__":
    main()
