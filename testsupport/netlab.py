#!/usr/bin/env python3
"""A network lab for the UDP transport's tests: network namespaces joined by veth pairs, one
router namespace per NAT with nftables rules, and an "internet" namespace between the routers.

    netlab.py up TAG LAYOUT    builds the lab and prints its description as JSON
    netlab.py down TAG         removes every namespace whose name starts with TAG

LAYOUT is JSON: {"nats": [{"kind": K, "hosts": N, "udp_timeout": S, "rate": "200mbit",
"loss": PER_MILLE, "delay_ms": MS}, ...]}. K is "fullcone" (snat plus dnat of inbound UDP to
its one host; a second host is refused, see nat_rules), "restricted" (masquerade persistent:
port-restricted cone), "symmetric" (masquerade random,fully-random) or "firewalled" (forwarded
UDP from outside dropped). NAT i has the public address 198.51.100.(i+2) (NATs from the
fourth on: 203.0.113.(i-1)) and its hosts 10.(i+1).0.(j+2) behind it; the internet namespace
holds 198.51.100.1 and 203.0.113.1.
Rate and loss shape the NAT's public link (tc tbf; nftables "numgen random mod 1000 < N drop"
in the forward chain, both directions and every protocol); delay uses netem where the kernel has it, else "delay" is reported
missing. Names carry TAG (tests pass their pid) and exist only while the lab does; the public
addresses exist only inside it. Needs root, iproute2 and nftables.
"""
import json
import subprocess
import sys


def run(*args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(" ".join(args) + ": " + result.stderr.strip())
    return result


def ns_run(ns, *args, check=True):
    return run("ip", "netns", "exec", ns, *args, check=check)


def public_address(i):
    return "198.51.100.%d" % (i + 2) if i < 3 else "203.0.113.%d" % (i - 1)


def veth(ns_a, name_a, ns_b, name_b):
    run("ip", "link", "add", name_a, "netns", ns_a, "type", "veth", "peer", "name", name_b,
        "netns", ns_b)
    ns_run(ns_a, "ip", "link", "set", name_a, "up")
    ns_run(ns_b, "ip", "link", "set", name_b, "up")


def add_ns(name, forward=False):
    run("ip", "netns", "add", name)
    ns_run(name, "ip", "link", "set", "lo", "up")
    if forward:
        ns_run(name, "sysctl", "-qw", "net.ipv4.ip_forward=1")


def nat_rules(kind, wan, lan_host, public, loss):
    post = {"fullcone": "oifname %s snat to %s" % (wan, public),
            "restricted": "oifname %s masquerade persistent" % wan,
            "symmetric": "oifname %s masquerade random,fully-random" % wan,
            "firewalled": "oifname %s masquerade persistent" % wan}[kind]
    # Every inbound datagram goes to the one host, as to a router's exposed host. Behind such a
    # router a second host is no full cone: a peer's first datagram to it is forwarded to the
    # first host and its connection entry takes the port the second host's mapping would get.
    pre = ("iifname %s meta l4proto udp dnat to %s" % (wan, lan_host)
           if kind == "fullcone" else "")
    # An unsolicited datagram to the router would leave a connection entry that takes the port
    # of a later mapping; dropped before its entry is confirmed, it leaves none.
    unsolicited = "iifname %s meta l4proto udp ct state new drop" % wan
    forward = []
    if kind == "firewalled":
        forward.append("iifname %s meta l4proto udp drop" % wan)
    if loss:
        # Every protocol, so that a TCP peer measured on the same link sees the same loss.
        forward.append("numgen random mod 1000 < %d drop" % loss)
    def chain(name, head, rules):
        return "  chain %s {\n    %s;\n%s  }\n" % (name, head,
                                                  "".join("    %s\n" % r for r in rules if r))
    return ("table ip zlab {\n" +
            chain("pre", "type nat hook prerouting priority -100", [pre]) +
            chain("post", "type nat hook postrouting priority 100", [post]) +
            chain("filter_forward", "type filter hook forward priority 0", forward) +
            chain("filter_input", "type filter hook input priority 0", [unsolicited]) + "}\n")


def up(tag, layout):
    for i, nat in enumerate(layout.get("nats", [])):
        if nat.get("kind") == "fullcone" and nat.get("hosts", 1) > 1:
            raise RuntimeError("NAT %d: a full-cone NAT takes one host" % i)
    lab = {"tag": tag, "internet": tag + "i", "nats": [], "missing": []}
    inet = lab["internet"]
    add_ns(inet, forward=True)
    for i, nat in enumerate(layout.get("nats", [])):
        router = "%sr%d" % (tag, i)
        add_ns(router, forward=True)
        public = public_address(i)
        wan, up_side = "%sw%d" % (tag, i), "%su%d" % (tag, i)
        veth(router, wan, inet, up_side)
        prefix = "24"
        gateway = "198.51.100.1" if i < 3 else "203.0.113.1"
        ns_run(inet, "ip", "addr", "add", gateway + "/" + prefix, "dev", up_side, check=False)
        if i >= 1:
            # A second link in the same public network: routes per address.
            ns_run(inet, "ip", "route", "replace", public + "/32", "dev", up_side)
        ns_run(router, "ip", "addr", "add", public + "/32", "dev", wan)
        ns_run(router, "ip", "route", "add", gateway, "dev", wan)
        ns_run(router, "ip", "route", "add", "default", "via", gateway)
        if i == 0:
            ns_run(inet, "ip", "route", "replace", public + "/32", "dev", up_side)
        hosts = []
        for j in range(nat.get("hosts", 1)):
            host_ns = "%sh%d%d" % (tag, i, j)
            add_ns(host_ns)
            lan_router, lan_host = "%sl%d%d" % (tag, i, j), "%se%d%d" % (tag, i, j)
            veth(router, lan_router, host_ns, lan_host)
            host_ip = "10.%d.%d.2" % (i + 1, j)
            router_ip = "10.%d.%d.1" % (i + 1, j)
            ns_run(router, "ip", "addr", "add", router_ip + "/24", "dev", lan_router)
            ns_run(host_ns, "ip", "addr", "add", host_ip + "/24", "dev", lan_host)
            ns_run(host_ns, "ip", "route", "add", "default", "via", router_ip)
            hosts.append({"ns": host_ns, "ip": host_ip, "link": lan_host})
        rules = nat_rules(nat.get("kind", "restricted"), wan, hosts[0]["ip"] if hosts else "",
                          public, nat.get("loss", 0))
        subprocess.run(["ip", "netns", "exec", router, "nft", "-f", "-"], input=rules,
                       text=True, check=True, capture_output=True)
        timeout = nat.get("udp_timeout")
        if timeout:
            for key in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
                ns_run(router, "sysctl", "-qw", "net.netfilter.%s=%d" % (key, timeout))
        if nat.get("rate"):
            for ns, dev in ((router, wan), (inet, up_side)):
                ns_run(ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", nat["rate"],
                       "burst", "256kb", "latency", "100ms")
        if nat.get("delay_ms"):
            delay = ns_run(router, "tc", "qdisc", "add", "dev", wan, "root", "netem", "delay",
                           "%dms" % nat["delay_ms"], check=False)
            if delay.returncode != 0:
                lab["missing"].append("delay")
        lab["nats"].append({"router": router, "public": public, "wan": wan, "uplink": up_side,
                            "hosts": hosts})
    return lab


def down(tag):
    names = run("ip", "netns", "list").stdout.split("\n")
    for line in names:
        name = line.split(" ")[0]
        if name.startswith(tag):
            run("ip", "netns", "del", name, check=False)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "down":
        down(sys.argv[2])
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "up":
        try:
            print(json.dumps(up(sys.argv[2], json.loads(sys.argv[3]))))
        except (RuntimeError, subprocess.CalledProcessError) as error:
            down(sys.argv[2])
            print("netlab: " + str(error), file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
