#!/usr/bin/env python3
"""SIGKILL loop over a seeded journal: starts `skyloom_agent --client` on a data folder whose
state file holds N download records, kills it at random moments of its start-up and first saves,
and checks after every kill that each record is still in the journal (the records before a torn
last one, as the agent reads it).

    testsupport/journal_kill_loop.py build/release/agent/skyloom_agent [--kills 50] [--records 5000]

Exit status 0 when no record was lost."""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def merged_files(path):
    """The "files" section the journal merges to; a torn last record stops the merge."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    decoder = json.JSONDecoder()
    state, at = {}, 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at >= len(text):
            break
        try:
            record, at = decoder.raw_decode(text, at)
        except ValueError:
            break
        for label, value in record.get("updates", {}).items():
            if isinstance(state.get(label), dict) and isinstance(value, dict):
                merge(state[label], value)
            else:
                state[label] = value
        for label, value in record.get("deletions", {}).items():
            delete(state.get(label), value)
    return state.get("files", {})


def merge(mine, theirs):
    for key, value in theirs.items():
        if isinstance(mine.get(key), dict) and isinstance(value, dict):
            merge(mine[key], value)
        else:
            mine[key] = value


def delete(mine, deletions):
    if not isinstance(mine, dict):
        return
    for key, value in deletions.items():
        if value is None:
            mine.pop(key, None)
        elif isinstance(value, dict):
            delete(mine.get(key), value)


def start(agent, home, log):
    env = dict(os.environ, XDG_DATA_HOME=home)
    return subprocess.Popen([agent, "--client"], env=env, stdout=log, stderr=log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--records", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=20)
    args = parser.parse_args()
    random.seed(args.seed)
    home = tempfile.mkdtemp(prefix="kill-loop-")
    folder = os.path.join(home, "Zorvan")
    os.makedirs(folder, mode=0o700)
    state = os.path.join(folder, "tov_state.json")
    keys = ["7:http://127.0.0.1:9/f%d" % i for i in range(args.records)]
    files = {k: {"cid": 7, "url": k[2:], "status": "PAUSED"} for k in keys}
    with open(state, "w") as f:
        json.dump({"updates": {"files": files}}, f)
    log = open(os.path.join(home, "agent.out"), "ab")
    readme = os.path.join(folder, "readme.txt")

    # How long a start takes to come up: the kills fall anywhere in it and a little after.
    began = time.monotonic()
    agent = start(args.agent, home, log)
    while not os.path.exists(readme) and time.monotonic() - began < 60:
        time.sleep(0.01)
    window = (time.monotonic() - began) * 1.5
    agent.send_signal(signal.SIGTERM)
    agent.wait(60)

    lost_total = 0
    for kill in range(args.kills):
        agent = start(args.agent, home, log)
        time.sleep(random.uniform(0, window))
        agent.kill()
        agent.wait(60)
        have = merged_files(state)
        lost = [k for k in keys if k not in have]
        lost_total += len(lost)
        print("kill %2d: %d records, %d lost" % (kill + 1, len(have), len(lost)))
    leftovers = [n for n in os.listdir(folder) if ".tmp" in n]
    print("window %.2f s, %d kills, %d records lost, temporary files now: %d"
          % (window, args.kills, lost_total, len(leftovers)))
    shutil.rmtree(home, ignore_errors=True)
    return 0 if lost_total == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
