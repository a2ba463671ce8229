#!/usr/bin/env python3
"""A hostile holder of one file for the tests of the agent's peer half.

    hostile_holder.py FOLDER FILE MODE --node HOST:PORT [--guid HEX]

To the control node it is an agent that holds FILE: it logs in on the node's plain port,
reports its peer port as reachable (CLI_CN_FIREWALLSTATUS, FW4 0) and announces the file by its
FileId, the SHA-1 of its bytes (CLI_CN_ADD2), so that the node names it in search results. To
the agent it is a peer that has the file: a CLI_CLI_CONNECT for that FileId is answered
"Authorized" with wrapped data and its own User, the agent's CustomerId and Url, and the FileId.
Every CLI_CLI_GETDATA then gets the right CLI_CLI_DATA head (the request's Offset and Length)
and, by MODE:

    wrong   a body of Length bytes, every byte of the file's range inverted
    more    the same body, then 4096 bytes more than were asked for
    stall   the first half of that body, then nothing more on that connection

Once the node has taken the announcement, "ready" in FOLDER holds "<guid> 127.0.0.1:<port>".
Every connection and message is a JSON line in FOLDER/wire.log: {"conn": n, "accepted": true},
{"conn": n, "start": <start line>, "headers": {<lower-case name>: <value>}}, {"conn": n,
"eof": true}. It runs until it is ended.
"""

import argparse
import hashlib
import json
import os
import secrets
import socket
import sys
import threading

MAX_HEAD = 65536
EXTRA = 4096


def log(text):
    sys.stderr.write("hostile holder: %s\n" % text)
    sys.stderr.flush()


def escape(text):
    return "".join("\\" + {"\r": "r", "\n": "n", "\t": "t"}.get(c, c) if c in "\\\r\n\t" else c
                   for c in text)


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n", "t": "\t"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def head(method, **headers):
    lines = ["DWP/1.0 " + method] + ["%s:%s" % (name.lower(), escape(str(value)))
                                     for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Reader:
    """Heads off one socket; bodies are never expected from the agent."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEAD:
                return None
            try:
                data = self.sock.recv(65536)
            except OSError:
                return None
            if not data:
                return None
            self.buffer += data
        raw, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), unescape(value))
        return lines[0], headers


def number(headers, name):
    try:
        return int(headers.get(name, "0"))
    except ValueError:
        return -1


class Holder:
    def __init__(self, options):
        self.options = options
        with open(options.file, "rb") as source:
            self.content = source.read()
        self.file_id = hashlib.sha1(self.content).hexdigest()
        self.guid = options.guid or secrets.token_hex(16)
        self.lock = threading.Lock()
        self.log_file = open(os.path.join(options.folder, "wire.log"), "a")
        self.connections = 0

    def record(self, entry):
        with self.lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def body(self, offset, length):
        return bytes(b ^ 0xFF for b in self.content[offset:offset + length])

    def serve(self, conn, n):
        reader = Reader(conn)
        try:
            while True:
                message = reader.read()
                if message is None:
                    break
                start, headers = message
                self.record({"conn": n, "start": start, "headers": headers})
                method = start.split(" ")[-1].upper()
                if method == "CLI_CLI_CONNECT":
                    if headers.get("fileid") != self.file_id:
                        conn.sendall(head("AUTH_STATUS", Status="we don't have a file with "
                                          "file id '%s'" % headers.get("fileid", "")))
                        break
                    conn.sendall(head("AUTH_STATUS", Status="Authorized", WrappedData=1,
                                      User=self.guid, CustomerId=headers.get("customerid", "0"),
                                      Url=headers.get("url", ""), FileId=self.file_id))
                elif method == "CLI_CLI_GETDATA":
                    offset, length = number(headers, "offset"), number(headers, "length")
                    if offset < 0 or length < 0 or offset + length > len(self.content):
                        conn.sendall(head("AUTH_STATUS", Status="invalid offset/length (%d, %d)"
                                          % (offset, length)))
                        break
                    data = head("CLI_CLI_DATA", Offset=offset, Length=length)
                    body = self.body(offset, length)
                    if self.options.mode == "stall":
                        conn.sendall(data + body[:length // 2])
                        # Nothing more is sent; what the agent says is still read and logged.
                        while reader.read() is not None:
                            pass
                        break
                    if self.options.mode == "more":
                        body += secrets.token_bytes(EXTRA)
                    conn.sendall(data + body)
                elif method in ("CLI_CLI_DISCONNECT", "AUTH_STATUS"):
                    break
        except OSError:
            pass
        self.record({"conn": n, "eof": True})
        conn.close()

    def listen(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        return server

    def accept_forever(self, server):
        while True:
            conn, _ = server.accept()
            self.connections += 1
            n = self.connections
            self.record({"conn": n, "accepted": True})
            threading.Thread(target=self.serve, args=(conn, n), daemon=True).start()

    def announce(self, port):
        host, _, node_port = self.options.node.rpartition(":")
        node = socket.create_connection((host, int(node_port)), 30)
        node.sendall(head("CLI_CN_LOGIN", Guid=self.guid))
        reader = Reader(node)
        answer = reader.read()
        if answer is None or not answer[0].upper().endswith("AUTH_STATUS"):
            raise OSError("the node did not answer the login")
        node.sendall(head("CLI_CN_FIREWALLSTATUS", Port4=port, FW4=0))
        node.sendall(head("CLI_CN_ADD2", FileId=self.file_id, FileSize=len(self.content)))
        # STAT heads keep the node's view of us current; anything it sends is read and dropped.
        node.sendall(head("STAT"))
        answer = reader.read()
        if answer is None:
            raise OSError("the node closed the connection")
        node.settimeout(None)
        return node, reader


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("file")
    parser.add_argument("mode", choices=("wrong", "more", "stall"))
    parser.add_argument("--node", required=True, help="the control node's plain HOST:PORT")
    parser.add_argument("--guid", help="the installation GUID it logs in with (hex)")
    options = parser.parse_args()
    holder = Holder(options)
    server = holder.listen()
    port = server.getsockname()[1]
    try:
        node, reader = holder.announce(port)
    except OSError as error:
        log("could not announce to %s: %s" % (options.node, error))
        return 1
    ready = os.path.join(options.folder, "ready")
    with open(ready + ".tmp", "w") as out:
        out.write("%s 127.0.0.1:%d\n" % (holder.guid, port))
    os.rename(ready + ".tmp", ready)
    log("holding %s (%s) on 127.0.0.1:%d as %s, mode %s" % (options.file, holder.file_id, port,
                                                            holder.guid, options.mode))
    threading.Thread(target=holder.accept_forever, args=(server,), daemon=True).start()
    # Ends with the node's connection (or when it is ended).
    while reader.read() is not None:
        pass
    log("the node closed the connection")
    return 0


if __name__ == "__main__":
    sys.exit(main())
