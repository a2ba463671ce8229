#!/usr/bin/env python3
"""The running agent's hot paths beside a peer tool on the same work, each printed as a ratio.

    caller       a local API call on a new connection (getFileAttributes with the local key)
                 beside an nginx GET of 1 KiB on a new connection (target: at most 3x)
    idle         60 s of an idle agent with an empty data folder beside an idle
                 `aria2c --enable-rpc`: CPU share of a core, and system calls per second with
                 `strace -c -f` (targets: at most 0.1% of a core, at most 2 wake-ups a second)
    serve        serveFile of COMPLETE files downloaded from an origin that sends integrity
                 headers (an nginx map), beside nginx serving the same files: a 1 GiB file
                 with curl (target: at least 0.9x) and a 64 KiB file under `wrk -t2 -c50`
                 (target: at least 0.5x)
    wrk          only the 64 KiB rows of serve, under `wrk -t2 -c50` without any keep-alive
                 header (HTTP/1.1 persists by default): the file from the origin that sends
                 integrity headers and the same file from the plain origin (simple download
                 mode), each with the origin's requests during the agent's run (target: at
                 least 0.5x nginx)
    connections  CPU seconds of the agent for 5,000 local connections, each one checked call
    concurrent   ten 100 MiB downloads at once through the agent (from an origin that sends
                 integrity headers) beside ten parallel curls of the same files: wall time
                 (target: at most 1.5x)
    records      resident memory of an idle agent holding 1,000 COMPLETE records (after the
                 downloads, and again after a restart that loads them) beside aria2c holding
                 1,000 finished downloads (target: at most 1.2x)
    firstbyte    the first byte of a streamed download of a new file (an origin that sends
                 integrity headers), timed from its downloadFile call to the first body byte
                 of its serveFile, beside curl's first byte from the origin (target: at most
                 5x); serveFile alone (no downloadFile before it) is printed beside it

    testsupport/own_netns.sh root python3 bench/agent_hot_paths_bench.py caller \
        --agent build/release-bench/agent/skyloom_agent

The agent binds the local interface's fixed ports (9421-9423): run it in a network namespace
of its own (as above; "user" in place of "root" without root) or alone. A namespace with only
loopback up reads as disconnected to the agent, which then pauses its downloads after a few
seconds: own_netns.sh adds a pair of linked adapters. Work files go to /dev/shm (tmpfs).
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_download_bench import LOCAL_KEY_FILE, api, record_of, start_agent  # noqa: E402
from bench_common import (free_port, nginx_program, proc_number, sha1, stop_all,  # noqa: E402
                          wait_port)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT_PORT = 9421
LOCAL_KEY_HEADER = "X-Skyloom-Local-Key"


def start_content_host(work):
    port_file = os.path.join(work, "content_host.port")
    child = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "testsupport/content_host.py"), "--port-file",
         port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
            break
        time.sleep(0.05)
    with open(port_file, encoding="ascii") as source:
        return child, int(source.read())


def integrity_map(name, path, block):
    """An nginx map from the Range a request starts at to the hash of that hash block."""
    lines = ["map $http_range $%s {" % name, ' default "";']
    with open(path, "rb") as source:
        offset = 0
        for chunk in iter(lambda: source.read(block), b""):
            digest = base64.b64encode(hashlib.sha1(chunk).digest()).decode("ascii")
            lines.append(' "~^bytes=%d-" "%s";' % (offset, digest))
            offset += len(chunk)
    lines.append("}")
    return "\n".join(lines) + "\n"


def start_origin(folder, root, files, access_log=False, http_extra=""):
    """nginx serving root; each of files ({name: hash block size}) under /i/ with the integrity
    headers, and every file plain under /; with access_log, folder/access.log holds the body
    bytes sent per request; http_extra goes into the http block. (process, port)."""
    port = free_port()
    for sub in ("body", "proxy", "fcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    maps, locations = "", ""
    for index, (name, block) in enumerate(sorted(files.items())):
        var = "zhash%d" % index
        maps += integrity_map(var, os.path.join(root, name), block)
        locations += (
            "  location = /i/%(n)s {\n   alias %(r)s/%(n)s;\n"
            '   add_header X-Zorvan-Integrity-Data-Version "SHA1 v1 %(b)d";\n'
            '   add_header X-Zorvan-Integrity-Data-Sig "c2lnbmVk";\n'
            "   add_header X-Zorvan-Integrity-Data-Hash $%(v)s;\n  }\n"
            % {"n": name, "r": root, "b": block, "v": var})
    conf_path = os.path.join(folder, "nginx.conf")
    with open(conf_path, "w", encoding="ascii") as conf:
        conf.write(
            "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 4096;\n"
            "error_log %(d)s/error.log;\npid %(d)s/nginx.pid;\n"
            "events { worker_connections 1024; }\nhttp {\n%(a)s%(x)s"
            " client_body_temp_path %(d)s/body;\n proxy_temp_path %(d)s/proxy;\n"
            " fastcgi_temp_path %(d)s/fcgi;\n uwsgi_temp_path %(d)s/uwsgi;\n"
            " scgi_temp_path %(d)s/scgi;\n sendfile on;\n%(m)s"
            " server {\n  listen 127.0.0.1:%(p)d;\n  root %(r)s;\n%(l)s }\n}\n"
            % {"d": folder, "p": port, "r": root, "m": maps, "l": locations, "x": http_extra,
               "a": (" log_format sent '$request_method $status $http_range $body_bytes_sent';\n"
                     " access_log %s/access.log sent;\n"
                     % folder) if access_log else " access_log off;\n"})
    process = subprocess.Popen([nginx_program(), "-p", folder, "-c", conf_path],
                               stderr=subprocess.DEVNULL)
    if not wait_port(port):
        process.kill()
        process.wait()
        raise SystemExit("nginx did not start (see %s/error.log)" % folder)
    return process, port


def exchange(port, target, headers=""):
    """One GET on a new connection; the whole answer (head and body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n\r\n"
                      % (target, port, headers)).encode("ascii"))
        answer = b""
        while True:
            head_end = answer.find(b"\r\n\r\n")
            if head_end >= 0:
                match = re.search(rb"(?i)\r\ncontent-length: *(\d+)", answer[:head_end])
                if match and len(answer) >= head_end + 4 + int(match.group(1)):
                    return answer
            data = conn.recv(65536)
            if not data:
                return answer
            answer += data


def thread_cpu_ns(pid):
    """CPU nanoseconds of every thread of a running process (schedstat)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid), encoding="ascii") as stat:
                total += int(stat.read().split()[0])
        except OSError:
            continue
    return total


def thread_cpu_by_name(pid):
    """CPU nanoseconds of a running process's threads, summed by thread name."""
    by_name = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid), encoding="utf-8") as comm, \
                    open("/proc/%d/task/%s/schedstat" % (pid, tid), encoding="ascii") as stat:
                name = comm.read().strip()
                by_name[name] = by_name.get(name, 0) + int(stat.read().split()[0])
        except OSError:
            continue
    return by_name


def download(url, key, seconds=600):
    answer = api("downloadFile", url)
    if answer.get(url, "") is not None:
        sys.exit("downloadFile answered %r" % answer)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        record = record_of(url, key)
        if record.get("status") == "COMPLETE":
            return record
        time.sleep(0.05)
    sys.exit("%s did not complete: %r" % (url, record_of(url, key)))


def write_random(path, size):
    with open(path, "wb") as out:
        left = size
        while left:
            step = min(left, 1 << 20)
            out.write(os.urandom(step))
            left -= step


def ratios(name, values, unit=""):
    values = sorted(values)
    print("%-34s min %.3f  median %.3f  max %.3f%s" % (name, values[0], values[len(values) // 2],
                                                       values[-1], unit))


class Setup:
    """The work folder, the content host, an origin and the agent."""

    def __init__(self, agent_path, files=None, access_log=False):
        self.work = tempfile.mkdtemp(prefix="hot_paths.", dir="/dev/shm")
        self.children = []
        self.www = os.path.join(self.work, "www")
        os.makedirs(self.www)
        self.files = files or {}
        self.access_log = os.path.join(self.work, "nginx", "access.log")
        try:
            for name, (size, _) in self.files.items():
                write_random(os.path.join(self.www, name), size)
            host, content_port = start_content_host(self.work)
            self.children.append(host)
            origin, self.origin_port = start_origin(
                os.path.join(self.work, "nginx"), self.www,
                {name: block for name, (_, block) in self.files.items()}, access_log=access_log)
            self.children.append(origin)
            self.agent, self.key = start_agent(agent_path, self.work, content_port)
            self.children.append(self.agent)
        except BaseException:
            # Nobody holds a half-made setup to close it: what it started goes now.
            self.close()
            raise

    def url(self, name, integrity=True):
        return "http://127.0.0.1:%d/%s%s" % (self.origin_port, "i/" if integrity else "", name)

    def origin_requests(self):
        """{method: requests} the origin has logged so far (with access_log)."""
        counts = {}
        if os.path.exists(self.access_log):
            with open(self.access_log, encoding="ascii", errors="replace") as log:
                for line in log:
                    method = line.split(" ", 1)[0]
                    counts[method] = counts.get(method, 0) + 1
        return counts

    def close(self):
        stop_all(self.children)
        shutil.rmtree(self.work, ignore_errors=True)


def bench_caller(options):
    setup = Setup(options.agent, {"small.bin": (1024, 65536)})
    try:
        url = setup.url("small.bin")
        download(url, setup.key)
        call = ("/api?function=getFileAttributes&cid=0&complete&url="
                + urllib.parse.quote(url, safe=""))
        key_header = "%s: %s\r\n" % (LOCAL_KEY_HEADER, setup.key)
        if b'"status":"COMPLETE"' not in exchange(AGENT_PORT, call, key_header).replace(b" ", b""):
            sys.exit("getFileAttributes did not answer the record")
        for _ in range(50):  # warm both up
            exchange(AGENT_PORT, call, key_header)
            exchange(setup.origin_port, "/small.bin")
        results = []
        for _ in range(options.runs):
            agent_start = time.monotonic()
            cpu_start = thread_cpu_ns(setup.agent.pid)
            for _ in range(options.calls):
                exchange(AGENT_PORT, call, key_header)
            agent_wall = time.monotonic() - agent_start
            agent_cpu = (thread_cpu_ns(setup.agent.pid) - cpu_start) / 1e9
            nginx_start = time.monotonic()
            for _ in range(options.calls):
                exchange(setup.origin_port, "/small.bin")
            nginx_wall = time.monotonic() - nginx_start
            print("%d calls: agent %.3f ms each (agent CPU %.3f ms), nginx %.3f ms each"
                  % (options.calls, agent_wall * 1e3 / options.calls,
                     agent_cpu * 1e3 / options.calls, nginx_wall * 1e3 / options.calls))
            results.append(agent_wall / nginx_wall)
        ratios("ratio agent call / nginx GET", results, "  (target <= 3)")
    finally:
        setup.close()


def start_strace(pid, out_path):
    """strace -c of every thread of the process until it is sent SIGINT."""
    tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out_path, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return tracer


def parse_strace(out_path):
    """{system call: calls} of an strace -c table."""
    counts = {}
    with open(out_path, encoding="ascii") as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return counts


def bench_idle(options):
    if not shutil.which("aria2c") or not shutil.which("strace"):
        sys.exit("aria2c and strace are needed")
    cpu_results, wake_results, aria_cpu, aria_wakes = [], [], [], []
    for run in range(options.runs):
        setup = Setup(options.agent)
        aria = None
        try:
            aria = subprocess.Popen(
                ["aria2c", "--enable-rpc", "--rpc-listen-port=%d" % free_port(), "-q",
                 "-d", setup.work, "--no-conf"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            time.sleep(options.settle)
            pids = {"agent": setup.agent.pid, "aria2c": aria.pid}
            before = {name: thread_cpu_ns(pid) for name, pid in pids.items()}
            time.sleep(options.seconds)
            share = {name: (thread_cpu_ns(pid) - before[name]) / 1e9 / options.seconds * 100
                     for name, pid in pids.items()}
            tracers = {name: start_strace(pid, os.path.join(setup.work, name + ".strace"))
                       for name, pid in pids.items()}
            time.sleep(options.seconds)
            counts = {}
            for name, tracer in tracers.items():
                tracer.send_signal(2)
                tracer.wait(30)
                counts[name] = parse_strace(os.path.join(setup.work, name + ".strace"))
            for name in ("agent", "aria2c"):
                total = sum(counts[name].values()) / options.seconds
                waits = sum(n for call, n in counts[name].items()
                            if call in ("poll", "ppoll", "select", "pselect6", "epoll_wait",
                                        "epoll_pwait", "nanosleep", "clock_nanosleep")) \
                    / options.seconds
                busiest = sorted(((n, call) for call, n in counts[name].items()), reverse=True)
                print("run %d %-7s CPU %.4f%% of a core, %.2f calls/s, %.2f waits/s (%s)"
                      % (run + 1, name, share[name], total, waits,
                         ", ".join("%s %.2f/s" % (call, n / options.seconds)
                                   for n, call in busiest[:6])))
                if name == "agent":
                    cpu_results.append(share[name])
                    wake_results.append(waits)
                else:
                    aria_cpu.append(share[name])
                    aria_wakes.append(waits)
        finally:
            if aria:
                stop_all([aria])
            setup.close()
    ratios("agent idle CPU % of a core", cpu_results, "  (target <= 0.1)")
    ratios("aria2c idle CPU % of a core", aria_cpu)
    ratios("agent wake-ups / s", wake_results, "  (target <= 2)")
    ratios("aria2c wake-ups / s", aria_wakes)


def took_simple_mode(setup, url):
    logs = os.path.join(setup.work, "home", "Zorvan", "Logs")
    text = ""
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        path = os.path.join(logs, name)
        if os.path.isfile(path):
            with open(path, errors="replace") as log:
                text += log.read()
    return ("Switching to simple download mode for '%s'" % url) in text or \
        ("File '%s' switching to simple download mode" % url) in text


def bench_serve(options):
    big = options.size_mib << 20
    setup = Setup(options.agent, {"big.bin": (big, 1 << 20), "small.bin": (65536, 65536)})
    try:
        for name in ("big.bin", "small.bin"):
            url = setup.url(name)
            download(url, setup.key)
            # The API answer does not say how a file came; the agent's log does.
            if took_simple_mode(setup, url):
                print("note: %s did not take the integrity road (simple download mode)" % name)
        serve = {name: "http://127.0.0.1:%d/api?function=serveFile&cid=0&url=%s"
                 % (AGENT_PORT, urllib.parse.quote(setup.url(name), safe=""))
                 for name in ("big.bin", "small.bin")}
        plain = {name: setup.url(name, integrity=False) for name in ("big.bin", "small.bin")}
        check = os.path.join(setup.work, "check.bin")
        subprocess.run(["curl", "-s", "-o", check, serve["big.bin"]], check=True)
        # Hashed a MiB at a time: the big file stays out of memory.
        if sha1(check) != sha1(os.path.join(setup.www, "big.bin")):
            sys.exit("serveFile of big.bin did not give the file")
        os.remove(check)
        big_results, wrk_results = [], []
        for _ in range(options.runs):
            walls = {}
            for who, url in (("agent", serve["big.bin"]), ("nginx", plain["big.bin"])):
                start = time.monotonic()
                cpu_start = thread_cpu_ns(setup.agent.pid)
                subprocess.run(["curl", "-s", "-o", "/dev/null", url], check=True)
                walls[who] = time.monotonic() - start
                if who == "agent":
                    agent_cpu = (thread_cpu_ns(setup.agent.pid) - cpu_start) / 1e9
            print("%d MiB: agent %.0f MiB/s (agent CPU %.2f s), nginx %.0f MiB/s"
                  % (options.size_mib, big / walls["agent"] / (1 << 20), agent_cpu,
                     big / walls["nginx"] / (1 << 20)))
            big_results.append(walls["nginx"] / walls["agent"])
            wrk_results.append(wrk_row(setup, options, serve["small.bin"], plain["small.bin"],
                                       "64 KiB"))
        ratios("ratio serving %d MiB / nginx" % options.size_mib, big_results,
               "  (target >= 0.9)")
        ratios("ratio wrk 64 KiB / nginx", wrk_results, "  (target >= 0.5)")
    finally:
        setup.close()


def run_wrk(options, url):
    """wrk -t2 -c50 on url as a plain HTTP/1.1 client (no Connection header): (requests a
    second, socket errors by kind as text, non-2xx answers)."""
    out = subprocess.run(["wrk", "-t2", "-c50", "-d%ds" % options.wrk_seconds, url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    # A timeout is a request unanswered within wrk's 2 s, not a failed call: named apart.
    socket_errors = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    kinds = ("connect", "read", "write", "timeout")
    counts = [int(n) for n in socket_errors.groups()] if socket_errors else [0] * 4
    errors = ", ".join("%s %d" % (kind, n) for kind, n in zip(kinds, counts) if n) or "none"
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, errors, int(bad.group(1)) if bad else 0


def wrk_row(setup, options, agent_url, nginx_url, label):
    """One wrk run on the agent, then one on nginx; prints the row, returns agent / nginx."""
    cpu_start = thread_cpu_ns(setup.agent.pid)
    origin_start = setup.origin_requests()
    agent_rate, agent_errors, agent_bad = run_wrk(options, agent_url)
    agent_cpu = (thread_cpu_ns(setup.agent.pid) - cpu_start) / 1e9
    origin_requests = ", ".join(
        "%d origin %s" % (n - origin_start.get(method, 0), method)
        for method, n in sorted(setup.origin_requests().items())
        if n > origin_start.get(method, 0)) or "no origin request"
    nginx_rate, nginx_errors, nginx_bad = run_wrk(options, nginx_url)
    print("%s wrk -c50: agent %.0f req/s (CPU %.0f us a request, socket errors: %s; %d non-2xx"
          "%s), nginx %.0f req/s (socket errors: %s; %d non-2xx)"
          % (label, agent_rate, agent_cpu * 1e6 / max(1.0, agent_rate * options.wrk_seconds),
             agent_errors, agent_bad,
             ", " + origin_requests if os.path.exists(setup.access_log) else "",
             nginx_rate, nginx_errors, nginx_bad))
    return agent_rate / nginx_rate


def bench_wrk(options):
    setup = Setup(options.agent, {"small.bin": (65536, 65536)}, access_log=True)
    try:
        roads = {"integrity": setup.url("small.bin"),
                 "plain": setup.url("small.bin", integrity=False)}
        for road, url in roads.items():
            download(url, setup.key)
        if took_simple_mode(setup, roads["integrity"]):
            print("note: the integrity road's file went in simple download mode")
        serve = {road: "http://127.0.0.1:%d/api?function=serveFile&cid=0&url=%s"
                 % (AGENT_PORT, urllib.parse.quote(url, safe="")) for road, url in roads.items()}
        expected = sha1(os.path.join(setup.www, "small.bin"))
        check = os.path.join(setup.work, "check.bin")
        for road, url in serve.items():
            subprocess.run(["curl", "-s", "-o", check, url], check=True)
            if sha1(check) != expected:
                sys.exit("serveFile of the %s road's file did not give the file" % road)
        results = {road: [] for road in serve}
        for _ in range(options.runs):
            for road, url in serve.items():
                results[road].append(wrk_row(setup, options, url, roads["plain"],
                                             "64 KiB %s" % road))
        for road, values in results.items():
            ratios("ratio wrk 64 KiB %s / nginx" % road, values, "  (target >= 0.5)")
    finally:
        setup.close()


def bench_connections(options):
    setup = Setup(options.agent, {"small.bin": (1024, 65536)})
    try:
        url = setup.url("small.bin")
        download(url, setup.key)
        call = ("/api?function=getFileAttributes&cid=0&complete&url="
                + urllib.parse.quote(url, safe=""))
        key_header = "%s: %s\r\n" % (LOCAL_KEY_HEADER, setup.key)
        results = []
        for _ in range(options.runs):
            start = thread_cpu_ns(setup.agent.pid)
            wall = time.monotonic()
            for _ in range(5000):
                exchange(AGENT_PORT, call, key_header)
            seconds = (thread_cpu_ns(setup.agent.pid) - start) / 1e9
            print("5,000 local connections: agent CPU %.2f s, wall %.2f s"
                  % (seconds, time.monotonic() - wall))
            results.append(seconds)
        ratios("agent CPU s for 5,000 connections", results)
    finally:
        setup.close()


def rss_kib(pid):
    return proc_number(pid, "status", "VmRSS")


def aria_call(port, method, *params):
    body = json.dumps({"jsonrpc": "2.0", "id": "b", "method": method,
                       "params": list(params)}).encode("ascii")
    request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, body,
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read().decode("utf-8"))["result"]


def restart_agent(setup, agent_path):
    """The agent stopped and started again on the same data folder (it loads the records)."""
    stop_all([setup.agent])
    setup.children.remove(setup.agent)
    home = os.path.join(setup.work, "home")
    setup.agent = subprocess.Popen([agent_path, "--client"],
                                   env=dict(os.environ, XDG_DATA_HOME=home),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    setup.children.append(setup.agent)
    if not wait_port(AGENT_PORT, 30):
        sys.exit("the restarted agent's local interface did not open")
    with open(os.path.join(home, "Zorvan", LOCAL_KEY_FILE), encoding="ascii") as source:
        setup.key = source.read().strip()


def bench_concurrent(options):
    count, size = options.downloads, options.size_mib << 20
    files = {"c%02d.bin" % i: (size, 1 << 20) for i in range(count)}
    results, cpu = [], []
    for run in range(options.runs):
        setup = Setup(options.agent, files)
        try:
            out = os.path.join(setup.work, "curl")
            os.makedirs(out)
            start = time.monotonic()
            curls = [subprocess.Popen(["curl", "-s", "-o", os.path.join(out, name),
                                       setup.url(name, integrity=False)]) for name in files]
            if any(c.wait() != 0 for c in curls):
                sys.exit("curl failed")
            curl_wall = time.monotonic() - start
            shutil.rmtree(out)
            urls = [setup.url(name) for name in files]
            cpu_before = thread_cpu_ns(setup.agent.pid)
            threads_before = thread_cpu_by_name(setup.agent.pid)
            start = time.monotonic()
            for url in urls:
                answer = api("downloadFile", url)
                if answer.get(url, "") is not None:
                    sys.exit("downloadFile answered %r" % answer)
            pending = set(urls)
            deadline = start + 900
            while pending and time.monotonic() < deadline:
                pending = {u for u in pending
                           if record_of(u, setup.key).get("status") != "COMPLETE"}
                time.sleep(0.05)
            if pending:
                sys.exit("%d downloads did not complete" % len(pending))
            agent_wall = time.monotonic() - start
            agent_cpu = (thread_cpu_ns(setup.agent.pid) - cpu_before) / 1e9
            threads = thread_cpu_by_name(setup.agent.pid)
            busiest = sorted(((threads[n] - threads_before.get(n, 0)) / 1e9, n) for n in threads)
            print("run %d: %d x %d MiB: agent %.2f s (CPU %.2f s: %s), %d curls %.2f s"
                  % (run + 1, count, options.size_mib, agent_wall, agent_cpu,
                     ", ".join("%s %.2f" % (n, t) for t, n in reversed(busiest[-3:])), count,
                     curl_wall))
            results.append(agent_wall / curl_wall)
            cpu.append(agent_cpu)
        finally:
            setup.close()
    ratios("wall of the agent / parallel curls", results, "  (target <= 1.5)")
    ratios("agent CPU s", cpu)


def bench_records(options):
    if not shutil.which("aria2c"):
        sys.exit("aria2c is needed")
    count = options.records
    live, loaded = [], []
    for run in range(options.runs):
        setup = Setup(options.agent)
        aria = None
        try:
            names = ["r%04d.bin" % i for i in range(count)]
            for name in names:
                with open(os.path.join(setup.www, name), "wb") as out:
                    out.write(os.urandom(1024))
            urls = [setup.url(name, integrity=False) for name in names]
            for url in urls:
                api("downloadFile", url)
            for url in urls:
                download_wait = time.monotonic() + 120
                while record_of(url, setup.key).get("status") != "COMPLETE":
                    if time.monotonic() > download_wait:
                        sys.exit("%s did not complete: %r" % (url, record_of(url, setup.key)))
                    time.sleep(0.02)
            time.sleep(options.settle)
            agent_live = rss_kib(setup.agent.pid)
            restart_agent(setup, options.agent)
            if record_of(urls[-1], setup.key).get("status") != "COMPLETE":
                sys.exit("the restarted agent lost its records")
            time.sleep(options.settle)
            agent_loaded = rss_kib(setup.agent.pid)

            rpc = free_port()
            aria_dir = os.path.join(setup.work, "aria")
            os.makedirs(aria_dir)
            aria = subprocess.Popen(
                ["aria2c", "--enable-rpc", "--rpc-listen-port=%d" % rpc, "-q", "-d", aria_dir,
                 "--no-conf", "--max-download-result=%d" % (count + 10),
                 "--max-concurrent-downloads=16"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            if not wait_port(rpc, 30):
                sys.exit("aria2c did not start")
            for url in urls:
                aria_call(rpc, "aria2.addUri", [url])
            aria_wait = time.monotonic() + 600
            while int(aria_call(rpc, "aria2.getGlobalStat")["numStopped"]) < count:
                if time.monotonic() > aria_wait:
                    sys.exit("aria2c did not finish")
                time.sleep(0.1)
            time.sleep(options.settle)
            aria_rss = rss_kib(aria.pid)
            print("run %d: agent %.1f MiB after the downloads, %.1f MiB after a restart; "
                  "aria2c %.1f MiB" % (run + 1, agent_live / 1024, agent_loaded / 1024,
                                       aria_rss / 1024))
            live.append(agent_live / aria_rss)
            loaded.append(agent_loaded / aria_rss)
        finally:
            if aria:
                stop_all([aria])
            setup.close()
    ratios("RSS after downloads / aria2c", live, "  (target <= 1.2)")
    ratios("RSS after restart / aria2c", loaded, "  (target <= 1.2)")


def first_body_byte(port, target, started):
    """Seconds from started (time.monotonic) to the first body byte of a GET on a new
    connection; the connection is closed then."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                      % (target, port)).encode("ascii"))
        answer = b""
        while True:
            data = conn.recv(65536)
            if not data:
                sys.exit("no body from %s: %r" % (target, answer[:200]))
            answer += data
            head_end = answer.find(b"\r\n\r\n")
            if head_end >= 0 and len(answer) > head_end + 4:
                if b" 200 " not in answer[:head_end]:
                    sys.exit("%s answered %r" % (target, answer[:200]))
                return time.monotonic() - started


def curl_first_byte(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}", url],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def bench_firstbyte(options):
    size = 32 << 20
    count = 2 * options.runs + 1
    files = {"fb%02d.bin" % i: (size, 1 << 20) for i in range(count)}
    setup = Setup(options.agent, files)
    try:
        names = sorted(files)
        serve = "/api?function=serveFile&cid=0&url=%s"

        def wait_complete(url):
            end = time.monotonic() + 120
            while record_of(url, setup.key).get("status") != "COMPLETE":
                if time.monotonic() > end:
                    sys.exit("%s did not complete" % url)
                time.sleep(0.05)
            # The finished download's last work (its close, the saves) is not measured.
            time.sleep(options.quiet)

        # Warm both up (the agent's first download, curl's program and nginx's file).
        first_body_byte(AGENT_PORT, serve % urllib.parse.quote(setup.url(names[0]), safe=""),
                        time.monotonic())
        wait_complete(setup.url(names[0]))
        for _ in range(5):
            curl_first_byte(setup.url(names[0], integrity=False))
        streamed, alone = [], []
        for run in range(options.runs):
            curl = sorted(curl_first_byte(setup.url(names[0], integrity=False))
                          for _ in range(5))[2]
            url = setup.url(names[1 + 2 * run])
            quoted = urllib.parse.quote(url, safe="")
            started = time.monotonic()
            exchange(AGENT_PORT, "/api?function=downloadFile&cid=0&url=" + quoted)
            agent = first_body_byte(AGENT_PORT, serve % quoted, started)
            wait_complete(url)
            url = setup.url(names[2 + 2 * run])
            quoted = urllib.parse.quote(url, safe="")
            only = first_body_byte(AGENT_PORT, serve % quoted, time.monotonic())
            wait_complete(url)
            print("run %d: downloadFile to the first served byte %.2f ms, serveFile alone "
                  "%.2f ms, curl's first byte at the origin %.2f ms"
                  % (run + 1, agent * 1e3, only * 1e3, curl * 1e3))
            streamed.append(agent / curl)
            alone.append(only / curl)
        ratios("first byte downloadFile / curl", streamed, "  (target <= 5)")
        ratios("first byte serveFile alone / curl", alone)
    finally:
        setup.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("caller", "idle", "serve", "wrk", "connections",
                                         "concurrent", "records", "firstbyte"))
    parser.add_argument("--agent",
                        default=os.path.join(ROOT, "build/release-bench/agent/skyloom_agent"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--seconds", type=int, default=60)
    # Idle means past the agent's ten-second resource check, which gives freed pages back: read
    # at five seconds, the memory of the downloads just ended was still held.
    parser.add_argument("--settle", type=float, default=15)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--wrk-seconds", type=int, default=10)
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--downloads", type=int, default=10)
    parser.add_argument("--quiet", type=float, default=1.0)
    options = parser.parse_args()
    if not nginx_program():
        sys.exit("nginx is not installed")
    if not os.access(options.agent, os.X_OK):
        sys.exit("no agent at %s" % options.agent)
    {"caller": bench_caller, "idle": bench_idle, "serve": bench_serve, "wrk": bench_wrk,
     "connections": bench_connections, "concurrent": bench_concurrent,
     "records": bench_records, "firstbyte": bench_firstbyte}[options.what](options)


if __name__ == "__main__":
    main()
