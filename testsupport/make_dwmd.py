#!/usr/bin/env python3
"""Writes an integrity metadata (.dwmd) file the way the metadata service lays it out and prints
its name (the SHA-1 of its bytes, lower-case hex) without the ".dwmd".

Usage: make_dwmd.py FOLDER --size N [--block-size B] [--blocks N] [--data FILE]
                    [--body-length L] [--file-hash TEXT] [--lower-names] [--body-extra BYTES]

The body holds the SHA-1 of each hash block of --data, a short last one completed with zero bytes
to the block size (or of the block numbers without --data),
cut or padded with zero bytes to --body-length when given, then --body-extra.
"""
import argparse
import hashlib
import os
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--block-size", type=int, default=262144)
    parser.add_argument("--blocks", type=int)
    parser.add_argument("--data")
    parser.add_argument("--body-length", type=int)
    parser.add_argument("--file-hash", default="")
    parser.add_argument("--lower-names", action="store_true")
    parser.add_argument("--body-extra", default="")
    args = parser.parse_args()

    blocks = args.blocks if args.blocks is not None else -(-args.size // args.block_size)
    data = open(args.data, "rb").read() if args.data else None
    body = b""
    for i in range(blocks):
        if data is not None:
            # The older mechanism digests a short last block with zeros up to the block size.
            block = data[i * args.block_size:(i + 1) * args.block_size]
            body += hashlib.sha1(block.ljust(args.block_size, b"\0")).digest()
        else:
            body += hashlib.sha1(str(i).encode()).digest()
    if args.body_length is not None:
        body = body[:args.body_length].ljust(args.body_length, b"\0")
    body += args.body_extra.encode().decode("unicode_escape").encode("latin-1")

    headers = [("DW-Block-Size", args.block_size), ("Content-Length", args.size),
               ("DW-File-Hash", args.file_hash), ("DW-Num-Blocks", blocks)]
    head = "DWMD 1.0\r\n"
    for name, value in headers:
        head += "%s: %s\r\n" % (name.lower() if args.lower_names else name, value)
    contents = head.encode() + b"\r\n" + body
    name = hashlib.sha1(contents).hexdigest()
    with open(os.path.join(args.folder, name + ".dwmd"), "wb") as out:
        out.write(contents)
    print(name)


if __name__ == "__main__":
    sys.exit(main())
