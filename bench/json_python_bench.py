#!/usr/bin/env python3
"""Times python's json module on the document that DWJsonBench writes, for comparison.

    DWJsonBench --write-document=/tmp/state.json
    python3 json_python_bench.py /tmp/state.json
"""
import json
import sys
import timeit

path = sys.argv[1]
with open(path, "rb") as f:
    raw = f.read()
text = raw.decode("utf-8")
value = json.loads(text)
mb = len(raw) / 1e6


def report(name, seconds, size):
    print(f"python3 json {name:<18} {seconds * 1000:8.1f} ms  {size / 1e6 / seconds:7.1f} MB/s")


for name, call, size in [
    ("loads", lambda: json.loads(text), len(raw)),
    ("dumps compact", lambda: json.dumps(value, separators=(",", ":"), ensure_ascii=False),
     len(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))),
    ("dumps indent=2", lambda: json.dumps(value, indent=2, ensure_ascii=False),
     len(json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8"))),
]:
    best = min(timeit.repeat(call, number=1, repeat=5))
    report(name, best, size)
print(f"document: {mb:.1f} MB")
