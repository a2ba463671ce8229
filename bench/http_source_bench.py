#!/usr/bin/env python3
"""Single-origin throughput of the HTTP origin source beside aria2c and curl.

One file on nginx (127.0.0.1) is fetched by N origin sources (the CLIHttpSourceBench driver),
by `aria2c -x N -s N -k <range>` with the same range size, and by curl (one connection), first
over loopback and then through a relay of this script that delays every chunk by 50 ms in each
direction (the kernel here has no netem). Each figure is the best of a few runs; the printed
ratios are the driver's throughput divided by aria2c's at equal connections and by curl's.
The sources run twice: with ranges of the given size, one request at a time per connection as
the sources always work (each range costs a round trip), and with one range per source, the
split aria2c makes of a file (one segment per connection, --range being only its minimum).

Usage: bench/http_source_bench.py DRIVER [--size-mib 256] [--connections 1,4,8]
                                  [--range 1048576] [--delay 0.05] [--runs 3]
DRIVER is build/<dir>/bench/CLIHttpSourceBench (a Release build gives the meaningful figure).
"""
import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_common import free_port, nginx_program, sha1, start_nginx, stop_all, wait_port


# ---- the relay: every chunk leaves `delay` seconds after it arrived, in order ----------------

async def pipe(reader, writer, delay):
    queue = asyncio.Queue()

    async def read():
        while True:
            data = await reader.read(1 << 16)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return

    async def write():
        while True:
            due, data = await queue.get()
            pause = due - time.monotonic()
            if pause > 0:
                await asyncio.sleep(pause)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(read(), write())
    except (ConnectionError, OSError):
        writer.close()


def relay_main(listen_port, target_port, delay):
    async def handle(client_reader, client_writer):
        try:
            origin_reader, origin_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, origin_writer, delay),
                             pipe(origin_reader, client_writer, delay))

    async def serve():
        server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


# ---- the runs -----------------------------------------------------------------------------

def timed(argv, output, expected):
    if os.path.exists(output):
        os.remove(output)
    start = time.monotonic()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if result.returncode != 0 or sha1(output) != expected:
        sys.exit("failed: %s\n%s" % (" ".join(argv), result.stderr.decode(errors="replace")))
    return seconds


def best(runs, argv, output, expected):
    return min(timed(argv, output, expected) for _ in range(runs))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--relay":
        relay_main(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--connections", default="1,4,8")
    parser.add_argument("--range", type=int, default=1 << 20)
    parser.add_argument("--delay", type=float, default=0.05)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not nginx_program():
        sys.exit("missing nginx")
    for tool in ("aria2c", "curl"):
        if not shutil.which(tool):
            sys.exit("missing " + tool)
    counts = [int(n) for n in args.connections.split(",")]
    size = args.size_mib << 20
    work = tempfile.mkdtemp(prefix="httpbench")
    children = []
    try:
        path = os.path.join(work, "file.bin")
        with open(path, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        expected = sha1(path)
        nginx, port = start_nginx(os.path.join(work, "nginx"), work)
        children.append(nginx)
        relay_port = free_port()
        children.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--relay",
                                          str(relay_port), str(port), str(args.delay)]))
        if not wait_port(relay_port):
            sys.exit("the relay did not start")
        out = os.path.join(work, "out.bin")
        print("file %d MiB, range %d bytes, best of %d" % (args.size_mib, args.range, args.runs))
        for name, p in (("loopback", port), ("relay +%dms each way" % (args.delay * 1000),
                                             relay_port)):
            url = "http://127.0.0.1:%d/file.bin" % p
            curl = best(args.runs, ["curl", "-s", "-o", out, url], out, expected)
            print("%s: curl %.1f MiB/s" % (name, size / curl / 1048576))
            for n in counts:
                aria = best(args.runs, ["aria2c", "-q", "-x", str(n), "-s", str(n),
                                        "-k", str(args.range), "--file-allocation=none",
                                        "--allow-overwrite=true", "--auto-file-renaming=false",
                                        "-d", work, "-o", "out.bin", url], out, expected)
                # The same range size; and one range per source, as aria2c splits the file
                # into one segment per connection.
                segment = -(-size // n)
                for label, length in (("%d-byte ranges" % args.range, args.range),
                                      ("one range each", segment)):
                    ours = best(args.runs, [args.driver, url, str(size), str(n), str(length),
                                            out], out, expected)
                    print("%s: %d connections, %s: sources %.1f MiB/s, aria2c %.1f MiB/s; "
                          "ratio to aria2c %.2f, to curl %.2f"
                          % (name, n, label, size / ours / 1048576, size / aria / 1048576,
                             aria / ours, curl / ours))
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
