#!/usr/bin/env python3
"""Driftwing beside the DWP peer source, and Vevedu with and without loss, on one lab link.

Each case builds the lab of testsupport/netlab.py afresh: agent A behind a full-cone NAT, agent
B behind a port-restricted one whose public link is shaped by tbf to --rate (and, for the lossy
Vevedu case, loses --loss per mille of the packets both ways, every protocol); the development
control node (--zuri), the STUN server and the origin of shareable files in the lab's internet,
as the lab test sets them up. A downloads the file from the origin; the origin refuses B its
ranges, so B takes every block from A:

- driftwing: B searches with the "Zuri" flag (enabledriftwing=true) and takes the file over a
  Zuri connection by Driftwing;
- dwp: B searches without it (enabledriftwing=false), the node names A's peer TCP port (A's
  router forwards inbound TCP to A) and B takes the file by the DWP peer source;
- vevedu, vevedu-lossy: EnableVevedu on both, VeveduSeeder on A, VeveduScaleBlastRate on both;
  the link is captured on B's router during the transfer and the seeder's packet rate read with
  `tshark -q -z io,stat,0.01`, beside ppi x 1000 / interval from A's "Overrode default
  ppi/interval settings" line.

Every run takes the cases interleaved; the figures are printed as ratios min/median/max over the
runs: Driftwing/DWP rate and CPU seconds of both agents, Vevedu lossy/lossless goodput (target at
least 0.9), measured/theoretical blast rate (target within 5 %). Rates are taken from B's first
peer byte to COMPLETE (the search and the connection left out), and also from its downloadFile.

    python3 bench/udp_sources_bench.py --agent build/rel/agent/skyloom_agent \\
        [--size-mib 100] [--runs 3] [--rate 200mbit] [--loss 10] [--cases driftwing,dwp,...]

Needs root, iproute2, nftables, nginx, curl, tshark and python3; everything it starts runs in
namespaces it makes (names tagged with its pid) and removes at exit.
"""

import atexit
import json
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
from agent_download_bench import LOCAL_KEY_FILE, LOCAL_KEY_HEADER, ROOT, process_cpu  # noqa: E402
from agent_hot_paths_bench import ratios, write_random  # noqa: E402
from agent_pair_bench import EULA  # noqa: E402
from bench_common import agent_bench_arguments, sha1, stop_all  # noqa: E402

SUPPORT = os.path.join(ROOT, "testsupport")
sys.path.insert(0, SUPPORT)
import netlab  # noqa: E402

INTERNET_IP = "198.51.100.1"
SECOND_INTERNET_IP = "203.0.113.1"
API = "http://127.0.0.1:9421/api"
CASES = ("driftwing", "dwp", "vevedu", "vevedu-lossy")
VEVEDU_A = "EnableVevedu=true\nVeveduSeeder=true\nVeveduScaleBlastRate=true\n"
VEVEDU_B = "EnableVevedu=true\nVeveduScaleBlastRate=true\n"
BLAST_LINE = re.compile(r"Overrode default ppi/interval settings for '[^']*', new values "
                        r"ppi=(\d+), interval=(\d+)ms, theoretical rate=(\d+)kbps")


def wait_until(predicate, what, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def wait_file(path, child, seconds=60):
    text = []

    def ready():
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path, encoding="ascii") as source:
                text.append(source.read())
            return True
        if child.poll() is not None:
            raise RuntimeError("%s ended before writing %s" % (child.args, path))
        return False
    wait_until(ready, path, seconds)
    return text[0]


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def start(children, argv, out_path):
    with open(out_path, "wb") as out:
        child = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
    children.append(child)
    return child


def start_stun_and_node(children, work, inet):
    """The lab's STUN hosts and the development control node on the internet namespace; the
    STUN hosts' addresses and the node's ports by name."""
    stun_dir = os.path.join(work, "stun")
    os.makedirs(stun_dir)
    addresses = ["%s:%d" % (INTERNET_IP, p) for p in (3490, 3491, 3492)] + [
        "%s:%d" % (SECOND_INTERNET_IP, p) for p in (3490, 3491)]
    stun = start(children, in_ns(inet, [sys.executable, SUPPORT + "/peers/stun_server_peer.py",
                                        stun_dir] + addresses),
                 os.path.join(work, "stun.out"))
    stun_hosts = wait_file(os.path.join(stun_dir, "ready"), stun).split()
    ports_file = os.path.join(work, "node.ports")
    node = start(children, in_ns(inet, [sys.executable, SUPPORT + "/control_node.py", "--host",
                                        INTERNET_IP, "--port-file", ports_file, "--zuri"]),
                 os.path.join(work, "node.out"))
    ports = dict(line.split("=", 1) for line in wait_file(ports_file, node).split())
    # The agents send their firewall check over TCP to one of their STUN hosts: the node's STUN
    # port answers it on every STUN address.
    rules = ("table ip stunfw {\n chain pre {\n  type nat hook prerouting priority -100;\n"
             "  ip daddr { %s, %s } tcp dport { 3490, 3491, 3492 } dnat to %s:%s\n }\n}\n"
             % (INTERNET_IP, SECOND_INTERNET_IP, INTERNET_IP, ports["stun"]))
    subprocess.run(in_ns(inet, ["nft", "-f", "-"]), input=rules, text=True, check=True,
                   capture_output=True)
    return stun_hosts, ports


class Agent:
    """One agent in a host namespace of the lab, its content host beside it."""

    def __init__(self, case, name, ns, ini):
        self.ns = ns
        self.home = os.path.join(case.work, name)
        self.data = os.path.join(self.home, "Zorvan")
        os.makedirs(self.data)
        domains = os.path.join(self.home, "domains.txt")
        with open(domains, "w", encoding="ascii") as out:
            out.write(INTERNET_IP + "\n")
        port_file = os.path.join(self.home, "content.port")
        host = start(case.children, in_ns(ns, [sys.executable, SUPPORT + "/content_host.py",
                                               "--port-file", port_file, "--domains-file",
                                               domains]), os.path.join(self.home, "content.out"))
        content_port = int(wait_file(port_file, host).split()[0])
        with open(os.path.join(self.data, "client.ini"), "w", encoding="ascii") as out:
            out.write("ContentHostBaseUrl=http://127.0.0.1:%d\nLogFilterString=*,INFO+\n"
                      "CNHostList=%s:%d\nSTUNHostList=%s\nenablemega=true\n%s"
                      % (content_port, INTERNET_IP, case.cn_port, ",".join(case.stun_hosts),
                         ini))
        with open(os.path.join(self.data, "accepteula.txt"), "w", encoding="ascii") as out:
            out.write(EULA)
        self.process = start(case.children,
                             in_ns(ns, ["/usr/bin/env", "XDG_DATA_HOME=" + self.home,
                                        case.options.agent, "--client"]),
                             os.path.join(self.home, "agent.out"))
        self.key = ""

        def ready():
            if self.process.poll() is not None:
                raise RuntimeError("agent %s ended (%s)" % (name, self.home))
            path = os.path.join(self.data, LOCAL_KEY_FILE)
            if os.path.exists(path):
                with open(path, encoding="ascii") as source:
                    self.key = source.read().strip()
            return bool(self.key) and self.call("function=ping") is not None
        wait_until(ready, "agent %s's local interface" % name, 120)

    def call(self, query):
        """The JSON reply of the local interface; None when there is none."""
        result = subprocess.run(in_ns(self.ns, ["curl", "-s", "--max-time", "20", "-H",
                                                LOCAL_KEY_HEADER + ": " + self.key,
                                                API + "?" + query]),
                                capture_output=True, text=True)
        try:
            return json.loads(result.stdout) if result.returncode == 0 else None
        except ValueError:
            return None

    def record(self, url):
        reply = self.call("function=getFileAttributes&cid=0&complete&url=" +
                          urllib.parse.quote(url, safe="")) or {}
        record = reply.get(url)
        return record if isinstance(record, dict) else {}

    def download(self, url):
        self.call("function=downloadFile&cid=0&url=" + urllib.parse.quote(url, safe=""))

    def logs(self):
        folder = os.path.join(self.data, "Logs")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as source:
                    text += source.read()
        return text


class Case:
    """The lab of one case and the programs in it; close() removes them all."""

    def __init__(self, options, tag, shared, loss):
        self.options = options
        self.tag = tag
        self.children = []
        self.work = tempfile.mkdtemp(prefix="udp_sources.", dir="/dev/shm")
        try:
            self._build(shared, loss)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            self.close()
            raise RuntimeError("lab: %s" % error) from error

    def _build(self, shared, loss):
        layout = {"nats": [{"kind": "fullcone"},
                           {"kind": "restricted", "rate": self.options.rate, "loss": loss}]}
        self.lab = netlab.up(self.tag, layout)
        inet = self.lab["internet"]
        self.a_ns = self.lab["nats"][0]["hosts"][0]["ns"]
        self.b_ns = self.lab["nats"][1]["hosts"][0]["ns"]
        self.b_router = self.lab["nats"][1]["router"]
        self.b_wan = self.lab["nats"][1]["wan"]
        self.a_public = self.lab["nats"][0]["public"]
        self.b_public = self.lab["nats"][1]["public"]
        # The STUN client's FORWARD checks need a second public address.
        netlab.ns_run(inet, "ip", "addr", "add", SECOND_INTERNET_IP + "/32", "dev", "lo")
        # A's peer TCP port is reachable from outside, as behind a router that forwards inbound
        # TCP to it, so that the node's firewall ping finds it and names it to B.
        nat_a = self.lab["nats"][0]
        netlab.ns_run(nat_a["router"], "nft", "add", "rule", "ip", "zlab", "pre", "iifname",
                      nat_a["wan"], "meta", "l4proto", "tcp", "dnat", "to",
                      nat_a["hosts"][0]["ip"])

        self.stun_hosts, ports = start_stun_and_node(self.children, self.work, inet)
        self.cn_port = int(ports["cn"])
        self.operator_port = int(ports["operator"])

        origin_port_file = os.path.join(self.work, "origin.port")
        self.origin_work = os.path.join(self.work, "origin")
        origin = start(self.children,
                       in_ns(inet, [sys.executable, SUPPORT + "/integrity_origin.py", "--root",
                                    shared, "--host", INTERNET_IP, "--port-file",
                                    origin_port_file, "--work", self.origin_work,
                                    "--refuse-ranges-from", self.b_public]),
                       os.path.join(self.work, "origin.out"))
        origin_port = int(wait_file(origin_port_file, origin).split()[0])
        self.url = "http://%s:%d/%s" % (INTERNET_IP, origin_port, os.listdir(shared)[0])

    def node_state(self):
        result = subprocess.run(in_ns(self.lab["internet"], [
            "curl", "-s", "--max-time", "20",
            "http://127.0.0.1:%d/state" % self.operator_port]), capture_output=True, text=True)
        try:
            return json.loads(result.stdout)
        except ValueError:
            return {}

    def origin_bytes_to_b(self):
        """The body bytes of the origin's 206 answers to B, its one-byte probes of the hash
        blocks left out."""
        total = 0
        path = os.path.join(self.origin_work, "access.log")
        line = re.compile(r"^%s .*\" (\d{3}) (\d+) " % re.escape(self.b_public))
        with open(path, encoding="utf-8", errors="replace") as log:
            for text in log:
                found = line.search(text)
                if found and found.group(1) == "206" and int(found.group(2)) > 1:
                    total += int(found.group(2))
        return total

    def close(self):
        stop_all(self.children)
        netlab.down(self.tag)
        if not self.options.keep:
            shutil.rmtree(self.work, ignore_errors=True)


def udp_buffer_drops(ns):
    """The datagrams the namespace's UDP sockets lost to a full receive and send buffer."""
    result = subprocess.run(in_ns(ns, ["cat", "/proc/net/snmp"]), capture_output=True,
                            text=True)
    rows = [line.split()[1:] for line in result.stdout.splitlines() if line.startswith("Udp:")]
    if len(rows) < 2 or "SndbufErrors" not in rows[0]:
        return -1, -1
    return (int(rows[1][rows[0].index("RcvbufErrors")]),
            int(rows[1][rows[0].index("SndbufErrors")]))


def peers_ready(state, a_guid):
    agents = state.get("agents", [])
    zuri = sum(1 for agent in agents if agent.get("zuriAddress"))
    reachable = any(agent.get("guid") == a_guid and agent.get("reachable") for agent in agents)
    holders = any(a_guid in holders for holders in state.get("holders", {}).values())
    return zuri == 2 and reachable and holders


def io_stat_frames(capture):
    """Frames per 10 ms interval of the capture, from tshark's io,stat table."""
    result = subprocess.run(["tshark", "-r", capture, "-q", "-z", "io,stat,0.01"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("tshark: " + result.stderr.strip())
    frames = []
    for line in result.stdout.splitlines():
        found = re.match(r"^\|\s*[0-9.]+\s*<>\s*(?:[0-9.]+|Dur)\s*\|\s*(\d+)\s*\|", line)
        if found:
            frames.append(int(found.group(1)))
    return frames


def blast_figures(frames, ppi, interval_ms):
    """The seeder's packets per second while it blasts, as ratios to ppi x 1000 / interval:
    (mean of the 10 ms intervals that carried blocks, their median, the share of the intervals
    from the first block to the last that carried any). A pause (the seeder stopped, then
    started again) is left out of the first two."""
    expected = ppi * 1000.0 / interval_ms * 0.01
    busy = [n for n in frames if n > 0]
    if not busy:
        return 0.0, 0.0, 0.0
    first = next(i for i, n in enumerate(frames) if n > 0)
    last = len(frames) - next(i for i, n in enumerate(reversed(frames)) if n > 0)
    return (statistics.mean(busy) / expected, statistics.median(busy) / expected,
            len(busy) / (last - first))


def run_case(options, kind, shared, source_sum, size):
    tag = "zu%dx" % os.getpid()
    loss = options.loss if kind == "vevedu-lossy" else 0
    vevedu = kind.startswith("vevedu")
    case = Case(options, tag, shared, loss)
    load_before = os.getloadavg()[0]
    try:
        a = Agent(case, "a", case.a_ns,
                  "enabledriftwing=true\n" + (VEVEDU_A if vevedu else ""))
        a.download(case.url)
        wait_until(lambda: a.record(case.url).get("status") == "COMPLETE", "A's download", 300)
        # Only A is at the node yet.
        a_guid = next((agent["guid"] for agent in case.node_state().get("agents", [])
                       if agent.get("guid")), "")
        b = Agent(case, "b", case.b_ns,
                  "enabledriftwing=%s\n" % ("false" if kind == "dwp" else "true") +
                  (VEVEDU_B if vevedu else ""))
        wait_until(lambda: peers_ready(case.node_state(), a_guid),
                   "both agents at the node, A reachable and holding the file", 180)

        capture = None
        if vevedu:
            capture_path = os.path.join(case.work, "link.pcapng")
            capture = start(case.children, in_ns(case.b_router, [
                "dumpcap", "-q", "-i", case.b_wan, "-s", "96", "-f",
                "udp and src host %s and greater 1000" % case.a_public, "-w", capture_path]),
                os.path.join(case.work, "dumpcap.out"))
            wait_until(lambda: os.path.exists(capture_path) and
                       os.path.getsize(capture_path) > 0, "dumpcap", 30)

        cpu_a, cpu_b = process_cpu(a.process.pid), process_cpu(b.process.pid)
        started = time.monotonic()
        b.download(case.url)
        first_byte = []

        def complete():
            record = b.record(case.url)
            if not first_byte and (int(record.get("peerrecv", 0) or 0) > 0 or
                                   int(record.get("bytesDownloaded", 0) or 0) > 0):
                first_byte.append(time.monotonic())
            return record.get("status") == "COMPLETE"
        wait_until(complete, "B's download", 600)
        finished = time.monotonic()
        cpu_a = process_cpu(a.process.pid) - cpu_a
        cpu_b = process_cpu(b.process.pid) - cpu_b
        record = b.record(case.url)
        if sha1(record.get("path", "")) != source_sum:
            raise RuntimeError("B's copy differs from the origin's: %r" % record)
        from_origin = case.origin_bytes_to_b()
        if from_origin:
            raise RuntimeError("B took %d bytes from the origin" % from_origin)
        drops = udp_buffer_drops(case.b_ns) + udp_buffer_drops(case.a_ns)
        whole = finished - started
        transfer = finished - (first_byte or [started])[0]
        result = {"whole": size / whole / 1e6, "rate": size / transfer / 1e6, "cpu_a": cpu_a,
                  "cpu_b": cpu_b, "load": (load_before + os.getloadavg()[0]) / 2}
        line = ("%-12s %6.2f MB/s from the first peer byte (%.2f s), %6.2f MB/s from "
                "downloadFile (%.2f s); CPU A %.2f s, B %.2f s; UDP buffers lost B %d in, "
                "%d out, A %d in, %d out; load %.1f"
                % ((kind, result["rate"], transfer, result["whole"], whole, cpu_a, cpu_b) +
                   drops + (result["load"],)))
        if capture:
            stop_all([capture])
            found = BLAST_LINE.search(a.logs())
            if not found:
                raise RuntimeError("no blast-rate line in A's log (%s)" % a.data)
            ppi, interval = int(found.group(1)), int(found.group(2))
            frames = io_stat_frames(capture_path)
            mean, median, busy = blast_figures(frames, ppi, interval)
            result.update(blast=mean, blast_median=median)
            line += ("; blast ppi=%d interval=%dms: %.0f packets/s while sending, %.3f of %d/s "
                     "(median 10 ms interval %.3f; sending in %.0f %% of the intervals)"
                     % (ppi, interval, mean * ppi * 1000 / interval, mean,
                        ppi * 1000 // interval, median, busy * 100))
        print(line, flush=True)
        return result
    finally:
        case.close()


def main():
    parser = agent_bench_arguments(__doc__.splitlines()[0], 100)
    parser.add_argument("--rate", default="200mbit", help="tbf rate of B's public link")
    parser.add_argument("--loss", type=int, default=10, help="per mille, the lossy Vevedu case")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--keep", action="store_true", help="keep each case's work folder")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the lab needs root")
    cases = [kind for kind in options.cases.split(",") if kind]
    if set(cases) - set(CASES):
        sys.exit("cases are %s" % ", ".join(CASES))
    atexit.register(netlab.down, "zu%dx" % os.getpid())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    size = options.size_mib << 20
    shared = tempfile.mkdtemp(prefix="udp_sources_file.", dir="/dev/shm")
    atexit.register(shutil.rmtree, shared, True)
    write_random(os.path.join(shared, "film.bin"), size)
    source_sum = sha1(os.path.join(shared, "film.bin"))
    # {kind: {run: figures}}: a ratio pairs the figures of one run.
    results = {kind: {} for kind in cases}
    for run in range(options.runs):
        print("run %d, load %.1f" % (run + 1, os.getloadavg()[0]), flush=True)
        for kind in cases:
            try:
                results[kind][run] = run_case(options, kind, shared, source_sum, size)
            except RuntimeError as error:
                print("%-12s failed: %s" % (kind, error), flush=True)

    def paired(ours, theirs, key_ours, key_theirs=None):
        mine, other = results.get(ours, {}), results.get(theirs, {})
        return [mine[r][key_ours] / other[r][key_theirs or key_ours] for r in mine
                if r in other and other[r][key_theirs or key_ours]]

    for name, key in (("MB/s (first byte)", "rate"), ("MB/s (downloadFile)", "whole"),
                      ("CPU s, receiver B", "cpu_b"), ("CPU s, sender A", "cpu_a")):
        values = paired("driftwing", "dwp", key)
        if values:
            ratios("Driftwing/DWP " + name, values)
    values = paired("vevedu-lossy", "vevedu", "rate")
    if values:
        ratios("Vevedu lossy/lossless goodput", values, "  (target >= 0.9)")
    for kind in ("vevedu", "vevedu-lossy"):
        blasts = [r["blast"] for r in results.get(kind, {}).values()]
        if blasts:
            ratios("blast measured/theory, " + kind, blasts, "  (target 0.95-1.05)")
    for kind in cases:
        for name, key in (("MB/s", "rate"), ("CPU s A", "cpu_a"), ("CPU s B", "cpu_b")):
            if results[kind]:
                ratios("%s %s" % (name, kind), [r[key] for r in results[kind].values()])
    loads = [r["load"] for kind in cases for r in results[kind].values()]
    if loads:
        ratios("load average (1 min) while measuring", loads)
    if any(len(results[kind]) < options.runs for kind in cases):
        sys.exit(1)


if __name__ == "__main__":
    main()
