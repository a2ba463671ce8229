#!/usr/bin/env python3
"""A scripted DWP/1.0 peer for the tests of the agent's peer source.

    dwp_peer.py FOLDER SCRIPT_JSON

Listens on 127.0.0.1 (a free port), writes "127.0.0.1:<port>" to FOLDER/ready, takes one
connection and runs the script's steps on it in order, then closes it. Steps (JSON objects):

    {"read": 1}         read one message head (and a CLI_CLI_DATA body of Length bytes)
    {"send": "text"}    send the text as it is (heads end with "\\r\\n\\r\\n")
    {"drain": 1}        read messages until the agent closes the connection

Every message read is a JSON line in FOLDER/wire.log: {"start": <start line>, "headers":
{<lower-case name>: <value>, ...}, "body": <body bytes>}; the close is {"eof": true}. Header
names are kept as they came, lower-cased; values unescaped as the agent's heads escape them.
"""

import json
import os
import socket
import sys


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            out.append({"r": "\r", "n": "\n", "t": "\t"}.get(n, n))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Wire:
    def __init__(self, conn, log):
        self.conn = conn
        self.log = log
        self.buffer = b""

    def _fill(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.buffer += data
        return True

    def _record(self, entry):
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def read(self):
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill():
                self._record({"eof": True})
                return False
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.lower(), unescape(value))
        body = 0
        if lines[0].lower().endswith("cli_cli_data"):
            want = int(headers.get("length", "0") or 0)
            while len(self.buffer) < want:
                if not self._fill():
                    break
            body = min(want, len(self.buffer))
            self.buffer = self.buffer[body:]
        self._record({"start": lines[0], "headers": headers, "body": body})
        return True


def main():
    folder, script = sys.argv[1], json.loads(sys.argv[2])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    ready = os.path.join(folder, "ready")
    with open(ready + ".tmp", "w") as out:
        out.write("127.0.0.1:%d\n" % server.getsockname()[1])
    os.rename(ready + ".tmp", ready)
    conn, _ = server.accept()
    with open(os.path.join(folder, "wire.log"), "a") as log:
        wire = Wire(conn, log)
        try:
            for step in script:
                if "read" in step:
                    if not wire.read():
                        break
                elif "send" in step:
                    conn.sendall(step["send"].encode("latin-1"))
                elif "drain" in step:
                    while wire.read():
                        pass
                    break
        except OSError:
            wire._record({"eof": True})
    conn.close()
    server.close()


if __name__ == "__main__":
    main()
