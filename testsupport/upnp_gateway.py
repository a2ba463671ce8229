#!/usr/bin/env python3
"""Internet gateways for the UPnP tests: a gateway namespace running miniupnpd, or an HTTP host
of device descriptions and port-mapping answers.

    upnp_gateway.py lab up TAG FOLDER   builds the lab, starts miniupnpd, prints JSON
    upnp_gateway.py lab down TAG        stops miniupnpd and removes the lab's namespaces
    upnp_gateway.py serve --host H --folder F --port-file P [--status METHOD=CODE ...]

Lab: namespace TAGh (the agent's LAN host, 10.57.0.2/24, default route via the gateway) and TAGg
(the gateway: LAN 10.57.0.1/24, WAN 11.57.0.2/24 towards TAGw, 11.57.0.1, the outside). The WAN
address is outside the reserved blocks, since miniupnpd refuses to map ports behind a private or
documentation address; it exists only inside the lab. miniupnpd reports an IGD of version 1
(WANIPConnection:1), keeps its rules in the nftables table "upnp57" of the gateway namespace,
and writes its output to FOLDER/miniupnpd.log. Needs root, iproute2, nftables and miniupnpd.

Serve: GET /<name> answers FOLDER/<name> (404 when missing); any other method (POST, M-POST)
answers the code given for it (200 by default) with a small SOAP body. Request n (from 1) is
written to FOLDER/request-n: its request line, "name:value" header lines as received, an empty
line and the body (the file appears whole). Once it listens, the port is written to the port
file.
"""
import http.server
import json
import os
import subprocess
import sys
import threading

LAN_HOST, LAN_GATEWAY = "10.57.0.2", "10.57.0.1"
WAN_GATEWAY, WAN_OUTSIDE = "11.57.0.2", "11.57.0.1"

NFT_TABLE = """table inet upnp57 {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept;
                     jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept;
                      jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
"""


def run(*args, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError(" ".join(args) + ": " + result.stderr.strip())
    return result


def ns_run(ns, *args, **kwargs):
    return run("ip", "netns", "exec", ns, *args, **kwargs)


def lab_up(tag, folder):
    host, gateway, outside = tag + "h", tag + "g", tag + "w"
    for ns in (host, gateway, outside):
        run("ip", "netns", "add", ns)
        ns_run(ns, "ip", "link", "set", "lo", "up")
    ns_run(gateway, "sysctl", "-qw", "net.ipv4.ip_forward=1")
    lan_gw, lan_host, wan_gw, wan_out = tag + "l", tag + "e", tag + "u", tag + "o"
    run("ip", "link", "add", lan_gw, "netns", gateway, "type", "veth", "peer", "name", lan_host,
        "netns", host)
    run("ip", "link", "add", wan_gw, "netns", gateway, "type", "veth", "peer", "name", wan_out,
        "netns", outside)
    for ns, link, address in ((gateway, lan_gw, LAN_GATEWAY), (host, lan_host, LAN_HOST),
                              (gateway, wan_gw, WAN_GATEWAY), (outside, wan_out, WAN_OUTSIDE)):
        ns_run(ns, "ip", "addr", "add", address + "/24", "dev", link)
        ns_run(ns, "ip", "link", "set", link, "up")
    ns_run(host, "ip", "route", "add", "default", "via", LAN_GATEWAY)
    ns_run(outside, "ip", "route", "add", "10.57.0.0/24", "via", WAN_GATEWAY)
    ns_run(gateway, "nft", "-f", "-", input=NFT_TABLE)
    conf = os.path.join(folder, "miniupnpd.conf")
    with open(conf, "w") as out:
        out.write("ext_ifname=%s\nlistening_ip=%s\nport=0\nenable_natpmp=no\nenable_upnp=yes\n"
                  "secure_mode=yes\nsystem_uptime=yes\nnotify_interval=60\n"
                  "upnp_table_name=upnp57\nupnp_nat_table_name=upnp57\n"
                  "uuid=3e0b5d1a-57a0-4c8e-9f1e-0d2b6a7c5e11\n"
                  "allow 1024-65535 10.57.0.0/24 1024-65535\n"
                  "deny 0-65535 0.0.0.0/0 0-65535\n" % (wan_gw, lan_gw))
    log = open(os.path.join(folder, "miniupnpd.log"), "w")
    pid_file = os.path.join(folder, "miniupnpd.pid")
    daemon = subprocess.Popen(["ip", "netns", "exec", gateway, "miniupnpd", "-d", "-1", "-4",
                               "-f", conf, "-P", pid_file], stdout=log, stderr=log)
    with open(os.path.join(folder, "miniupnpd.popen"), "w") as out:
        out.write(str(daemon.pid))
    return {"host": host, "gateway": gateway, "outside": outside, "hostIp": LAN_HOST,
            "gatewayIp": LAN_GATEWAY, "wanIp": WAN_GATEWAY, "outsideIp": WAN_OUTSIDE,
            "pid": daemon.pid}


def lab_down(tag):
    # miniupnpd dies with its namespace's links gone; stop it first all the same.
    for line in run("ip", "netns", "pids", tag + "g", check=False).stdout.split():
        run("kill", line, check=False)
    for ns in (tag + "h", tag + "g", tag + "w"):
        run("ip", "netns", "del", ns, check=False)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."
    statuses = {}
    lock = threading.Lock()
    count = 0

    def log_message(self, *args):
        pass

    def _record(self, body):
        head = "%s %s %s\r\n" % (self.command, self.path, self.request_version)
        head += "".join("%s:%s\r\n" % (k, v) for k, v in self.headers.items()) + "\r\n"
        with Handler.lock:
            Handler.count += 1
            name = os.path.join(self.folder, "request-%d" % Handler.count)
        with open(name + ".tmp", "wb") as out:
            out.write(head.encode("latin-1") + body)
        os.rename(name + ".tmp", name)

    def _answer(self, status, body, kind="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._record(b"")
        path = os.path.join(self.folder, os.path.basename(self.path))
        if not os.path.isfile(path):
            self._answer(404, b"no such description")
            return
        with open(path, "rb") as src:
            self._answer(200, src.read())

    def _control(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self._record(body)
        status = self.statuses.get(self.command, 200)
        self._answer(status, b"<s:Envelope><s:Body>%d</s:Body></s:Envelope>" % status)

    def handle_one_request(self):
        # M-POST is no method of the base class: every method but GET is a control request.
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        if self.command == "GET":
            self.do_GET()
        else:
            self._control()
        self.wfile.flush()


def serve(argv):
    args = dict(host="127.0.0.1", folder=".", port_file=None)
    statuses = {}
    i = 0
    while i < len(argv):
        name, value = argv[i], argv[i + 1]
        if name == "--status":
            method, code = value.split("=")
            statuses[method] = int(code)
        else:
            args[name[2:].replace("-", "_")] = value
        i += 2
    Handler.folder = args["folder"]
    Handler.statuses = statuses
    server = http.server.ThreadingHTTPServer((args["host"], 0), Handler)
    if args["port_file"]:
        with open(args["port_file"] + ".tmp", "w") as out:
            out.write(str(server.server_address[1]))
        os.rename(args["port_file"] + ".tmp", args["port_file"])
    server.serve_forever()


def main():
    if len(sys.argv) >= 5 and sys.argv[1:3] == ["lab", "up"]:
        try:
            print(json.dumps(lab_up(sys.argv[3], sys.argv[4])))
        except (RuntimeError, OSError) as error:
            lab_down(sys.argv[3])
            print("upnp_gateway: " + str(error), file=sys.stderr)
            return 1
        return 0
    if len(sys.argv) >= 4 and sys.argv[1:3] == ["lab", "down"]:
        lab_down(sys.argv[3])
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
