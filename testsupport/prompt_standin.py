#!/usr/bin/python3
"""Stand-in for the prompt program in tests.

Copied into a test's install folder under the prompt program's name, it speaks the prompt
program's side of the exchange (described in CLIGUIManager_Prompt.cpp) as the script
"standin.json" beside it says, and writes what it saw to "standin.out.json" there.

Script members (all optional):
  exitBeforeConnect  end without connecting
  ignoreTerm         ignore SIGTERM (so only SIGKILL ends it)
  intruder           first let user "nobody" (runuser) connect and report what it got
  read               read the request: its length by MSG_PEEK|MSG_TRUNC, then the whole message
  peek               do not read; only look whether a (zero-length) message is waiting
  answer             text to send; absent: send nothing
  answerLength       send that many "a" bytes
  after              "exit" (default), "hang", or "termParent" (SIGTERM to the agent, then hang)
"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "standin.json")) as f:
    script = json.load(f)
seen = {"argv": sys.argv[1:], "socket": os.environ.get("ZORVAN_UI_SOCKET")}


def record():
    tmp = os.path.join(HERE, "standin.out.json.tmp")
    with open(tmp, "w") as f:
        json.dump(seen, f)
    os.replace(tmp, os.path.join(HERE, "standin.out.json"))


def address(name):
    # "@" stands for the leading NUL of an abstract address.
    return "\0" + name[1:] if name.startswith("@") else name


INTRUDER = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect("\\0" + sys.argv[1][1:])
s.settimeout(10)
try:
    d = s.recv(65536)
    print("closed" if not d else "got:" + d.decode("latin-1"))
except Exception as e:
    print("error:" + type(e).__name__)
"""

if script.get("ignoreTerm"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if script.get("exitBeforeConnect"):
    record()
    sys.exit(0)
if script.get("intruder"):
    run = subprocess.run(
        ["runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", INTRUDER, seen["socket"]],
        capture_output=True, text=True, timeout=30)
    seen["intruder"] = (run.stdout + run.stderr).strip()

s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(address(seen["socket"] or ""))
except OSError as e:
    seen["connectError"] = str(e)
    record()
    sys.exit(0)

if script.get("read"):
    # A short read would lose the rest of the message: learn its length first.
    length = s.recv_into(bytearray(1), 1, socket.MSG_PEEK | socket.MSG_TRUNC)
    data = s.recv(max(length, 1))
    seen["requestLength"] = length
    seen["request"] = data.decode("latin-1")
if script.get("peek"):
    ready, _, _ = select.select([s], [], [], 10)
    try:
        waiting = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        seen["peeked"] = "empty message" if waiting == b"" else "data"
    except BlockingIOError:
        seen["peeked"] = "nothing"

answer = script.get("answer")
if "answerLength" in script:
    answer = "a" * script["answerLength"]
if answer is not None:
    s.send(answer.encode("utf-8"))
record()

after = script.get("after", "exit")
if after == "termParent":
    os.kill(os.getppid(), signal.SIGTERM)
if after in ("hang", "termParent"):
    time.sleep(3600)
sys.exit(0)
