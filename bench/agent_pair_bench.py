#!/usr/bin/env python3
"""A download from another agent beside curl from nginx: two real agents in their own data
folders, the development control node and an origin of shareable files (integrity headers).
Agent 1 downloads the file at the origin's full speed; then the origin is started again on the
same port throttled to a trickle (--trickle, nginx limit_rate per connection), and agent 2 (local
interface on 9431, one origin connection) downloads the same URL, taking its blocks from agent 1.
curl fetches the same file from plain nginx in the same run. Prints agent 2's rate as a ratio to
curl's (target: at least 0.8), from its downloadFile and from agent 1's first byte (the search
and the connection left out), the rate of the bulk alone (agent 2 writing the first to the 99th
percent of the file, sampled every 5 ms: the file's leading HTTP-only blocks come from the
trickled origin alone, and the download ends only once they have), and agent 1's CPU seconds per
GiB it served to agent 2.

    sh testsupport/own_netns.sh root python3 bench/agent_pair_bench.py \\
        --agent build/release-bench/agent/skyloom_agent [--size-mib 64] [--runs 3]

The agents bind the local interface's fixed ports (9421-9423, 9431-9433): run it in a network
namespace of its own with a link beside loopback (own_netns.sh); an agent that sees no network
pauses its downloads.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_download_bench import (ROOT, process_cpu, record_of, start_agent,  # noqa: E402
                                  timed, api)
from agent_hot_paths_bench import ratios, start_content_host, write_random  # noqa: E402
from bench_common import (agent_bench_arguments, free_port, proc_number, sha1,  # noqa: E402
                          start_nginx, stop_all)

HASH_BLOCK = 1 << 20
SECOND_PORT = 9431
EULA = "78333_1\n"


def wait_file(path, child, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end and child.poll() is None:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path, encoding="ascii") as source:
                return source.read()
        time.sleep(0.02)
    sys.exit("%s did not appear" % path)


def start_origin(work, root, port, rate=None):
    """The origin of shareable files on a given port; the process, once it accepts."""
    folder = os.path.join(work, "origin-%s" % (rate or "full"))
    os.makedirs(folder)
    port_file = os.path.join(folder, "port")
    argv = [sys.executable, os.path.join(ROOT, "testsupport/integrity_origin.py"), "--root", root,
            "--port", str(port), "--port-file", port_file, "--block", str(HASH_BLOCK),
            "--work", os.path.join(folder, "nginx")]
    if rate:
        argv += ["--rate", rate]
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_file(port_file, child)
    return child


def start_node(work):
    """The development control node; (process, control port, STUN port, operator port)."""
    port_file = os.path.join(work, "node.ports")
    child = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "testsupport/control_node.py"), "--port-file",
         port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ports = dict(line.split("=", 1) for line in wait_file(port_file, child).split())
    return child, int(ports["cn"]), int(ports["stun"]), int(ports["operator"])


def node_state(operator_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/state" % operator_port, timeout=20) as reply:
        return json.loads(reply.read().decode("utf-8"))


def wait_until(predicate, what, seconds=180):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for %s" % what)


def reachable_count(operator_port):
    return json.dumps(node_state(operator_port)).replace(" ", "").count('"reachable":true')


def written_bytes(pid):
    """Bytes the process has handed to write calls so far (its own /proc io counter)."""
    return proc_number(pid, "io", "wchar")


class WriteSampler(threading.Thread):
    """Samples a process's written bytes every 5 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.done = pid, [], threading.Event()

    def run(self):
        while not self.done.wait(0.005):
            try:
                self.samples.append((time.monotonic(), written_bytes(self.pid)))
            except OSError:
                return

    def bulk_seconds(self, size):
        """Seconds from the first 64 KiB written to 99 % of size; None without both."""
        if not self.samples:
            return None
        base = self.samples[0][1]
        start = next((t for t, w in self.samples if w - base >= 1 << 16), None)
        end = next((t for t, w in self.samples if w - base >= size * 0.99), None)
        return end - start if start is not None and end is not None and end > start else None

    def longest_stall(self):
        """(seconds, MiB written before it) of the longest time the written bytes stood still
        between two changes: a wait (a wake-up missed, an answer held back) shows here."""
        longest, at = 0.0, 0
        last_t, last_w = self.samples[0] if self.samples else (0.0, 0)
        base = last_w
        for t, w in self.samples[1:]:
            if w != last_w:
                if t - last_t > longest:
                    longest, at = t - last_t, last_w - base
                last_t, last_w = t, w
        return longest, at / 2**20


def agent_in(work, name, agent_path, content_port, ini, port):
    data = os.path.join(work, name, "Zorvan")
    os.makedirs(data)
    with open(os.path.join(data, "accepteula.txt"), "w", encoding="ascii") as out:
        out.write(EULA)
    return start_agent(agent_path, work, content_port, name, port, ini)


def one_run(options):
    size = options.size_mib << 20
    work = tempfile.mkdtemp(prefix="agent_pair.", dir="/dev/shm")
    children = []
    try:
        shared = os.path.join(work, "shared")
        os.makedirs(shared)
        source = os.path.join(shared, "f.bin")
        write_random(source, size)
        origin_port = free_port()
        origin = start_origin(work, shared, origin_port)
        children.append(origin)
        host, content_port = start_content_host(work)
        children.append(host)
        node, cn_port, stun_port, operator_port = start_node(work)
        children.append(node)
        hosts = "CNHostList=127.0.0.1:%d\nSTUNHostList=127.0.0.1:%d\n" % (cn_port, stun_port)

        first, first_key = agent_in(work, "one", options.agent, content_port,
                                    hosts + "FileHttpLimit=8\nMinFileHttpSources=8\n", 9421)
        children.append(first)
        url = "http://127.0.0.1:%d/f.bin" % origin_port
        api("downloadFile", url, first_key)
        wait_until(lambda: record_of(url, first_key).get("status") == "COMPLETE",
                   "agent 1's download", 600)
        wait_until(lambda: reachable_count(operator_port) >= 1 and any(
            node_state(operator_port).get("holders", {}).values()), "agent 1 listed as holder")

        # The origin is the same URL from now on, at a trickle.
        stop_all([origin])
        children.remove(origin)
        origin = start_origin(work, shared, origin_port, options.trickle)
        children.append(origin)

        second, second_key = agent_in(work, "two", options.agent, content_port,
                                      hosts + "FileHttpLimit=1\nMinFileHttpSources=1\n",
                                      SECOND_PORT)
        children.append(second)
        wait_until(lambda: reachable_count(operator_port) >= 2, "both agents reachable")

        sent_before = int(record_of(url, first_key).get("peersent", 0))
        cpu_before = process_cpu(first.pid)
        receiver_before = process_cpu(second.pid)
        sampler = WriteSampler(second.pid)
        sampler.start()
        started = time.monotonic()
        api("downloadFile", url, second_key, port=SECOND_PORT)
        first_peer_byte = []

        def complete():
            now = time.monotonic()
            record = record_of(url, second_key, SECOND_PORT)
            if not first_peer_byte and int(record.get("peerrecv", 0)) > 0:
                first_peer_byte.append(now)
            return record.get("status") == "COMPLETE"
        wait_until(complete, "agent 2's download", 600)
        agent_seconds = time.monotonic() - started
        sampler.done.set()
        sampler.join()
        bulk_seconds = sampler.bulk_seconds(size) or agent_seconds
        # From the first byte agent 1 sent: the search and the connection left out.
        transfer_seconds = time.monotonic() - (first_peer_byte or [started])[0]
        cpu = process_cpu(first.pid) - cpu_before
        receiver_cpu = process_cpu(second.pid) - receiver_before
        record = record_of(url, second_key, SECOND_PORT)
        served = int(record_of(url, first_key).get("peersent", 0)) - sent_before
        if sha1(record.get("path", "")) != sha1(source):
            sys.exit("agent 2's copy differs from the origin's: %r" % record)

        plain, plain_port = start_nginx(os.path.join(work, "nginx"), shared)
        children.append(plain)
        curl_seconds, _ = timed(["curl", "-s", "-o", os.path.join(work, "curl.bin"),
                                 "http://127.0.0.1:%d/f.bin" % plain_port])
        peer_share = int(record.get("peerrecv", 0)) / size
        stall, stall_at = sampler.longest_stall()
        print("agent 2 %.2f s (%.1f MiB/s, %.0f %% from agent 1; %.2f s from its first byte; "
              "1-99 %% in %.3f s; writes stood still at most %.3f s, at %.0f MiB), curl %.3f s; "
              "agent 1 %.2f s CPU for %.1f MiB served, agent 2 %.2f s CPU"
              % (agent_seconds, size / agent_seconds / 2**20, peer_share * 100, transfer_seconds,
                 bulk_seconds, stall, stall_at, curl_seconds, cpu, served / 2**20, receiver_cpu))
        cpu_per_gib = cpu / (served / 2**30) if served > 0 else float("inf")
        return (curl_seconds / agent_seconds, curl_seconds / transfer_seconds, cpu_per_gib,
                curl_seconds * 0.98 / bulk_seconds)
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = agent_bench_arguments(__doc__.splitlines()[0], 64)
    parser.add_argument("--trickle", default="16k", help="the origin's limit_rate for agent 2")
    options = parser.parse_args()
    results = [one_run(options) for _ in range(options.runs)]
    ratios("agent 2 rate / curl rate", [r[0] for r in results])
    ratios("  from agent 1's first byte", [r[1] for r in results])
    ratios("  the bulk alone (1-99 %)", [r[3] for r in results])
    ratios("agent 1 CPU s per GiB served", [r[2] for r in results])


if __name__ == "__main__":
    main()
