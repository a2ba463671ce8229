#!/usr/bin/env python3
"""Crash resume through the real agent: a download from nginx (limit_rate 8m) is SIGKILLed at
even progress marks and started again each time on the same data folder, with downloadFile after
every restart. The origin either sends integrity headers (`--origin integrity`: a `map` from the
Range start to the hash block's SHA-1) or none (`--origin plain`: the agent downloads in simple
download mode). Prints what the origin sent (its $body_bytes_sent) as a ratio to the file's size:
the bytes a user's link carried beside a download that was never killed (target: at most 1.1);
every copy must be sha1-equal to the file.

    sh testsupport/own_netns.sh root python3 bench/agent_crash_resume_bench.py \
        --agent build/release-bench/agent/skyloom_agent [--size-mib 256] [--kills 20] [--runs 3]
    sh testsupport/own_netns.sh root python3 bench/agent_crash_resume_bench.py \
        --agent build/release-bench/agent/skyloom_agent --origin plain --size-mib 512 --kills 5

The agent binds the local interface's fixed ports (9421-9423): run it in a network namespace of
its own, with a link beside loopback (own_netns.sh), or an agent that sees no network pauses.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_download_bench import (LOCAL_KEY_FILE, api, origin_bytes_sent,  # noqa: E402
                                  record_of, start_agent)
from agent_hot_paths_bench import (ratios, start_content_host, start_origin,  # noqa: E402
                                   write_random)
from bench_common import agent_bench_arguments, sha1, stop_all, wait_port  # noqa: E402

HASH_BLOCK = 1 << 20


def wait_progress(url, key, mark, seconds=600):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        record = record_of(url, key)
        if record.get("status") == "COMPLETE" or record.get("progress", 0) >= mark:
            return record
        time.sleep(0.02)
    sys.exit("no progress to %d: %r" % (mark, record_of(url, key)))


def one_run(options):
    size = options.size_mib << 20
    work = tempfile.mkdtemp(prefix="crash_resume.", dir="/dev/shm")
    children = []
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        write_random(os.path.join(www, "f.bin"), size)
        folder = os.path.join(work, "nginx")
        origin, port = start_origin(folder, www, {"f.bin": HASH_BLOCK}, access_log=True,
                                    http_extra=" limit_rate 8m;\n")
        children.append(origin)
        host, content_port = start_content_host(work)
        children.append(host)
        agent, key = start_agent(options.agent, work, content_port)
        children.append(agent)
        home = os.path.join(work, "home")
        url = "http://127.0.0.1:%d/%sf.bin" % (port, "i/" if options.origin == "integrity" else "")
        api("downloadFile", url)
        for kill in range(options.kills):
            wait_progress(url, key, size * (kill + 1) // (options.kills + 1))
            agent.send_signal(signal.SIGKILL)
            agent.wait()
            children.remove(agent)
            agent = subprocess.Popen([options.agent, "--client"],
                                     env=dict(os.environ, XDG_DATA_HOME=home),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(agent)
            if not wait_port(9421, 30):
                sys.exit("the restarted agent's local interface did not open")
            with open(os.path.join(home, "Zorvan", LOCAL_KEY_FILE), encoding="ascii") as source:
                key = source.read().strip()
            api("downloadFile", url, key)
        done = wait_progress(url, key, size + 1)
        if sha1(done["path"]) != sha1(os.path.join(www, "f.bin")):
            sys.exit("the copy differs from the file")
        stop_all(children)
        children = []
        sent = origin_bytes_sent(folder)
        print("%s origin, %d MiB, %d kills: origin sent %.2f MiB, copy sha1-equal"
              % (options.origin, options.size_mib, options.kills, sent / 1048576.0))
        return sent / size
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = agent_bench_arguments(__doc__.splitlines()[0], 256)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--origin", choices=("integrity", "plain"), default="integrity")
    options = parser.parse_args()
    ratios("origin bytes / size", [one_run(options) for _ in range(options.runs)],
           "  (target <= 1.1)")


if __name__ == "__main__":
    main()
