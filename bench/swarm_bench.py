#!/usr/bin/env python3
"""A swarm: N real agents (default 20) take one file from a slow origin and from each other.

The lab of testsupport/netlab.py puts every agent in a host namespace of its own behind a mix of
NATs: a quarter full cone, half port-restricted, a quarter symmetric, and every fifth NAT, when it
is no full cone, with two hosts behind it (agents sharing one NAT; the lab's full cone forwards
every datagram to its one host). The development control node (--zuri) and the STUN
server sit in the lab's internet; the origin of shareable files (integrity headers) in a
namespace of its own beside it, its link shaped to --origin-total (tbf, all agents together)
and nginx's limit_rate to --origin-rate per connection. The agents' downloadFile calls start
--stagger seconds apart: with "targetspeed" (--target-kib, KiB/s, as a content provider
would set it for a video), with the target speed and a "delayhttp" of --delayed-http seconds
(no HTTP source before then: a provider sparing its origin lets the peers a newcomer finds take
over first), and without either; --delay-http gives the target and plain passes a "delayhttp".
Each pass prints, as ratios of the same run:

- origin body bytes / file size for the whole swarm (goal at most 1.5 with the target speed);
- how many copies are sha1-equal to the origin's file, of N;
- the time from the first downloadFile to the last COMPLETE against N times one agent alone
  (the same origin, the lab otherwise empty, measured first in the same run);
- "peerrecv" / size per agent (min / median / max), peak RSS (MiB) and CPU seconds per agent;
- the transfers that ended, by source kind and transfer code;
- the agent pairs, by the NATs they sit behind, that tried a peer connection and how many of them
  ever exchanged a HAS ("2nd" marks the second host behind a shared NAT).

    python3 bench/swarm_bench.py --agent build/rel/agent/skyloom_agent [--agents 20]
        [--size-mib 32] [--runs 1] [--target-kib 2048] [--delay-http 0] [--delayed-http 1]
        [--passes target,delayed,plain]

Needs root, iproute2, nftables, nginx, curl and python3; everything it starts runs in the
namespaces it makes (names tagged with its pid) and removes at exit.
"""

import atexit
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_download_bench import process_cpu  # noqa: E402
from agent_hot_paths_bench import ratios, write_random  # noqa: E402
from bench_common import agent_bench_arguments, proc_number, sha1, stop_all  # noqa: E402
from udp_sources_bench import (INTERNET_IP, SECOND_INTERNET_IP, SUPPORT, Agent, in_ns,  # noqa
                               start, start_stun_and_node, wait_file, wait_until)

import netlab  # noqa: E402

ORIGIN_IP = "198.51.100.250"
# A transfer record: the source's name (a peer's address kind, "origin" for HTTP) and its code.
TRANSFER_LINE = re.compile(r"Source '([^']*)' finished transfer with '(\d+)'")
# A Driftwing source made for a peer, and a HAS from a peer (the connection was established);
# the peer by its local address.
TRIED_LINE = re.compile(r"Created driftwing source to '[0-9a-f]*\(lan:udp:([0-9.]+):")
CONNECTED_LINE = re.compile(r"Received HAS from '[0-9a-f]*\(lan:udp:([0-9.]+):")


def nat_kinds(count):
    """A quarter full cone, half port-restricted, a quarter symmetric, interleaved."""
    pattern = ["fullcone", "restricted", "symmetric", "restricted"]
    return [pattern[i % 4] for i in range(count)]


class Swarm:
    """The lab of one pass, the node, the STUN server and the origin; close() removes them."""

    def __init__(self, options, tag, shared, agents):
        self.options = options
        self.tag = tag
        self.children = []
        self.work = tempfile.mkdtemp(prefix="swarm.", dir="/dev/shm")
        try:
            self._build(shared, agents)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            self.close()
            raise RuntimeError("lab: %s" % error) from error

    def _build(self, shared, agents):
        nats = []
        placed = 0
        for i, kind in enumerate(nat_kinds(agents)):
            if placed >= agents:
                break
            two = i % 5 == 4 and kind != "fullcone" and agents - placed >= 2
            hosts = 2 if two else 1
            nats.append({"kind": kind, "hosts": hosts})
            placed += hosts
        self.lab = netlab.up(self.tag, {"nats": nats})
        self.hosts = [(nat_index, host["ns"]) for nat_index, nat in enumerate(self.lab["nats"])
                      for host in nat["hosts"]]
        self.kinds = {host["ns"]: nats[i]["kind"] + (" 2nd" if j else "")
                      for i, nat in enumerate(self.lab["nats"])
                      for j, host in enumerate(nat["hosts"])}
        self.lan_ips = {host["ns"]: host["ip"] for nat in self.lab["nats"] for host in nat["hosts"]}
        inet = self.lab["internet"]
        netlab.ns_run(inet, "ip", "addr", "add", SECOND_INTERNET_IP + "/32", "dev", "lo")
        # The origin's own namespace: its link's tbf is the origin's total rate.
        origin_ns = self.tag + "o"
        netlab.add_ns(origin_ns)
        netlab.veth(origin_ns, self.tag + "ov", inet, self.tag + "oi")
        netlab.ns_run(origin_ns, "ip", "addr", "add", ORIGIN_IP + "/32", "dev", self.tag + "ov")
        netlab.ns_run(origin_ns, "ip", "route", "add", INTERNET_IP, "dev", self.tag + "ov")
        netlab.ns_run(origin_ns, "ip", "route", "add", "default", "via", INTERNET_IP)
        netlab.ns_run(inet, "ip", "route", "replace", ORIGIN_IP + "/32", "dev", self.tag + "oi")
        netlab.ns_run(origin_ns, "tc", "qdisc", "add", "dev", self.tag + "ov", "root", "tbf",
                      "rate", self.options.origin_total, "burst", "256kb", "latency", "400ms")

        self.stun_hosts, ports = start_stun_and_node(self.children, self.work, inet)
        self.cn_port = int(ports["cn"])

        origin_port_file = os.path.join(self.work, "origin.port")
        self.origin_work = os.path.join(self.work, "origin")
        origin = start(self.children,
                       in_ns(origin_ns, [sys.executable, SUPPORT + "/integrity_origin.py",
                                         "--root", shared, "--host", ORIGIN_IP, "--port-file",
                                         origin_port_file, "--work", self.origin_work,
                                         "--rate", self.options.origin_rate]),
                       os.path.join(self.work, "origin.out"))
        origin_port = int(wait_file(origin_port_file, origin).split()[0])
        self.url = "http://%s:%d/%s" % (ORIGIN_IP, origin_port, os.listdir(shared)[0])

    def origin_bytes(self):
        """The body bytes of every 200 and 206 answer of the origin."""
        total = 0
        line = re.compile(r"\" (200|206) (\d+) ")
        path = os.path.join(self.origin_work, "access.log")
        with open(path, encoding="utf-8", errors="replace") as log:
            for text in log:
                found = line.search(text)
                if found:
                    total += int(found.group(2))
        return total

    def close(self):
        stop_all(self.children)
        netlab.down(self.tag)
        if not self.options.keep:
            shutil.rmtree(self.work, ignore_errors=True)


class SwarmAgent(Agent):
    """An agent of the swarm (the swarm plays the case its base takes the lab from); its
    content host also lets the origin's address through, read again on every request."""

    def __init__(self, swarm, name, ns, ini):
        super().__init__(swarm, name, ns, ini)
        with open(os.path.join(self.home, "domains.txt"), "a", encoding="ascii") as out:
            out.write(ORIGIN_IP + "\n")


def download_query(url, target_kib, delay_http=0):
    query = "function=downloadFile&cid=0&url=" + urllib.parse.quote(url, safe="")
    if target_kib:
        query += "&targetspeed=%d" % target_kib
    if delay_http:
        query += "&delayhttp=%d" % delay_http
    return query


def pair_counts(swarm, members, texts):
    """{"kind-kind": [pairs tried, pairs connected]} over the pairs of members."""
    by_ip = {swarm.lan_ips[m.ns]: i for i, m in enumerate(members)}
    tried, connected = set(), set()
    for i, text in enumerate(texts):
        for found in TRIED_LINE.finditer(text):
            if found.group(1) in by_ip:
                tried.add(frozenset((i, by_ip[found.group(1)])))
        for found in CONNECTED_LINE.finditer(text):
            if found.group(1) in by_ip:
                connected.add(frozenset((i, by_ip[found.group(1)])))
    counts = {}
    for pair in tried | connected:
        key = "-".join(sorted(swarm.kinds[members[i].ns] for i in pair))
        entry = counts.setdefault(key, [0, 0])
        entry[0] += 1
        entry[1] += pair in connected
    return counts


def run_pass(options, tag, shared, source_sum, size, agents, target_kib, delay, alone_seconds):
    swarm = Swarm(options, tag, shared, agents)
    try:
        ini = "enabledriftwing=true\n"
        members = []
        for i, (_, ns) in enumerate(swarm.hosts[:agents]):
            members.append(SwarmAgent(swarm, "agent%02d" % i, ns, ini))
        cpu = [process_cpu(m.process.pid) for m in members]
        started = time.monotonic()
        for m in members:
            m.call(download_query(swarm.url, target_kib, delay))
            time.sleep(options.stagger)
        done = {}

        def all_complete():
            for i, m in enumerate(members):
                if i not in done and m.record(swarm.url).get("status") == "COMPLETE":
                    done[i] = time.monotonic()
                if m.process.poll() is not None:
                    raise RuntimeError("agent %d ended (%s)" % (i, m.home))
            return len(done) == len(members)
        wait_until(all_complete, "every COMPLETE", options.timeout)
        last = max(done.values()) - started
        records = [m.record(swarm.url) for m in members]
        equal = sum(1 for r in records if sha1(r.get("path", "")) == source_sum)
        peer = [int(r.get("peerrecv", 0) or 0) / size for r in records]
        rss = [proc_number(m.process.pid, "status", "VmHWM") / 1024 for m in members]
        cpu = [process_cpu(m.process.pid) - c for m, c in zip(members, cpu)]
        codes = {}
        texts = [m.logs() for m in members]
        for text in texts:
            for found in TRANSFER_LINE.finditer(text):
                key = "%s %s" % found.groups()
                codes[key] = codes.get(key, 0) + 1
        origin = swarm.origin_bytes() / size
        return {"origin": origin, "equal": equal, "last": last,
                "versus_alone": last / (agents * alone_seconds) if alone_seconds else 0,
                "peer": peer, "rss": rss, "cpu": cpu, "codes": codes,
                "pairs": pair_counts(swarm, members, texts)}
    finally:
        swarm.close()


def one_alone(options, tag, shared, size):
    swarm = Swarm(options, tag, shared, 1)
    try:
        agent = SwarmAgent(swarm, "alone", swarm.hosts[0][1], "enabledriftwing=true\n")
        started = time.monotonic()
        agent.call(download_query(swarm.url, 0))
        wait_until(lambda: agent.record(swarm.url).get("status") == "COMPLETE", "alone",
                   options.timeout)
        return time.monotonic() - started
    finally:
        swarm.close()


def main():
    parser = agent_bench_arguments(__doc__.splitlines()[0], 32)
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--origin-total", default="32mbit", help="tbf rate of the origin's link")
    parser.add_argument("--origin-rate", default="1m", help="nginx limit_rate per connection")
    parser.add_argument("--target-kib", type=int, default=2048)
    parser.add_argument("--stagger", type=float, default=3.0)
    parser.add_argument("--delay-http", type=int, default=0,
                        help='downloadFile "delayhttp" of the target and plain passes, s')
    parser.add_argument("--delayed-http", type=int, default=1,
                        help='"delayhttp" of the delayed pass (with the target speed), s')
    parser.add_argument("--passes", default="target,delayed,plain")
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--keep", action="store_true", help="keep the work folders")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the lab needs root")
    tag = "zs%dx" % os.getpid()
    atexit.register(netlab.down, tag)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    size = options.size_mib << 20
    shared = tempfile.mkdtemp(prefix="swarm_file.", dir="/dev/shm")
    atexit.register(shutil.rmtree, shared, True)
    write_random(os.path.join(shared, "film.bin"), size)
    source_sum = sha1(os.path.join(shared, "film.bin"))
    results = {}
    for run in range(options.runs):
        alone = one_alone(options, tag, shared, size)
        print("run %d: one agent alone %.1f s, load %.1f" % (run + 1, alone, os.getloadavg()[0]),
              flush=True)
        for name in options.passes.split(","):
            target = options.target_kib if name in ("target", "delayed") else 0
            delay = options.delayed_http if name == "delayed" else options.delay_http
            try:
                r = run_pass(options, tag, shared, source_sum, size, options.agents, target,
                             delay, alone)
            except RuntimeError as error:
                print("%s failed: %s" % (name, error), flush=True)
                continue
            results.setdefault(name, []).append(r)
            print("%-7s N=%d origin/size %.2f, sha1-equal %d/%d, last COMPLETE %.1f s = %.2f x "
                  "N alone, peerrecv/size min %.2f median %.2f max %.2f, peak RSS MiB median "
                  "%.0f max %.0f, CPU s median %.1f max %.1f, ended transfers by kind and code %s"
                  % (name, options.agents, r["origin"], r["equal"], options.agents, r["last"],
                     r["versus_alone"], min(r["peer"]), statistics.median(r["peer"]),
                     max(r["peer"]), statistics.median(r["rss"]), max(r["rss"]),
                     statistics.median(r["cpu"]), max(r["cpu"]),
                     dict(sorted(r["codes"].items()))), flush=True)
            print("       pairs by NAT kind, tried/connected: %s"
                  % ", ".join("%s %d/%d" % (key, tried, connected)
                              for key, (tried, connected) in sorted(r["pairs"].items())),
                  flush=True)
    for name, runs in results.items():
        ratios("origin bytes / size, " + name, [r["origin"] for r in runs],
               "  (goal <= 1.5 with a target speed)" if name in ("target", "delayed") else "")
        ratios("last COMPLETE / N alone, " + name, [r["versus_alone"] for r in runs])
    if any(r["equal"] != options.agents for runs in results.values() for r in runs):
        sys.exit(1)


if __name__ == "__main__":
    main()
