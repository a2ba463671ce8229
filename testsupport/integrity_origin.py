#!/usr/bin/env python3
"""An origin of shareable files: nginx (in the foreground) serving a folder with the integrity
headers and the settings that let the agents share what they download from it.

    integrity_origin.py --root DIR [--host IP] [--port N] [--port-file F] [--block BYTES]
                        [--rate RATE] [--rate-for IP=RATE ...] [--work DIR]
                        [--refuse-ranges-from IP ...]

Every file found under DIR at start-up is hashed once, and its answers carry
    X-Zorvan-Integrity-Data-Version: SHA1 <sha1 of the file> <block>
    X-Zorvan-Integrity-Data-Sig:     a fixed placeholder (nothing checks it on loopback)
    X-Zorvan-Integrity-Data-Hash:    Base64 SHA-1 of the hash block a range starts, only for a
                                     "Range: bytes=<k * block>-..." request
    X-Skyloom-Settings:              peer
Files added later, and names nginx's configuration cannot quote, are served without them.
--rate (nginx's limit_rate, per connection: "1m", "512k") limits each answer; none by default.
--rate-for IP=RATE gives that client its own limit instead ("0": none).
--refuse-ranges-from IP answers that client's ranges with 503, all but the one-byte probes
("bytes=N-N") that fetch a hash block's header, so that it learns the file and its hashes here
and must take the bytes from a peer.
It listens on --host (127.0.0.1 by default). Port 0 (the default) takes a free port; once nginx
accepts, the port is printed and written to
--port-file. nginx's configuration, logs and pid file live in --work (a temporary folder, removed
at the end, when not given).
"""

import argparse
import base64
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIGNATURE = base64.b64encode(b"dev-origin").decode("ascii")
START_TIMEOUT_S = 30
UNQUOTABLE = set('"\\$;{}\'') | {chr(c) for c in range(32)} | {chr(127)}


def log(text):
    sys.stderr.write("integrity origin: %s\n" % text)
    sys.stderr.flush()


def hash_file(path, block):
    """The file's hex SHA-1 and the Base64 SHA-1 of each hash block."""
    whole = hashlib.sha1()
    blocks = []
    with open(path, "rb") as source:
        while True:
            data = source.read(block)
            if not data:
                break
            whole.update(data)
            blocks.append(base64.b64encode(hashlib.sha1(data).digest()).decode("ascii"))
    return whole.hexdigest(), blocks


def served_files(root):
    for folder, folders, names in os.walk(root):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                yield "/" + os.path.relpath(path, root).replace(os.sep, "/"), path


def configuration(options, port, work):
    versions = []
    hashes = []
    for uri, path in served_files(options.root):
        if UNQUOTABLE & set(uri):
            log("%s is served without integrity headers (its name cannot be quoted)" % uri)
            continue
        sha1, blocks = hash_file(path, options.block)
        versions.append('  "%s" "SHA1 %s %d";' % (uri, sha1, options.block))
        for k, digest in enumerate(blocks):
            hashes.append('  "%s:%d" "%s";' % (uri, k * options.block, digest))
    rates = "".join('  "%s" %s;\n' % (ip, limit) for ip, limit in options.rate_for)
    rate = "  limit_rate %s;\n" % options.rate if options.rate else ""
    if rates:
        rate = "  limit_rate $zorvan_rate;\n"
    # A range whose end is not its start; IPv4 dots quoted for the regular expression.
    refused = "".join('  "~^%s bytes=([0-9]+)-(?!\\1$)" 1;\n' % ip.replace(".", "\\.")
                      for ip in options.refuse_ranges_from)
    return (
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "error_log %(work)s/error.log;\npid %(work)s/nginx.pid;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        " access_log %(work)s/access.log;\n"
        " default_type application/octet-stream;\n"
        " client_body_temp_path %(work)s/body;\n proxy_temp_path %(work)s/proxy;\n"
        " fastcgi_temp_path %(work)s/fcgi;\n uwsgi_temp_path %(work)s/uwsgi;\n"
        " scgi_temp_path %(work)s/scgi;\n"
        " map_hash_max_size 262144;\n map_hash_bucket_size 256;\n"
        " map $uri $zorvan_version {\n  default \"\";\n%(versions)s\n }\n"
        # The first byte of the range, then the hash of the block that starts there: a range
        # that starts inside a block finds no key.
        " map $http_range $zorvan_range_start {\n  default \"\";\n"
        "  \"~^bytes=(?<first>[0-9]+)-\" $first;\n }\n"
        " map \"$uri:$zorvan_range_start\" $zorvan_hash {\n  default \"\";\n%(hashes)s\n }\n"
        " map $zorvan_version $zorvan_sig {\n  default \"%(sig)s\";\n  \"\" \"\";\n }\n"
        " map \"$remote_addr $http_range\" $zorvan_refused {\n  default 0;\n%(refused)s }\n"
        " map $remote_addr $zorvan_rate {\n  default %(default_rate)s;\n%(rates)s }\n"
        " server {\n"
        "  listen %(host)s:%(port)d;\n"
        "  root %(root)s;\n"
        "%(rate)s"
        "  if ($zorvan_refused) {\n   return 503;\n  }\n"
        "  location / {\n"
        "   add_header X-Zorvan-Integrity-Data-Version $zorvan_version always;\n"
        "   add_header X-Zorvan-Integrity-Data-Sig $zorvan_sig always;\n"
        "   add_header X-Zorvan-Integrity-Data-Hash $zorvan_hash always;\n"
        "   add_header X-Skyloom-Settings peer always;\n"
        "  }\n"
        " }\n"
        "}\n") % {"work": work, "versions": "\n".join(versions), "hashes": "\n".join(hashes),
                  "port": port, "host": options.host, "refused": refused,
                  "root": os.path.abspath(options.root), "rate": rate, "rates": rates,
                  "default_rate": options.rate or "0",
                  "sig": SIGNATURE}


def free_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def accepting(host, port):
    try:
        socket.create_connection((host, port), 1).close()
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the folder whose files are served")
    parser.add_argument("--host", default="127.0.0.1", help="the IPv4 address to listen on")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--refuse-ranges-from", action="append", default=[], metavar="IP",
                        help="answer this client's ranges but the one-byte probes with 503")
    parser.add_argument("--block", type=int, default=1048576, help="hash block size in bytes")
    parser.add_argument("--rate", help="nginx limit_rate per connection (1m, 512k)")
    parser.add_argument("--rate-for", action="append", default=[], metavar="IP=RATE",
                        help="this client's limit_rate per connection instead of --rate")
    parser.add_argument("--work", help="folder for nginx's configuration and logs")
    options = parser.parse_args()
    pairs = []
    for item in options.rate_for:
        ip, _, limit = item.partition("=")
        if not limit.rstrip("kKmMgG").isdigit():
            parser.error("--rate-for is IP=RATE, RATE a number, optionally with k, m or g")
        pairs.append((ip, limit))
    options.rate_for = pairs
    if options.block <= 0:
        parser.error("--block must be positive")
    if not os.path.isdir(options.root):
        parser.error("no folder %s" % options.root)
    if options.rate and not options.rate.rstrip("kKmMgG").isdigit():
        parser.error("--rate is a number, optionally with k, m or g")
    for ip in [options.host] + options.refuse_ranges_from + [ip for ip, _ in options.rate_for]:
        try:
            socket.inet_aton(ip)
        except OSError:
            parser.error("%s is not an IPv4 address" % ip)
        if ip.count(".") != 3:
            parser.error("%s is not a dotted IPv4 address" % ip)
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    if not nginx:
        log("nginx is not installed")
        return 1

    temporary = None
    work = options.work
    if not work:
        temporary = work = tempfile.mkdtemp(prefix="integrity-origin-")
    os.makedirs(work, exist_ok=True)
    work = os.path.abspath(work)
    port = options.port or free_port(options.host)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w", encoding="utf-8") as out:
        out.write(configuration(options, port, work))

    child = subprocess.Popen([nginx, "-p", work, "-c", conf])
    stop = lambda *_: child.terminate()  # noqa: E731
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        end = time.monotonic() + START_TIMEOUT_S
        while child.poll() is None and not accepting(options.host, port):
            if time.monotonic() > end:
                log("nginx did not listen on %s:%d" % (options.host, port))
                child.terminate()
                break
            time.sleep(0.05)
        if child.poll() is None:
            if options.port_file:
                with open(options.port_file + ".tmp", "w", encoding="utf-8") as out:
                    out.write("%d\n" % port)
                os.replace(options.port_file + ".tmp", options.port_file)
            log("serving %s on %s:%d" % (options.root, options.host, port))
        status = child.wait()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
    return 0 if status in (0, -signal.SIGTERM) else 1


if __name__ == "__main__":
    sys.exit(main())
