#!/usr/bin/env python3
"""A STUN server of the agent's "DWP/2.0" text protocol, for tests and the network lab.

Usage: stun_server_peer.py FOLDER [--no-forward] ADDRESS [ADDRESS ...]

Binds one UDP socket per ADDRESS (ip:port; port 0 lets the system choose) and, once all are
bound, writes FOLDER/ready with the bound addresses, one a line, in the order given. Every
datagram it gets is appended to FOLDER/requests.log as one JSON line
({"server", "sender", "type", "token"}).

What it does, from what the agent relies on:
  DWP/2.0 STUN (Token, Delay)           answers DWP/2.0 STUN_RESPONSE with the Token and, in To,
                                        the sender's ip:port, after Delay milliseconds
  DWP/2.0 FORWARD (To) + FORWARD + CALLBACK
                                        passes the inner request (the blocks after the first)
                                        on to the server in To, from the socket it arrived on
  DWP/2.0 FORWARD (To) + CALLBACK       sends the CALLBACK block to the address in To
With --no-forward, FORWARD requests are logged and dropped (a lab without filtering servers).
"""
import heapq
import json
import os
import selectors
import socket
import sys
import time


def parse_blocks(data):
    """The datagram's header blocks: [(start line, {lower-case name: value}, raw text)]."""
    text = data.decode("latin-1")
    blocks = []
    while text:
        end = text.find("\r\n\r\n")
        if end < 0:
            break
        raw = text[:end + 4]
        lines = text[:end].split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        blocks.append((lines[0].strip(), headers, raw))
        text = text[end + 4:]
    return blocks


def parse_address(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        return None
    return host, int(port)


def main():
    args = sys.argv[1:]
    folder = args.pop(0)
    forward = True
    if args and args[0] == "--no-forward":
        forward = False
        args.pop(0)
    selector = selectors.DefaultSelector()
    bound = []
    for address in args:
        host, port = parse_address(address)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((host, port))
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
        bound.append("%s:%d" % sock.getsockname())
    log = open(os.path.join(folder, "requests.log"), "a", buffering=1)
    ready = os.path.join(folder, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write("\n".join(bound) + "\n")
    os.rename(ready + ".tmp", ready)

    pending = []  # (due time, sequence, socket, datagram, destination)
    sequence = 0
    while True:
        timeout = None
        if pending:
            timeout = max(0.0, pending[0][0] - time.monotonic())
        for key, _ in selector.select(timeout):
            sock = key.fileobj
            try:
                data, sender = sock.recvfrom(65536)
            except OSError:
                continue
            blocks = parse_blocks(data)
            if not blocks:
                continue
            start, headers, _ = blocks[0]
            kind = start.split(" ")[-1].upper() if " " in start else ""
            log.write(json.dumps({
                "server": "%s:%d" % sock.getsockname(),
                "sender": "%s:%d" % sender,
                "type": kind,
                "token": headers.get("token", ""),
            }) + "\n")
            if kind == "STUN":
                try:
                    delay = max(0, int(headers.get("delay", "0")))
                except ValueError:
                    delay = 0
                answer = ("DWP/2.0 STUN_RESPONSE\r\nToken: %s\r\nTo: %s:%d\r\n\r\n" %
                          (headers.get("token", "0"), sender[0], sender[1])).encode("latin-1")
                sequence += 1
                heapq.heappush(pending, (time.monotonic() + delay / 1000.0, sequence, sock,
                                         answer, sender))
            elif kind == "FORWARD" and forward and len(blocks) >= 2:
                destination = parse_address(headers.get("to", ""))
                if destination is None:
                    continue
                if len(blocks) >= 3:
                    rest = "".join(raw for _, _, raw in blocks[1:])  # inner request
                else:
                    rest = blocks[1][2]  # the CALLBACK itself
                try:
                    sock.sendto(rest.encode("latin-1"), destination)
                except OSError:
                    pass
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, sock, answer, destination = heapq.heappop(pending)
            try:
                sock.sendto(answer, destination)
            except OSError:
                pass


if __name__ == "__main__":
    main()
