#!/usr/bin/env python3
"""A download through the agent beside curl and aria2c, and serving beside nginx.

A random file (1 GiB by default) is served by nginx on loopback. It is downloaded by
`curl -o`, by `aria2c -x7 -s7 -k1M` and by the agent (downloadFile, then getFileAttributes polled
until COMPLETE), each timed for wall time and CPU time; the agent's peak resident set is read
from /proc, the CPU of its busiest threads from /proc/<pid>/task. Then the COMPLETE file is
fetched with curl from the agent's serveFile and from nginx; a short or wrong body is reported
(with the record) rather than ending the run, and so is what the agent fetched from the origin
again while serving (nginx's access log). Every figure is printed as a ratio to the peer tool
measured in the same run.

    flock /work/wt/ports.lock python3 bench/agent_download_bench.py \
        [--agent build/release/agent/skyloom_agent] [--size-mib 1024]

It binds the local interface's fixed ports (9421-9423): run it alone. Targets: agent wall at most
1.5x curl, agent CPU at most 1.3x aria2c, agent peak RSS at most 64 MiB, serving at least 0.5x
nginx's rate.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from bench_common import nginx_program, proc_number, sha1, start_nginx, stop_all, wait_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOCAL_PORT = 9421
LOCAL_KEY_FILE = "tov_local.key"
LOCAL_KEY_HEADER = "X-Skyloom-Local-Key"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def timed(argv, check=True):
    """Wall and CPU seconds (user + system) of one child run to its end."""
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if check and child.returncode != 0:
        sys.exit("%s failed (exit %d)" % (argv[0], child.returncode))
    return wall, usage.ru_utime + usage.ru_stime


def process_cpu(pid):
    """CPU seconds (user + system) of a running process, all its threads."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_cpu(pid):
    """{thread name: CPU seconds} of a running process (threads of one name summed)."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid), encoding="utf-8") as comm:
                name = comm.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, tid), encoding="ascii") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        threads[name] = threads.get(name, 0) + (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return threads


def process_peak_rss_kib(pid):
    return proc_number(pid, "status", "VmHWM")


def api(function, url, key=None, extra="", port=LOCAL_PORT):
    query = "function=%s&cid=0&url=%s%s" % (function, urllib.parse.quote(url, safe=""), extra)
    request = urllib.request.Request("http://127.0.0.1:%d/api?%s" % (port, query))
    if key:
        request.add_header(LOCAL_KEY_HEADER, key)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read().decode("utf-8"))


def record_of(url, key, port=LOCAL_PORT):
    """The record's attributes; {} while there is none ("File not found.")."""
    record = api("getFileAttributes", url, key, "&complete", port).get(url)
    return record if isinstance(record, dict) else {}


def start_agent(agent_path, work, content_port, home_name="home", port=LOCAL_PORT, ini=""):
    """The agent in a data folder of its own (work/home_name/Zorvan), its local interface on
    port, ini added to its client.ini; (process, local key)."""
    home = os.path.join(work, home_name)
    data = os.path.join(home, "Zorvan")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "client.ini"), "w", encoding="ascii") as out:
        out.write("ContentHostBaseUrl=http://127.0.0.1:%d\nLogFilterString=*,WARN+\n"
                  % content_port)
        if port != LOCAL_PORT:
            out.write("LocalInterfacePort=%d\n" % port)
        out.write(ini)
    environment = dict(os.environ, XDG_DATA_HOME=home)
    agent = subprocess.Popen([agent_path, "--client"], env=environment,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    key_path = os.path.join(data, LOCAL_KEY_FILE)
    if not wait_port(port, 30):
        agent.kill()
        agent.wait()
        sys.exit("the agent's local interface did not open (another agent on %d?)" % port)
    for _ in range(200):
        if os.path.exists(key_path) and os.path.getsize(key_path) > 0:
            break
        time.sleep(0.05)
    try:
        with open(key_path, encoding="ascii") as source:
            return agent, source.read().strip()
    except OSError:
        agent.kill()
        agent.wait()
        sys.exit("the agent wrote no local key (%s)" % key_path)


def origin_bytes_sent(nginx_dir):
    """Body bytes nginx has sent so far (its access log is written when a response ends)."""
    total = 0
    try:
        with open(os.path.join(nginx_dir, "access.log"), encoding="ascii") as log:
            for line in log:
                total += int(line.split()[-1])
    except (OSError, ValueError, IndexError):
        pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(ROOT, "build/release/agent/skyloom_agent"))
    parser.add_argument("--size-mib", type=int, default=1024)
    options = parser.parse_args()
    if not nginx_program():
        sys.exit("nginx is not installed")
    for program in ("curl", "aria2c"):
        if not shutil.which(program):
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

        nginx_dir = os.path.join(work, "nginx")
        nginx, nginx_port = start_nginx(nginx_dir, www, access_log=True)
        children.append(nginx)
        url = "http://127.0.0.1:%d/big.bin" % nginx_port

        port_file = os.path.join(work, "content_host.port")
        children.append(subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "testsupport/content_host.py"),
             "--port-file", port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(200):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                break
            time.sleep(0.05)
        with open(port_file, encoding="ascii") as source:
            content_port = int(source.read())

        # The peer tools, each on the same file.
        peer_copy = os.path.join(work, "peer.bin")
        curl_wall, curl_cpu = timed(["curl", "-s", "-o", peer_copy, url])
        if sha1(peer_copy) != origin_sha1:
            sys.exit("curl's copy differs from the origin file")
        os.remove(peer_copy)
        aria_wall, aria_cpu = timed(["aria2c", "-q", "-x7", "-s7", "-k1M", "--allow-overwrite=true",
                                     "--file-allocation=none", "-d", work, "-o", "peer.bin", url])
        if sha1(peer_copy) != origin_sha1:
            sys.exit("aria2c's copy differs from the origin file")
        os.remove(peer_copy)

        agent, key = start_agent(options.agent, work, content_port)
        children.append(agent)
        threads_before = thread_cpu(agent.pid)
        cpu_before = process_cpu(agent.pid)
        start = time.monotonic()
        answer = api("downloadFile", url)
        if answer.get(url, "") is not None:
            sys.exit("downloadFile answered %r" % answer)
        record = {}
        while time.monotonic() - start < 600:
            record = record_of(url, key)
            if record.get("status") == "COMPLETE":
                break
            time.sleep(0.05)
        agent_wall = time.monotonic() - start
        agent_cpu = process_cpu(agent.pid) - cpu_before
        threads = thread_cpu(agent.pid)
        agent_rss = process_peak_rss_kib(agent.pid)
        if record.get("status") != "COMPLETE" or record.get("progress") != size:
            sys.exit("the agent did not complete the download: %r" % record)
        cached = record.get("path", "")
        if not cached or sha1(cached) != origin_sha1:
            sys.exit("the agent's copy %r differs from the origin file" % cached)

        mib = size / (1 << 20)
        print("file: %d MiB from nginx on loopback" % options.size_mib)
        print("curl -o        wall %7.2f s  cpu %6.2f s" % (curl_wall, curl_cpu))
        print("aria2c -x7     wall %7.2f s  cpu %6.2f s" % (aria_wall, aria_cpu))
        print("agent          wall %7.2f s  cpu %6.2f s  peak RSS %.1f MiB"
              % (agent_wall, agent_cpu, agent_rss / 1024))
        busy = sorted(((cpu - threads_before.get(name, 0), name) for name, cpu in threads.items()),
                      reverse=True)
        print("agent threads  " + ", ".join("%s %.2f s" % (name, cpu) for cpu, name in busy[:4]))
        print("ratio agent wall / curl wall     %5.2f (target <= 1.5)" % (agent_wall / curl_wall))
        print("ratio agent cpu / aria2c cpu     %5.2f (target <= 1.3)" % (agent_cpu / aria_cpu))
        print("agent peak RSS                   %5.1f MiB (target <= 64)" % (agent_rss / 1024))
        sys.stdout.flush()

        # Serving the COMPLETE file beside nginx serving the origin file.
        served = os.path.join(work, "served.bin")
        serve_url = "http://127.0.0.1:%d/api?function=serveFile&cid=0&url=%s" % (
            LOCAL_PORT, urllib.parse.quote(url, safe=""))
        origin_before = origin_bytes_sent(nginx_dir)
        serve_threads_before = thread_cpu(agent.pid)
        serve_wall, _ = timed(["curl", "-s", "--max-time", "300", "-o", served, serve_url],
                              check=False)
        serve_threads = thread_cpu(agent.pid)
        refetched = origin_bytes_sent(nginx_dir) - origin_before
        served_size = os.path.getsize(served) if os.path.exists(served) else 0
        served_whole = served_size == size and sha1(served) == origin_sha1
        if os.path.exists(served):
            os.remove(served)
        nginx_wall, _ = timed(["curl", "-s", "-o", served, url])
        print("serving        agent %7.1f MiB/s  nginx %7.1f MiB/s"
              % (served_size / (1 << 20) / serve_wall, mib / nginx_wall))
        busy = sorted(((cpu - serve_threads_before.get(name, 0), name)
                       for name, cpu in serve_threads.items()), reverse=True)
        print("agent threads  " + ", ".join("%s %.2f s" % (name, cpu) for cpu, name in busy[:2])
              + " while serving %.2f s" % serve_wall)
        # Serving a COMPLETE record may set it aside for restreaming: the agent then fetches
        # the file from the origin again while it serves it.
        if refetched:
            print("while serving, the agent fetched %.1f MiB from the origin again"
                  % (refetched / (1 << 20)))
        if served_whole:
            print("ratio serving / nginx rate       %5.2f (target >= 0.5)"
                  % (nginx_wall / serve_wall))
        else:
            print("serving the COMPLETE file failed: %d of %d bytes served in %.2f s, record %r"
                  % (served_size, size, serve_wall, record_of(url, key)))
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
