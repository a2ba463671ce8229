#!/usr/bin/env python3
"""A development control node on loopback: what the agents need of the maker's control nodes to
find each other (logins, announcements, searches, help-connect requests, Zuri addresses, the
reachability check),
and an operator's HTTP side to watch it and to speak to one agent.

    control_node.py [--host H] [--port N] [--cert PEM [--key PEM] [--tls-port N]]
                    [--stun-port N] [--operator-port N] [--port-file F]
                    [--stat-interval S] [--help-connect] [--zuri] [--no-ping] [--verbose]
                    [--metadata URL=HASH,SIZE ...] [--big-heads BYTES]

Ports 0 (the defaults) take free ports. Once every port listens, --port-file gets the lines
"cn=", "tls=" (with --cert only), "stun=" and "operator=".

With --zuri a search that carries the "Zuri" flag, from an agent whose Zuri address is known
(CLI_CN_SETADDRESS), is answered with the Zuri addresses of the holders that have one, and each of
them gets a CN_CLI_MEGAHELPCONNECT naming the searcher's address: both ends open the connection
with the same token, drawn once for the pair.

With --big-heads every agent that has logged in is sent heads of about BYTES bytes each, one
after the other for as long as its connection lasts (a hostile node): forwarded, answered,
scheduled and unknown methods in turn, each padded by one long header.

Wire form (both ways): "DWP/1.0 METHOD" CR LF, "name:value" CR LF lines, an empty line; a
"Content-Length" body is skipped. A head that has not ended within 64 KiB ends the connection.

A login on the TLS port gets "ShutdownSSL" and a fresh "Pickle" key in its AUTH_STATUS; the node
then leaves TLS without a close notification (the agent does the same) and from then on signs
every message it sends and checks every one it receives:

    ...header lines
    Sseq:<own start number>          the first signed message of each side
    Rseq:<other side's start + n>    every later one
    Sig:<Base64 HMAC-SHA1 of every byte above>
    (empty line)

A message that fails the check ends the connection. Nothing is signed before the agent's own
first "Sseq" is known; messages meant for the agent wait until then. No "Auth" or "Pickle" value
is ever logged or shown.

Operator side (HTTP on 127.0.0.1):
    GET  /state                         agents, holders, searches, pings, methods (JSON)
    POST /send/<guid>?sign=next|skip|bad  sends the body (a message head) to that agent
    POST /drop/<guid>                   closes that agent's connection
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import selectors
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

MAX_HEAD = 65536
HEAD_END = b"\r\n\r\n"
SECRET_HEADERS = ("auth", "pickle")
HIDDEN = "(hidden)"
KEY_BYTES = 20
PING_TIMEOUT_S = 5
KEPT_SEARCHES = 200
# With --big-heads: what waits unsent per agent before the node makes more.
BIG_HEADS_QUEUED = 1 << 20
BIG_HEAD_METHODS = (
    ("CN_CLI_SEARCHRESULT2", {"FileId": "big", "AddressList": "", "TokenList": ""}),
    ("CN_CLI_HELPCONNECT", {"User": "big", "Address": "", "FragmentId": "big"}),
    ("STAT", {}),
    ("ADMIN_CLI_DOWNLOADCLIENTINI", {"Probability": 100, "LinearRamp": 1000000000}),
    ("CN_CLI_BIG_UNKNOWN", {}),
)


def log(text):
    sys.stderr.write("control node: %s\n" % text)
    sys.stderr.flush()


# --- messages --------------------------------------------------------------------------------

def _escape(text, extra=""):
    out = []
    for c in text:
        if c == "\\" or c in "\r\n\t" or c in extra:
            out.append("\\" + {"\r": "r", "\n": "n", "\t": "t"}.get(c, c))
        else:
            out.append(c)
    return "".join(out)


def _unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"r": "\r", "n": "\n", "t": "\t"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def _find_unescaped(text, char):
    i = 0
    while i < len(text):
        if text[i] == "\\":
            i += 2
            continue
        if text[i] == char:
            return i
        i += 1
    return -1


def compose_list(items):
    """The agents' escaped list: items joined by ", ", a "," or "\\" inside one escaped."""
    return ", ".join(item.replace("\\", "\\\\").replace(",", "\\,") for item in items)


class Message:
    """One head: a start line and ordered headers whose names compare ignoring case."""

    def __init__(self, start_line, headers=None):
        self.start_line = start_line
        self.headers = list(headers or [])

    @property
    def method(self):
        line = self.start_line
        if line[:8].upper() == "DWP/1.0 ":
            line = line[8:]
        return line.strip().upper()

    def get(self, name, default=""):
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return default

    def has(self, name):
        return any(key.lower() == name.lower() for key, _ in self.headers)

    def number(self, name):
        """The leading decimal number of the value, 0 when there is none."""
        text = self.get(name).strip()
        digits = ""
        for i, c in enumerate(text):
            if c.isdigit() or (i == 0 and c in "+-"):
                digits += c
            else:
                break
        try:
            return int(digits)
        except ValueError:
            return 0

    def flag(self, name):
        return self.get(name).lower() == "true" or self.number(name) != 0

    def add(self, name, value):
        self.headers.append((name, str(value)))
        return self

    def serialize(self):
        lines = [_escape(self.start_line.strip())]
        for name, value in self.headers:
            lines.append(_escape(name.strip(), ":") + ":" + _escape(str(value).strip()))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")

    def shown(self):
        """The headers as they may be shown: secret values hidden."""
        return [[name, HIDDEN if name.lower() in SECRET_HEADERS else value]
                for name, value in self.headers]

    def shown_text(self):
        return "\\r\\n".join([self.start_line] + ["%s:%s" % (n, v) for n, v in self.shown()])


def parse_head(raw):
    """A Message from the bytes of one head (up to and with its empty line)."""
    text = raw.decode("utf-8", "surrogateescape")
    lines = text[:-4].split("\r\n") if text.endswith("\r\n\r\n") else text.split("\r\n")
    message = Message(_unescape(lines[0]).strip())
    for line in lines[1:]:
        colon = _find_unescaped(line, ":")
        if colon < 0:
            continue
        message.headers.append((_unescape(line[:colon]).strip(), _unescape(line[colon + 1:]).strip()))
    return message


def parse_operator_text(text):
    """A Message from what an operator typed: LF or CR LF lines, the empty line optional."""
    lines = text.replace("\r\n", "\n").split("\n")
    while lines and not lines[0].strip():
        lines.pop(0)
    if not lines or lines[0][:8].upper() != "DWP/1.0 ":
        return None
    message = Message(lines[0].strip())
    for line in lines[1:]:
        if not line.strip():
            break
        colon = line.find(":")
        if colon < 0:
            return None
        message.headers.append((line[:colon].strip(), line[colon + 1:].strip()))
    return message


class HeadReader:
    """Cuts heads out of a byte stream. take() gives (raw head, Message), None while incomplete;
    it raises ValueError for a stream that must end (a head over 64 KiB, a bad length)."""

    def __init__(self):
        self.buffer = b""
        self.skip = 0

    def feed(self, data):
        self.buffer += data

    def take(self):
        if self.skip:
            dropped = min(self.skip, len(self.buffer))
            self.buffer = self.buffer[dropped:]
            self.skip -= dropped
            if self.skip:
                return None
        end = self.buffer.find(HEAD_END, 0, MAX_HEAD)
        if end < 0:
            if len(self.buffer) >= MAX_HEAD:
                raise ValueError("a head did not end within %d bytes" % MAX_HEAD)
            return None
        raw = self.buffer[:end + 4]
        self.buffer = self.buffer[end + 4:]
        message = parse_head(raw)
        length = message.get("Content-Length").strip()
        if length:
            if not length.isdigit() or int(length) > 0x7FFFFFFF:
                raise ValueError("invalid Content-Length '%s'" % length)
            self.skip = int(length)
        return raw, message


# --- signing ---------------------------------------------------------------------------------

class Signer:
    """The node's half of the signed phase. Our start number goes out as "Sseq" in the first
    message we sign (AUTH_STATUS); the agent's later messages must carry it as "Rseq", one more
    each time. The agent's own "Sseq" is what our later messages carry as "Rseq"."""

    def __init__(self, key):
        self.key = key
        self.own_number = secrets.randbits(32)
        self.own_sent = False
        self.expected = self.own_number  # the agent's next "Rseq"
        self.agent_known = False
        self.outgoing = 0  # our next "Rseq"

    def can_sign(self):
        return not self.own_sent or self.agent_known

    def _digest(self, data):
        return base64.b64encode(hmac.new(self.key, data, hashlib.sha1).digest())

    def sign(self, head, mode="next"):
        body = head[:-2]
        if not self.own_sent:
            body += b"Sseq:%d\r\n" % self.own_number
            self.own_sent = True
        else:
            number = self.outgoing + (1 if mode == "skip" else 0)
            body += b"Rseq:%d\r\n" % (number & 0xFFFFFFFF)
            self.outgoing = (number + 1) & 0xFFFFFFFF
        signature = self._digest(body)
        if mode == "bad":
            signature = self._digest(body + b"-")
        return body + b"Sig:" + signature + b"\r\n\r\n"

    def verify(self, raw, message):
        """None when the message passes, else why it failed."""
        sequence = message.get("Rseq" if self.agent_known else "Sseq")
        if not sequence:
            return "unsequenced message"
        given = message.get("Sig")
        if not given:
            return "unsigned message"
        trailer = 8 + len(given.encode("utf-8", "surrogateescape"))
        signed = raw[:-trailer] if len(raw) >= trailer else b""
        if not signed.endswith(b"\r\n") or raw[len(signed):len(signed) + 4].lower() != b"sig:":
            return "improperly terminated message"
        if not hmac.compare_digest(self._digest(signed), given.encode("ascii", "replace")):
            return "signature mismatch"
        if not sequence.isdigit():
            return "sequence number '%s' is not a number" % sequence
        number = int(sequence) & 0xFFFFFFFF
        if self.agent_known:
            if number != self.expected:
                return "out of sequence, expected %d, got %d" % (self.expected, number)
            self.expected = (self.expected + 1) & 0xFFFFFFFF
        else:
            self.outgoing = number
            self.agent_known = True
        return None


# --- connections -----------------------------------------------------------------------------

class Connection:
    """A socket in the node's loop; writes go through out, TLS (when any) underneath."""

    def __init__(self, node, sock, kind):
        self.node = node
        self.sock = sock
        self.kind = kind
        self.peer = sock.getpeername()
        self.out = b""
        self.closing = False
        self.closed = False
        self.reader = HeadReader()

    @property
    def ip(self):
        return self.peer[0]

    def write(self, data):
        self.out += data

    def received(self, data):
        self.reader.feed(data)

    def messages(self):
        while not self.closed:
            try:
                taken = self.reader.take()
            except ValueError as error:
                log("%s: %s, closing" % (self.name(), error))
                self.node.close(self)
                return
            if taken is None:
                return
            yield taken

    def name(self):
        return "%s:%d" % self.peer


class AgentConnection(Connection):
    def __init__(self, node, sock, tls_context):
        super().__init__(node, sock, "tls" if tls_context else "cn")
        self.guid = ""
        self.peer_port = 0
        self.fw4 = None
        self.zuri_address = ""
        self.signer = None
        self.waiting = []  # (head, sign mode) until the agent's "Sseq" is known
        self.tls = None
        if tls_context:
            self.incoming = ssl.MemoryBIO()
            self.outgoing = ssl.MemoryBIO()
            self.tls = tls_context.wrap_bio(self.incoming, self.outgoing, server_side=True)
            self.handshaken = False

    def name(self):
        return self.guid or super().name()

    def reachable(self):
        return self.peer_port > 0 and self.fw4 is False

    def received(self, data):
        if self.tls is None:
            self.reader.feed(data)
            return
        self.incoming.write(data)
        try:
            if not self.handshaken:
                self.tls.do_handshake()
                self.handshaken = True
            while True:
                plain = self.tls.read(65536)
                if not plain:
                    self.node.close(self)
                    break
                self.reader.feed(plain)
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLError, OSError) as error:
            log("%s: TLS failed (%s), closing" % (self.name(), error))
            self.node.close(self)
        if self.tls is not None:
            self.out += self.outgoing.read()

    def write(self, data):
        if self.tls is None:
            self.out += data
            return
        self.tls.write(data)
        self.out += self.outgoing.read()

    def leave_tls(self):
        # No close notification: the agent drops its TLS layer the same way, and the TCP
        # connection goes on in the clear.
        self.out += self.outgoing.read()
        self.tls = None

    def send(self, message, mode="next"):
        """Sends now, or keeps it until the agent's start number is known; True when sent."""
        head = message.serialize()
        if self.signer is not None:
            if not self.signer.can_sign():
                self.waiting.append((message, mode))
                return False
            head = self.signer.sign(head, mode)
        self.node.verbose_log("%s <- %s" % (self.name(), message.shown_text()))
        self.write(head)
        return True

    def send_waiting(self):
        waiting, self.waiting = self.waiting, []
        for message, mode in waiting:
            self.send(message, mode)


class StunConnection(Connection):
    def __init__(self, node, sock):
        super().__init__(node, sock, "stun")


# --- the node --------------------------------------------------------------------------------

class ControlNode:
    def __init__(self, options):
        self.options = options
        self.lock = threading.RLock()
        self.selector = selectors.DefaultSelector()
        self.connections = set()
        self.agents = {}  # guid -> AgentConnection
        self.holders = {}  # FileId, or "<cid>:<url>" -> {guid: None}, in announcement order
        self.searches = []
        self.pings = []
        self.methods = {}  # method -> {"count", "last"}
        self.tls_context = None
        self.next_stat = None
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.wake_reader.setblocking(False)
        self.wake_writer.setblocking(False)
        self.selector.register(self.wake_reader, selectors.EVENT_READ, "wake")
        self.ports = {}
        self.flooded = set()  # agents sent big heads (--big-heads)
        self.big_heads = []
        self.big_heads_sent = 0

    def verbose_log(self, text):
        if self.options.verbose:
            log(text)

    # Listening.
    def listen(self, kind, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.options.host, port))
        sock.listen(64)
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, ("listen", kind))
        self.ports[kind] = sock.getsockname()[1]

    def start(self):
        options = self.options
        if options.cert:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(options.cert, options.key or None)
            # No session tickets: nothing of TLS may follow the handshake but the login.
            self.tls_context.num_tickets = 0
            self.listen("tls", options.tls_port)
        self.listen("stun", options.stun_port)
        self.operator = http.server.ThreadingHTTPServer(("127.0.0.1", options.operator_port),
                                                        OperatorHandler)
        self.operator.daemon_threads = True
        self.operator.node = self
        self.ports["operator"] = self.operator.server_address[1]
        threading.Thread(target=self.operator.serve_forever, daemon=True).start()
        self.listen("cn", options.port)
        if options.stat_interval:
            self.next_stat = time.monotonic() + options.stat_interval
        lines = ["cn=%d" % self.ports["cn"]]
        if "tls" in self.ports:
            lines.append("tls=%d" % self.ports["tls"])
        lines += ["stun=%d" % self.ports["stun"], "operator=%d" % self.ports["operator"]]
        if options.port_file:
            temporary = options.port_file + ".tmp"
            with open(temporary, "w", encoding="utf-8") as out:
                out.write("\n".join(lines) + "\n")
            os.replace(temporary, options.port_file)
        log("listening on %s: %s" % (options.host, ", ".join(lines)))

    def wake(self):
        try:
            self.wake_writer.send(b"x")
        except (BlockingIOError, OSError):
            pass

    # The loop.
    def run(self):
        while True:
            with self.lock:
                self._feed_big_heads()
                for conn in list(self.connections):
                    events = selectors.EVENT_READ | (selectors.EVENT_WRITE if conn.out else 0)
                    self.selector.modify(conn.sock, events, conn)
                timeout = None
                if self.next_stat is not None:
                    timeout = max(0.0, self.next_stat - time.monotonic())
            ready = self.selector.select(timeout)
            with self.lock:
                for key, events in ready:
                    self._event(key, events)
                if self.next_stat is not None and time.monotonic() >= self.next_stat:
                    self.next_stat = time.monotonic() + self.options.stat_interval
                    for conn in list(self.agents.values()):
                        conn.send(Message("DWP/1.0 STAT"))
                for conn in list(self.connections):
                    self._flush(conn)

    def _feed_big_heads(self):
        if not self.flooded:
            return
        if not self.big_heads:
            for method, headers in BIG_HEAD_METHODS:
                message = Message("DWP/1.0 " + method)
                for name, value in headers.items():
                    message.add(name, value)
                pad = self.options.big_heads - len(message.serialize()) - len("Pad:\r\n")
                message.add("Pad", "x" * max(0, pad))
                self.big_heads.append((message, message.serialize()))
        for conn in list(self.flooded):
            if conn.closed:
                self.flooded.discard(conn)
                continue
            # A signed connection waits for the agent's start number like any other message.
            while len(conn.out) < BIG_HEADS_QUEUED and (conn.signer is None or
                                                         conn.signer.can_sign()):
                message, head = self.big_heads[self.big_heads_sent % len(self.big_heads)]
                if conn.signer is None:
                    conn.write(head)
                else:
                    conn.send(message)
                self.big_heads_sent += 1

    def _event(self, key, events):
        if key.data == "wake":
            try:
                while self.wake_reader.recv(4096):
                    pass
            except BlockingIOError:
                pass
            return
        if isinstance(key.data, tuple):
            self._accept(key.fileobj, key.data[1])
            return
        conn = key.data
        if conn.closed:
            return
        if events & selectors.EVENT_READ:
            try:
                data = conn.sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            if data == b"":
                self.close(conn)
                return
            if data:
                try:
                    conn.received(data)
                    for raw, message in conn.messages():
                        if isinstance(conn, StunConnection):
                            self._stun(conn, message)
                        else:
                            self._agent_message(conn, raw, message)
                except Exception as error:  # one connection's fault never stops the node
                    log("%s: %s: %s, closing" % (conn.name(), type(error).__name__, error))
                    self.close(conn)

    def _accept(self, listener, kind):
        try:
            sock, _ = listener.accept()
        except BlockingIOError:
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if kind == "stun":
            conn = StunConnection(self, sock)
        else:
            conn = AgentConnection(self, sock, self.tls_context if kind == "tls" else None)
        self.connections.add(conn)
        self.selector.register(sock, selectors.EVENT_READ, conn)

    def _flush(self, conn):
        if conn.closed:
            return
        while conn.out:
            try:
                sent = conn.sock.send(conn.out)
            except BlockingIOError:
                return
            except OSError:
                self.close(conn)
                return
            conn.out = conn.out[sent:]
        if conn.closing:
            self.close(conn)

    def close(self, conn):
        if conn.closed:
            return
        conn.closed = True
        self.connections.discard(conn)
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()
        if isinstance(conn, AgentConnection) and conn.guid and self.agents.get(conn.guid) is conn:
            self._forget(conn.guid)
            log("%s: connection closed" % conn.guid)

    def _forget(self, guid):
        self.agents.pop(guid, None)
        for key in list(self.holders):
            self.holders[key].pop(guid, None)
            if not self.holders[key]:
                del self.holders[key]

    # Agent messages.
    def _record(self, message):
        entry = self.methods.setdefault(message.method, {"count": 0, "last": None})
        entry["count"] += 1
        entry["last"] = {"startLine": message.start_line, "headers": message.shown()}

    def _agent_message(self, conn, raw, message):
        if conn.signer is not None:
            failure = conn.signer.verify(raw, message)
            if failure:
                log("%s: %s failed its check (%s), closing" % (conn.name(), message.method,
                                                              failure))
                self.close(conn)
                return
            if conn.waiting and conn.signer.agent_known:
                conn.send_waiting()
        self._record(message)
        log("%s -> %s" % (conn.name(), message.method))
        self.verbose_log("%s -> %s" % (conn.name(), message.shown_text()))
        handler = getattr(self, "_on_" + message.method.lower(), None)
        if handler is None:
            return
        if message.method != "CLI_CN_LOGIN" and not conn.guid:
            log("%s: %s before a login, ignored" % (conn.name(), message.method))
            return
        handler(conn, message)

    def _on_cli_cn_login(self, conn, message):
        guid = message.get("Guid")
        if not guid:
            log("%s: login without a Guid, closing" % conn.name())
            self.close(conn)
            return
        if conn.guid and conn.guid != guid and self.agents.get(conn.guid) is conn:
            self._forget(conn.guid)
        older = self.agents.get(guid)
        if older is not None and older is not conn:
            log("%s: logged in again, closing the older connection" % guid)
            self.close(older)
        conn.guid = guid
        self.agents[guid] = conn
        reply = Message("DWP/1.0 AUTH_STATUS")
        reply.add("IP", conn.ip).add("CN", conn.sock.getsockname()[0])
        reply.add("DLStatInterval", 60).add("ThrottlingAddRemoveUSec", 0)
        if self.options.big_heads:
            self.flooded.add(conn)
        if conn.tls is None:
            conn.send(reply)
            return
        key = secrets.token_bytes(KEY_BYTES)
        reply.add("ShutdownSSL", "true").add("Pickle", base64.b64encode(key).decode("ascii"))
        conn.signer = Signer(key)
        conn.send(reply)
        conn.leave_tls()

    def _on_cli_cn_logoff(self, conn, message):
        self._forget(conn.guid)
        conn.closing = True

    def _on_stat(self, conn, message):
        conn.send(Message("DWP/1.0 ACK"))

    def _on_cli_cn_firewallstatus(self, conn, message):
        conn.peer_port = max(0, message.number("Port4"))
        conn.fw4 = message.flag("FW4") if message.has("FW4") else None

    def _on_cli_cn_setaddress(self, conn, message):
        conn.zuri_address = message.get("Address")

    def _hold(self, key, guid, present):
        if not key:
            return
        if present:
            self.holders.setdefault(key, {})[guid] = None
        elif key in self.holders:
            self.holders[key].pop(guid, None)
            if not self.holders[key]:
                del self.holders[key]

    @staticmethod
    def _url_key(cid, url):
        return "%d:%s" % (cid, url) if url else ""

    def _on_cli_cn_add2(self, conn, message):
        self._hold(message.get("FileId"), conn.guid, True)

    def _on_cli_cn_remove2(self, conn, message):
        self._hold(message.get("FileId"), conn.guid, False)

    def _on_cli_cn_add(self, conn, message):
        self._hold(self._url_key(message.number("Cid"), message.get("Url")), conn.guid, True)

    def _on_cli_cn_remove(self, conn, message):
        self._hold(self._url_key(message.number("Cid"), message.get("Url")), conn.guid, False)

    def _candidates(self, key, searcher, wanted, reachable_only):
        found = []
        for guid in self.holders.get(key, {}):
            holder = self.agents.get(guid)
            if guid == searcher.guid or holder is None:
                continue
            if reachable_only and not holder.reachable():
                continue
            if len(found) >= wanted:
                break
            found.append(holder)
        return found

    def _answer_search(self, conn, message, key, reply):
        wanted = max(0, message.number("NumResults"))
        record = {"guid": conn.guid, "method": message.method, "key": key,
                  "numResults": wanted}
        addresses = []
        tokens = []
        zuri = bool(self.options.zuri and conn.zuri_address and message.flag("Zuri") and
                    message.method == "CLI_CN_SEARCH2")
        if zuri:
            helpers = [holder for holder in self._candidates(key, conn, wanted, False)
                       if holder.zuri_address]
            for holder in helpers:
                token = str(secrets.randbelow(65536))
                addresses.append(holder.zuri_address)
                tokens.append(token)
                holder.send(Message("DWP/1.0 CN_CLI_MEGAHELPCONNECT")
                            .add("Address", conn.zuri_address).add("Token", token)
                            .add("NoDwmdMode", 1).add("FragmentId", key))
            record["helpConnect"] = [holder.guid for holder in helpers]
        elif self.options.help_connect:
            # A request names the file by its FileId: an old-style search gets no helpers.
            helpers = []
            if message.method == "CLI_CN_SEARCH2":
                helpers = self._candidates(key, conn, wanted, False)
            own = "%s:%d" % (conn.ip, conn.peer_port)
            for holder in helpers:
                holder.send(Message("DWP/1.0 CN_CLI_HELPCONNECT").add("User", conn.guid)
                            .add("Address", "%s(lan:dwp:%s)" % (own, own))
                            .add("NoDwmdMode", 1).add("FragmentId", key))
            record["helpConnect"] = [holder.guid for holder in helpers]
        else:
            for holder in self._candidates(key, conn, wanted, True):
                addresses.append("%s(lan:dwp:%s:%d)" % (holder.guid, holder.ip,
                                                        holder.peer_port))
                tokens.append("0")
        if message.method == "CLI_CN_SEARCH2":
            reply.add("Zuri", 1 if zuri else 0)
        reply.add("AddressList", compose_list(addresses))
        reply.add("TokenList", compose_list(tokens))
        record["addresses"] = addresses
        self.searches.append(record)
        del self.searches[:-KEPT_SEARCHES]
        conn.send(reply)

    def _on_cli_cn_search2(self, conn, message):
        reply = Message("DWP/1.0 CN_CLI_SEARCHRESULT2").add("FileId", message.get("FileId"))
        reply.add("FileSubId", message.get("FileSubId"))
        self._answer_search(conn, message, message.get("FileId"), reply)

    def _on_cli_cn_search(self, conn, message):
        url = message.get("Url")
        reply = Message("DWP/1.0 CN_CLI_SEARCHRESULT").add("Url", url)
        reply.add("CustomerID", message.get("CustomerID"))
        if url in self.options.metadata:
            digest, size = self.options.metadata[url].split(",")
            reply.add("MetadataHash", digest).add("FileSize", int(size))
        self._answer_search(conn, message, self._url_key(message.number("CustomerID"), url),
                            reply)

    def _on_cli_cn_install(self, conn, message):
        conn.send(Message("DWP/1.0 CN_CLI_TIME_STAMP").add("TimeStampSec", int(time.time())))

    def _on_cli_cn_eula(self, conn, message):
        conn.send(Message("DWP/1.0 CN_CLI_EULAACK").add("Version", message.get("Version"))
                  .add("Timestamp", message.get("Timestamp")))

    # Reachability check.
    def _stun(self, conn, message):
        self._record(message)
        conn.closing = True
        if message.method != "CLI_STUN_FIREWALLCHECK":
            log("%s: %s on the STUN port, ignored" % (conn.name(), message.method))
            return
        guid = message.get("GUID")
        port = message.number("Port4")
        ping = {"guid": guid, "target": "%s:%d" % (conn.ip, port), "result": "pending"}
        self.pings.append(ping)
        log("%s: firewall check of %s" % (guid or conn.name(), ping["target"]))
        if self.options.no_ping:
            ping["result"] = "skipped"
        elif not 0 < port < 65536:
            ping["result"] = "failed: no port"
        else:
            threading.Thread(target=self._ping, args=(ping, conn.ip, port, guid),
                             daemon=True).start()

    def _ping(self, ping, ip, port, guid):
        head = Message("DWP/1.0 STUN_CLI_FIREWALLPING").add("guid", guid).serialize()
        try:
            with socket.create_connection((ip, port), timeout=PING_TIMEOUT_S) as sock:
                sock.sendall(head)
            result = "sent"
        except OSError as error:
            result = "failed: %s" % error
        with self.lock:
            ping["result"] = result
        log("%s: firewall ping to %s:%d %s" % (guid, ip, port, result))

    # Operator.
    def state(self):
        with self.lock:
            agents = [{"guid": guid, "address": "%s:%d" % conn.peer, "peerPort": conn.peer_port,
                       "zuriAddress": conn.zuri_address,
                       "reachable": conn.reachable(), "signed": conn.signer is not None,
                       "tls": conn.kind == "tls"} for guid, conn in self.agents.items()]
            return {"ports": dict(self.ports), "agents": agents,
                    "holders": {key: list(guids) for key, guids in self.holders.items()},
                    "searches": list(self.searches), "pings": [dict(p) for p in self.pings],
                    "bigHeadsSent": self.big_heads_sent,
                    "methods": json.loads(json.dumps(self.methods))}

    def operator_send(self, guid, message, mode):
        with self.lock:
            conn = self.agents.get(guid)
            if conn is None:
                return 404, {"error": "no agent %s" % guid}
            if mode != "next" and conn.signer is None:
                return 400, {"error": "the connection is not signed"}
            sent = conn.send(message, mode)
            log("operator: %s to %s (%s)" % (message.method, guid, "sent" if sent else "kept"))
        self.wake()
        return 200, {"guid": guid, "method": message.method, "sent": sent}

    def operator_drop(self, guid):
        with self.lock:
            conn = self.agents.get(guid)
            if conn is None:
                return 404, {"error": "no agent %s" % guid}
            log("operator: dropping %s" % guid)
            self.close(conn)
        self.wake()
        return 200, {"guid": guid, "dropped": True}


class OperatorHandler(http.server.BaseHTTPRequestHandler):
    server_version = "SkyloomDevControlNode/1.0"
    protocol_version = "HTTP/1.0"

    def _reply(self, status, body):
        data = (json.dumps(body, indent=1) + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path != "/state":
            self._reply(404, {"error": "unknown path"})
            return
        self._reply(200, self.server.node.state())

    def do_POST(self):
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        segments = parts.path.strip("/").split("/")
        node = self.server.node
        if len(segments) == 2 and segments[0] == "send":
            mode = urllib.parse.parse_qs(parts.query).get("sign", ["next"])[0]
            if mode not in ("next", "skip", "bad"):
                self._reply(400, {"error": "sign is next, skip or bad"})
                return
            message = parse_operator_text(body)
            if message is None:
                self._reply(400, {"error": "the body is no 'DWP/1.0 METHOD' head"})
                return
            self._reply(*node.operator_send(segments[1], message, mode))
        elif len(segments) == 2 and segments[0] == "drop":
            self._reply(*node.operator_drop(segments[1]))
        else:
            self._reply(404, {"error": "unknown path"})

    def log_message(self, fmt, *args):
        self.server.node.verbose_log("operator: " + fmt % args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="address of the agents' ports")
    parser.add_argument("--port", type=int, default=0, help="plain control port")
    parser.add_argument("--cert", help="PEM certificate (and key) of the TLS port")
    parser.add_argument("--key", help="PEM key when --cert holds none")
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--stun-port", type=int, default=0)
    parser.add_argument("--operator-port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--stat-interval", type=float, default=0,
                        help="seconds between the node's own STAT messages (0: none)")
    parser.add_argument("--help-connect", action="store_true",
                        help="answer searches with help-connect requests to the holders")
    parser.add_argument("--zuri", action="store_true",
                        help="answer searches with the holders' Zuri addresses and relay "
                             "help-connects over Zuri")
    parser.add_argument("--no-ping", action="store_true",
                        help="record firewall checks without pinging back")
    parser.add_argument("--verbose", action="store_true", help="log every head")
    parser.add_argument("--metadata", action="append", default=[], metavar="URL=HASH,SIZE",
                        help="old-style search results for URL carry MetadataHash HASH and "
                             "FileSize SIZE")
    parser.add_argument("--big-heads", type=int, default=0, metavar="BYTES",
                        help="after each login, send that agent heads of about BYTES bytes "
                             "without end")
    options = parser.parse_args()
    options.metadata = dict(item.rsplit("=", 1) for item in options.metadata)

    node = ControlNode(options)
    try:
        node.start()
    except (OSError, ssl.SSLError) as error:
        log("cannot start: %s" % error)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        node.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
