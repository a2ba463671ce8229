#!/usr/bin/env python3
"""A scripted stand-in for the agent's local interface, for the tests of the C interface.

Listens on 127.0.0.1:PORT (HTTP/1.0 with kept-alive connections, as the C interface speaks it)
and answers each request from a script: a JSON object whose keys are "<function>|<url>" or
"<function>" (the query's "function" and "url" parameters) or "<path>" for anything else, each
holding a list of answers used in turn (the last one repeats):
  {"status": 200, "body": "<text>" or <JSON value>, "headers": ["Name: value"],
   "noLength": false, "close": false, "raw": "<bytes sent as they are>"}
A request no key matches is answered 404. Every request is appended to the log file as one JSON
line {"path", "headers"} before it is answered. The port file is written (renamed into place)
once the socket listens.

Usage: fake_agent.py --port PORT --script FILE --log FILE --port-file FILE
"""
import argparse
import json
import os
import socket
import threading
import urllib.parse


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Agent:
    def __init__(self, script, log_path):
        self.script = script
        self.log_path = log_path
        self.used = {}
        self.lock = threading.Lock()

    def answer_for(self, path):
        query = urllib.parse.urlsplit(path).query
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        function = params.get("function", [""])[0]
        url = params.get("url", [""])[0]
        bare = "/" + urllib.parse.urlsplit(path).path
        for key in (function + "|" + url, function, bare):
            if key and key in self.script:
                with self.lock:
                    answers = self.script[key]
                    index = self.used.get(key, 0)
                    self.used[key] = index + 1
                return answers[min(index, len(answers) - 1)]
        return {"status": 404, "body": ""}

    def log(self, path, headers):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": path, "headers": headers}) + "\n")

    def serve(self, conn):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                parts = lines[0].split(" ")
                path = parts[1][1:] if len(parts) > 1 else ""
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip()] = value.strip()
                self.log(path, headers)
                answer = self.answer_for(path)
                if "raw" in answer:
                    conn.sendall(answer["raw"].encode("latin-1"))
                    if answer.get("close", True):
                        return
                    continue
                body = answer.get("body", "")
                if not isinstance(body, str):
                    body = json.dumps(body)
                body = body.encode("utf-8")
                status = answer.get("status", 200)
                out = "HTTP/1.0 %d X\r\n" % status
                if not answer.get("noLength"):
                    out += "Content-Length: %d\r\n" % len(body)
                for header in answer.get("headers", []):
                    out += header + "\r\n"
                conn.sendall(out.encode("latin-1") + b"\r\n" + body)
                if answer.get("close") or answer.get("noLength"):
                    return
        except OSError:
            return
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    agent = Agent(load(args.script), args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(temporary, args.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=agent.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
