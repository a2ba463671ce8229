#!/usr/bin/env python3
"""Two UDP senders flooding the agent's Zuri port beside a local download.

The agent logs in to the development control node (so that it opens its Zuri port) and downloads
a random file from nginx on loopback, first in quiet, then while two sender processes flood its
Zuri port for --seconds (60 by default) with malformed datagrams, SYNs of unknown tokens, packets
for slots no connection holds and "DWP/2.0" texts, in turn. The log filter is the default one
with the Zuri port's Info lines added. Prints the growth of the log folder during the flood
(target: under 1 MB), the largest log file beside the size cap (MaxLogFileSize; none may be
over it), the datagrams sent, the agent's CPU during the flood, and the download's rate during
the flood as a ratio to the same download in quiet, measured in the same run (target: about 1).
Then the same flood goes to a socket beside the agent that nobody reads (with the agent's receive
buffer), and the download's rate there is the control: what the system's receive work for the
flood costs on this machine whatever reads the port. With four processors or more, the senders
run on the last two of them and everything else on the rest, as a flood from elsewhere costs
this host no sending.

    sh testsupport/own_netns.sh root python3 bench/zuri_flood_bench.py \\
        --agent build/release/agent/skyloom_agent [--seconds 60] [--size-mib 256] [--runs 3] \\
        [--rate 0]

The agent binds the local interface's fixed ports (9421-9423): run it in a network namespace of
its own with a link beside loopback (own_netns.sh).
"""

import multiprocessing
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_download_bench import (ROOT, LOCAL_KEY_FILE, LOCAL_PORT, api, process_cpu,  # noqa: E402
                                  record_of)
from agent_hot_paths_bench import ratios, start_content_host, write_random  # noqa: E402
from bench_common import (agent_bench_arguments, nginx_program, sha1, start_nginx,  # noqa: E402
                          stop_all, wait_port)

LOG_CAP = 10485760  # MaxLogFileSize's default
FILTER = "KEY_EVENTS,* ; *,WARN+ ; DW_MEGA_PORT,INFO+"
OPENED = re.compile(r"Opened UDP MegaPort '[0-9.]+:([0-9]+)'")


def datagrams(seed):
    """The flood's datagrams, in turn: malformed, SYN, unknown slot, text."""
    rng = random.Random(seed)
    out = []
    for _ in range(4096):
        out.append(bytes([5]))
        out.append(struct.pack("!BBHHH", 5, 0, rng.randrange(65536), rng.randrange(65536), 0))
        out.append(struct.pack("!BBHH", 5, 3, rng.randrange(65536), rng.randrange(65536)) +
                   b"x" * 64)
        out.append(b"DWP/2.0 FLOOD %d\r\n\r\n" % rng.randrange(1 << 30))
    return out


def split_cpus():
    """The processors for the agent and its download, and those for the senders: a flood from
    elsewhere costs this host no sending, so with four processors or more the last two send."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 4:
        return allowed, allowed
    return allowed[:-2], allowed[-2:]


def flood(port, seconds, seed, counter, rate, cpus):
    """Sends for seconds, at most rate datagrams a second when rate is not 0."""
    os.sched_setaffinity(0, cpus)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    packets = datagrams(seed)
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        for packet in packets:
            try:
                sock.sendto(packet, ("127.0.0.1", port))
                sent += 1
            except OSError:
                pass
            if rate and sent % 256 == 0:
                ahead = start + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
    with counter.get_lock():
        counter.value += sent


def flooded_downloads(port, seconds, rate, urls, key, origin, cpus):
    """Downloads while two senders flood the port; the times, the datagrams sent, the seconds."""
    counter = multiprocessing.Value("q", 0)
    senders = [multiprocessing.Process(target=flood,
                                       args=(port, seconds, seed, counter, rate, cpus))
               for seed in (1, 2)]
    started = time.monotonic()
    for sender in senders:
        sender.start()
    time.sleep(1)
    times = [download(url, key, origin) for url in urls]
    for sender in senders:
        sender.join()
    return times, counter.value, time.monotonic() - started


def log_sizes(logs):
    sizes = {}
    for name in os.listdir(logs):
        path = os.path.join(logs, name)
        if os.path.isfile(path):
            sizes[name] = os.path.getsize(path)
    return sizes


def download(url, key, path):
    """Seconds from downloadFile to COMPLETE; exits on a wrong copy."""
    start = time.monotonic()
    answer = api("downloadFile", url)
    if answer.get(url, "") is not None:
        sys.exit("downloadFile answered %r" % answer)
    record = {}
    while time.monotonic() - start < 600:
        record = record_of(url, key)
        if record.get("status") == "COMPLETE":
            break
        time.sleep(0.01)
    seconds = time.monotonic() - start
    if record.get("status") != "COMPLETE":
        sys.exit("the download did not complete: %r" % record)
    if sha1(record["path"]) != sha1(path):
        sys.exit("the agent's copy differs from the origin file")
    os.remove(record["path"])
    return seconds


def main():
    parser = agent_bench_arguments(__doc__.splitlines()[0], 256)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--rate", type=int, default=0,
                        help="datagrams a second per sender (0: as fast as they can); a fixed "
                             "rate floods agents that drop datagrams at different costs alike")
    options = parser.parse_args()
    if not nginx_program():
        sys.exit("nginx is not installed")
    if not os.access(options.agent, os.X_OK):
        sys.exit("no agent at %s" % options.agent)

    own_cpus, sender_cpus = split_cpus()
    os.sched_setaffinity(0, own_cpus)
    print("agent and download on processors %s, senders on %s"
          % (",".join(map(str, own_cpus)), ",".join(map(str, sender_cpus))))
    work = tempfile.mkdtemp(prefix="zuri_flood.", dir="/dev/shm")
    children = []
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        origin = os.path.join(www, "file0.bin")
        write_random(origin, options.size_mib << 20)
        names = ["file%d.bin" % i for i in range(3 * options.runs)]
        for name in names[1:]:
            os.link(origin, os.path.join(www, name))
        nginx, nginx_port = start_nginx(os.path.join(work, "nginx"), www)
        children.append(nginx)
        content, content_port = start_content_host(work)
        children.append(content)
        node_ports = os.path.join(work, "node.ports")
        children.append(subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "testsupport/control_node.py"), "--port-file",
             node_ports], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(400):
            if os.path.exists(node_ports):
                break
            time.sleep(0.05)
        with open(node_ports, encoding="ascii") as source:
            cn_port = int(re.search(r"cn=(\d+)", source.read()).group(1))

        home = os.path.join(work, "home")
        data = os.path.join(home, "Zorvan")
        logs = os.path.join(data, "Logs")
        os.makedirs(data)
        with open(os.path.join(data, "client.ini"), "w", encoding="ascii") as out:
            out.write("ContentHostBaseUrl=http://127.0.0.1:%d\nLogFilterString=%s\n"
                      "CNHostList=127.0.0.1:%d\nenablemega=true\n"
                      % (content_port, FILTER, cn_port))
        agent = subprocess.Popen([options.agent, "--client"],
                                 env=dict(os.environ, XDG_DATA_HOME=home),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(agent)
        if not wait_port(LOCAL_PORT, 30):
            sys.exit("the agent's local interface did not open")
        key_path = os.path.join(data, LOCAL_KEY_FILE)
        zuri_port = 0
        end = time.monotonic() + 60
        while time.monotonic() < end and not zuri_port:
            for name in log_sizes(logs):
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as log:
                    found = OPENED.search(log.read())
                if found:
                    zuri_port = int(found.group(1))
            time.sleep(0.1)
        if not zuri_port or not os.path.exists(key_path):
            sys.exit("the agent opened no Zuri port (see %s)" % logs)
        with open(key_path, encoding="ascii") as source:
            key = source.read().strip()
        urls = ["http://127.0.0.1:%d/%s" % (nginx_port, name) for name in names]

        quiet = [download(url, key, origin) for url in urls[:options.runs]]

        before = log_sizes(logs)
        cpu_before = process_cpu(agent.pid)
        flooded, sent, flood_seconds = flooded_downloads(
            zuri_port, options.seconds, options.rate, urls[options.runs:2 * options.runs], key,
            origin, sender_cpus)
        cpu = process_cpu(agent.pid) - cpu_before
        after = log_sizes(logs)
        if agent.poll() is not None:
            sys.exit("the agent ended during the flood")

        unread = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        unread.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        unread.bind(("127.0.0.1", 0))
        control, control_sent, control_seconds = flooded_downloads(
            unread.getsockname()[1], options.seconds, options.rate, urls[2 * options.runs:], key,
            origin, sender_cpus)
        unread.close()

        growth = sum(after.values()) - sum(size for name, size in before.items()
                                           if name in after)
        largest = max(after.items(), key=lambda item: item[1])
        size_mib = options.size_mib
        print("flood: %d datagrams from 2 senders in %.1f s (%.0f a second)"
              % (sent, flood_seconds, sent / flood_seconds))
        print("control: %d datagrams to an unread socket in %.1f s (%.0f a second)"
              % (control_sent, control_seconds, control_sent / control_seconds))
        print("agent CPU during the flood: %.2f s (%.0f%% of one core)"
              % (cpu, 100 * cpu / flood_seconds))
        print("log growth during the flood: %d bytes (target under 1000000): %s"
              % (growth, "ok" if growth < 1000000 else "OVER"))
        print("largest log file: %s, %d bytes (cap %d): %s"
              % (largest[0], largest[1], LOG_CAP, "ok" if largest[1] <= LOG_CAP else "OVER"))
        print("download of %d MiB: quiet %s s, flooded %s s, control %s s"
              % (size_mib, ", ".join("%.2f" % s for s in quiet),
                 ", ".join("%.2f" % s for s in flooded), ", ".join("%.2f" % s for s in control)))
        ratios("rate flooded / quiet", [q / f for q, f in zip(sorted(quiet), sorted(flooded))])
        ratios("rate control / quiet", [q / c for q, c in zip(sorted(quiet), sorted(control))])
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
