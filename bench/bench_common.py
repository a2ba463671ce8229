"""Helpers of the benchmark scripts: free ports, sha1 of a file, nginx serving a folder."""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import time


def agent_bench_arguments(description, size_mib):
    """The options every agent benchmark takes: the agent program, the file size, the runs."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--size-mib", type=int, default=size_mib)
    parser.add_argument("--runs", type=int, default=3)
    return parser


def proc_number(pid, name, key):
    """The number after "key:" in /proc/<pid>/<name> (status in KiB, io in bytes); 0 if absent."""
    with open("/proc/%d/%s" % (pid, name), encoding="ascii") as proc:
        for line in proc:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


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


def nginx_program():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                     else None)


def start_nginx(folder, root, access_log=False):
    """nginx in the foreground serving root on a free loopback port, its configuration, logs and
    temporary folders in folder (with access_log, folder/access.log: the bytes sent per
    request); (process, port). Exits when it does not start."""
    port = free_port()
    for sub in ("body", "proxy", "fcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    conf_path = os.path.join(folder, "nginx.conf")
    with open(conf_path, "w", encoding="ascii") as conf:
        conf.write(
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "error_log %(d)s/error.log;\npid %(d)s/nginx.pid;\n"
            "events { worker_connections 256; }\nhttp {\n%(a)s"
            " client_body_temp_path %(d)s/body;\n proxy_temp_path %(d)s/proxy;\n"
            " fastcgi_temp_path %(d)s/fcgi;\n uwsgi_temp_path %(d)s/uwsgi;\n"
            " scgi_temp_path %(d)s/scgi;\n sendfile on;\n"
            " server {\n  listen 127.0.0.1:%(p)d;\n  root %(r)s;\n }\n}\n"
            % {"d": folder, "p": port, "r": root,
               "a": (" log_format sent '$request $status $body_bytes_sent';\n"
                     " access_log %s/access.log sent;\n" % folder) if access_log
               else " access_log off;\n"})
    process = subprocess.Popen([nginx_program(), "-p", folder, "-c", conf_path],
                               stderr=subprocess.DEVNULL)
    if not wait_port(port):
        process.kill()
        process.wait()
        raise SystemExit("nginx did not start (see %s/error.log)" % folder)
    return process, port


def stop_all(children):
    """SIGTERM to each child still running (the last started first), SIGKILL after 20 s."""
    for child in reversed(children):
        if child.poll() is None and child.pid > 0:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(20)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
