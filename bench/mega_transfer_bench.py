#!/usr/bin/env python3
"""Zuri connections beside iperf3 on the same work, each ratio measured within one run.

- Loopback: packets per second delivered over one Zuri connection (1,030-byte datagrams, the
  CLIMegaTransferBench driver moving --loopback-mib) beside those `iperf3 -u -l 1030 -b 0`
  delivers in --seconds (its sent packets less those lost).
- Lab link: goodput of --lab-mib over one Zuri connection beside `iperf3 -n` (TCP) over the
  same link of testsupport/netlab.py: a port-restricted NAT whose public link is shaped by tbf
  to --rate, the sender behind it, the receiver in the lab's internet; once without loss and
  once with --loss per mille dropped in the router's forward chain (both directions, TCP too).
  The kernel here has no netem, so no delay variant.

Usage: bench/mega_transfer_bench.py DRIVER [--runs 3] [--loopback-mib 256] [--seconds 5]
                                    [--lab-mib 100] [--rate 200mbit] [--loss 10] [--no-lab]
DRIVER is build/<dir>/bench/CLIMegaTransferBench (a Release build gives the meaningful figure).
The lab needs root, iproute2 and nftables; run the whole script in a network namespace of its
own (unshare -n) so that loopback ports meet no one else's.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

from bench_common import free_port, stop_all

LAB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsupport", "netlab.py")


def driver_run(driver, size, sender, receiver, prefix=()):
    """(seconds, blocks, packets sent, blocks queued again) of one transfer."""
    result = subprocess.run([driver, str(size), sender, receiver], capture_output=True,
                            text=True, timeout=600)
    if result.returncode != 0:
        sys.exit("driver failed: " + result.stderr)
    fields = result.stdout.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    return (float(values["seconds"]), int(values["blocks"]), int(values["sent"]),
            int(values["requeued"]))


def iperf3(server_ns, client_ns, address, client_args):
    """The client's JSON report against a one-off server on address."""
    def inside(ns):
        return ["ip", "netns", "exec", ns] if ns else []
    port = free_port()
    server = subprocess.Popen(inside(server_ns) + ["iperf3", "-s", "-1", "-B", address, "-p",
                                                   str(port), "--forceflush"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in server.stdout:
            if "Server listening" in line:
                break
        else:
            sys.exit("iperf3 server did not start")
        result = subprocess.run(inside(client_ns) + ["iperf3", "-c", address, "-p", str(port),
                                                     "-J"] + client_args,
                                capture_output=True, text=True, timeout=600)
        report = json.loads(result.stdout)
        if "error" in report:
            sys.exit("iperf3: " + report["error"])
        return report
    finally:
        stop_all([server])


def summary(label, ratios):
    print("%s: ratio min %.2f / median %.2f / max %.2f over %d runs"
          % (label, min(ratios), statistics.median(ratios), max(ratios), len(ratios)))


def loopback(args):
    ratios, offered_ratios = [], []
    end = "-,127.0.0.1,127.0.0.1"
    for run in range(args.runs):
        seconds, blocks, sent, requeued = driver_run(args.driver, args.loopback_mib << 20, end,
                                                     end)
        ours = blocks / seconds
        udp = iperf3(None, None, "127.0.0.1", ["-u", "-l", "1030", "-b", "0", "-t",
                                               str(args.seconds)])["end"]["sum"]
        theirs = (udp["packets"] - udp["lost_packets"]) / udp["seconds"]
        offered = udp["packets"] / udp["seconds"]
        ratios.append(ours / theirs)
        offered_ratios.append(ours / offered)
        print("loopback run %d: Zuri %.0f packets/s delivered (%d sent for %d, %d queued "
              "again); iperf3 -u %.0f packets/s delivered, %.0f sent (%d of %d lost); "
              "ratio %.2f to delivered, %.2f to sent"
              % (run + 1, ours, sent, blocks, requeued, theirs, offered, udp["lost_packets"],
                 udp["packets"], ours / theirs, ours / offered))
    summary("loopback packets per second delivered, Zuri / iperf3 -u -l 1030 -b 0", ratios)
    summary("loopback packets per second, Zuri delivered / iperf3 -u -l 1030 -b 0 sent",
            offered_ratios)


def lab(args, loss):
    tag = "zb%dx" % os.getpid()
    layout = {"nats": [{"kind": "restricted", "rate": args.rate, "loss": loss}]}
    up = subprocess.run([sys.executable, LAB, "up", tag, json.dumps(layout)],
                        capture_output=True, text=True)
    if up.returncode != 0:
        sys.exit("lab: " + up.stderr)
    try:
        description = json.loads(up.stdout)
        host = description["nats"][0]["hosts"][0]
        internet = description["internet"]
        sender = "%s,%s,%s" % (host["ns"], host["ip"], description["nats"][0]["public"])
        receiver = "%s,198.51.100.1,198.51.100.1" % internet
        size = args.lab_mib << 20
        ratios = []
        for run in range(args.runs):
            seconds, blocks, sent, requeued = driver_run(args.driver, size, sender, receiver)
            ours = blocks * 1024 / seconds
            tcp = iperf3(internet, host["ns"], "198.51.100.1",
                         ["-n", "%dM" % args.lab_mib])["end"]["sum_received"]
            theirs = tcp["bytes"] / tcp["seconds"]
            ratios.append(ours / theirs)
            print("lab %s, loss %.1f %%, run %d: Zuri %.1f Mbit/s (%d sent for %d, %d queued "
                  "again); iperf3 TCP %.1f Mbit/s; ratio %.2f"
                  % (args.rate, loss / 10, run + 1, ours * 8e-6, sent, blocks, requeued,
                     theirs * 8e-6, ours / theirs))
        summary("lab %s, loss %.1f %%, goodput Zuri / iperf3 -n %dM"
                % (args.rate, loss / 10, args.lab_mib), ratios)
    finally:
        subprocess.run([sys.executable, LAB, "down", tag], capture_output=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--loopback-mib", type=int, default=256)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--lab-mib", type=int, default=100)
    parser.add_argument("--rate", default="200mbit")
    parser.add_argument("--loss", type=int, default=10)
    parser.add_argument("--no-lab", action="store_true")
    args = parser.parse_args()
    loopback(args)
    if args.no_lab:
        return
    if os.geteuid() != 0:
        sys.exit("the lab needs root")
    for loss in (0, args.loss):
        lab(args, loss)


if __name__ == "__main__":
    main()
