#!/usr/bin/env python3
"""A download through the agent beside curl and aria2c, and serving beside nginx.

A random file (1 GiB by default) is served by nginx on loopback. It is downloaded by
`curl -o`, by `aria2c -x7 -s7 -k1M` and by the agent (downloadFile, then getFileAttributes polled
until COMPLETE), each timed for wall time and CPU time; the agent's peak resident set is read
from /proc. Then the COMPLETE file is fetched with curl from the agent's serveFile and from nginx.
Every figure is printed as a ratio to the peer tool measured in the same run.

    flock /work/wt/ports.lock python3 bench/agent_download_bench.py \
        [--agent build/release/agent/skyloom_agent] [--size-mib 1024]

It binds the local interface's fixed ports (9421-9423): run it alone. Targets: agent wall at most
1.5x curl, agent CPU at most 1.3x aria2c, agent peak RSS at most 64 MiB, serving at least 0.5x
nginx's rate.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API = "http://127.0.0.1:9421/api"
LOCAL_KEY_FILE = "tov_local.key"
LOCAL_KEY_HEADER = "X-Skyloom-Local-Key"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_port(port, seconds=20.0):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def sha1(path):
    digest = hashlib.sha1()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def timed(argv):
    """Wall and CPU seconds (user + system) of one child run to its end."""
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed (%d)" % (argv[0], status))
    return wall, usage.ru_utime + usage.ru_stime


def process_cpu(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def process_peak_rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def api(function, url, key=None, extra=""):
    query = "function=%s&cid=0&url=%s%s" % (function, urllib.parse.quote(url, safe=""), extra)
    request = urllib.request.Request(API + "?" + query)
    if key:
        request.add_header(LOCAL_KEY_HEADER, key)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read().decode("utf-8"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(ROOT, "build/release/agent/skyloom_agent"))
    parser.add_argument("--size-mib", type=int, default=1024)
    options = parser.parse_args()
    for program in ("nginx", "curl", "aria2c"):
        if not shutil.which(program) and not os.path.exists("/usr/sbin/" + program):
            sys.exit("%s is not installed" % program)
    if not os.access(options.agent, os.X_OK):
        sys.exit("no agent at %s (build it: ./dev run builds build/release)" % options.agent)

    work = tempfile.mkdtemp(prefix="agent_bench.")
    children = []
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        origin_file = os.path.join(www, "big.bin")
        with open(origin_file, "wb") as out:
            for _ in range(options.size_mib):
                out.write(os.urandom(1 << 20))
        origin_sha1 = sha1(origin_file)
        size = options.size_mib << 20

        nginx_port = free_port()
        nginx_dir = os.path.join(work, "nginx")
        os.makedirs(nginx_dir)
        with open(os.path.join(nginx_dir, "nginx.conf"), "w", encoding="ascii") as conf:
            conf.write(
                "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                "error_log %(d)s/error.log;\npid %(d)s/nginx.pid;\n"
                "events { worker_connections 256; }\nhttp {\n access_log off;\n"
                " client_body_temp_path %(d)s/body;\n proxy_temp_path %(d)s/proxy;\n"
                " fastcgi_temp_path %(d)s/fcgi;\n uwsgi_temp_path %(d)s/uwsgi;\n"
                " scgi_temp_path %(d)s/scgi;\n sendfile on;\n"
                " server {\n  listen 127.0.0.1:%(p)d;\n  root %(w)s;\n }\n}\n"
                % {"d": nginx_dir, "p": nginx_port, "w": www})
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        children.append(subprocess.Popen([nginx, "-p", nginx_dir, "-c",
                                          os.path.join(nginx_dir, "nginx.conf")]))
        if not wait_port(nginx_port):
            sys.exit("nginx did not start")
        url = "http://127.0.0.1:%d/big.bin" % nginx_port

        port_file = os.path.join(work, "content_host.port")
        children.append(subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "testsupport/content_host.py"),
             "--port-file", port_file], stdout=subprocess.DEVNULL))
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file, encoding="ascii") as source:
            content_port = int(source.read())

        # The peer tools, each on the same file.
        curl_wall, curl_cpu = timed(["curl", "-s", "-o", os.path.join(work, "curl.bin"), url])
        aria_wall, aria_cpu = timed(["aria2c", "-q", "-x7", "-s7", "-k1M", "--allow-overwrite=true",
                                     "--file-allocation=none", "-d", work, "-o", "aria.bin", url])
        os.remove(os.path.join(work, "curl.bin"))
        os.remove(os.path.join(work, "aria.bin"))

        # The agent in a data folder of its own.
        home = os.path.join(work, "home")
        data = os.path.join(home, "Zorvan")
        os.makedirs(data)
        with open(os.path.join(data, "client.ini"), "w", encoding="ascii") as ini:
            ini.write("ContentHostBaseUrl=http://127.0.0.1:%d\nLogFilterString=*,WARN+\n"
                      % content_port)
        environment = dict(os.environ, XDG_DATA_HOME=home)
        agent = subprocess.Popen([options.agent, "--client"], env=environment,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(agent)
        key_path = os.path.join(data, LOCAL_KEY_FILE)
        if not wait_port(9421, 30):
            sys.exit("the agent's local interface did not open")
        for _ in range(200):
            if os.path.exists(key_path):
                break
            time.sleep(0.05)
        with open(key_path, encoding="ascii") as source:
            key = source.read().strip()

        cpu_before = process_cpu(agent.pid)
        start = time.monotonic()
        answer = api("downloadFile", url)
        if answer.get(url, "") is not None:
            sys.exit("downloadFile answered %r" % answer)
        record = {}
        while time.monotonic() - start < 600:
            record = api("getFileAttributes", url, key, "&complete").get(url, {})
            if isinstance(record, dict) and record.get("status") == "COMPLETE":
                break
            time.sleep(0.05)
        agent_wall = time.monotonic() - start
        agent_cpu = process_cpu(agent.pid) - cpu_before
        agent_rss = process_peak_rss_kib(agent.pid)
        if record.get("status") != "COMPLETE" or record.get("progress") != size:
            sys.exit("the agent did not complete the download: %r" % record)
        cached = record.get("path", "")
        if cached and sha1(cached) != origin_sha1:
            sys.exit("the agent's copy differs from the origin file")

        served = os.path.join(work, "served.bin")
        serve_url = API + "?function=serveFile&cid=0&url=" + urllib.parse.quote(url, safe="")
        serve_wall, _ = timed(["curl", "-s", "-o", served, serve_url])
        if sha1(served) != origin_sha1:
            sys.exit("the served body differs from the origin file")
        os.remove(served)
        nginx_wall, _ = timed(["curl", "-s", "-o", served, url])

        mib = size / (1 << 20)
        print("file: %d MiB from nginx on loopback" % options.size_mib)
        print("curl -o        wall %7.2f s  cpu %6.2f s" % (curl_wall, curl_cpu))
        print("aria2c -x7     wall %7.2f s  cpu %6.2f s" % (aria_wall, aria_cpu))
        print("agent          wall %7.2f s  cpu %6.2f s  peak RSS %.1f MiB"
              % (agent_wall, agent_cpu, agent_rss / 1024))
        print("serving        agent %7.1f MiB/s  nginx %7.1f MiB/s"
              % (mib / serve_wall, mib / nginx_wall))
        print("ratio agent wall / curl wall     %5.2f (target <= 1.5)" % (agent_wall / curl_wall))
        print("ratio agent cpu / aria2c cpu     %5.2f (target <= 1.3)" % (agent_cpu / aria_cpu))
        print("agent peak RSS                   %5.1f MiB (target <= 64)" % (agent_rss / 1024))
        print("ratio serving / nginx rate       %5.2f (target >= 0.5)" % (nginx_wall / serve_wall))
    finally:
        for child in reversed(children):
            if child.poll() is None and child.pid > 0:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(20)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
