#!/usr/bin/env python3
"""Keeps the tree's layering: a folder includes no header of a higher folder, no two headers
share a base name (includes are flat), and only the platform layer includes the OS headers for
processes, signals, users and secrets.

Usage: check_layers.py [ROOT]. Prints one line per finding and exits 1 when there is any.
"""
import os
import re
import sys

# Folder -> level. A file may include headers of its own level and below. The frame starts the
# platform layer and the platform layer logs, so the two share a level: what sets the platform
# apart is that only it includes the OS headers below. In the client library each subsystem has
# its floor: the seams (the interfaces of the engine's connection objects) sit below everything
# that implements them, the local interface and the UDP transport below the sources that use
# them, and the engine's thread above all of these.
LEVELS = {
    "tov_libdw/foundation": 0,
    "tov_libdw/platform": 0,
    "tov_libdw/net": 1,
    "tov_libdw/http": 2,
    "tov_libfec": 2,
    "tov_client_lib/core": 4,
    "tov_client_lib/scheduling": 5,
    "tov_client_lib/seams": 6,
    "tov_client_lib/localhost": 7,
    "tov_client_lib/udp": 7,
    "tov_client_lib/sources": 8,
    "tov_client_lib/engine": 9,
    "tov_client_lib/online": 10,
    "capi": 11,
    "agent": 12,
    "dashmere_common": 12,
    "parlora": 12,
    "setup": 12,
    "wardlever": 12,
    "dashmere": 13,
}
# Folders whose files may include anything (test support, benchmarks, fuzz targets, tools).
FREE = ("testsupport", "bench", "fuzz", "tov_libdw/tools")
PLATFORM = "tov_libdw/platform"
OS_HEADERS = {"spawn.h", "signal.h", "csignal", "pwd.h", "grp.h", "shadow.h", "sys/wait.h",
              "sys/prctl.h", "sys/random.h"}
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(rel):
    best = None
    for folder in LEVELS:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames
                       if not d.startswith(".") and not (rel_dir == "." and d == "build")]
        for name in filenames:
            if name.endswith(SOURCE_ENDINGS):
                files.append(os.path.normpath(os.path.join(rel_dir, name)))

    header_home = {}
    findings = []
    for rel in files:
        if not rel.endswith((".h", ".hpp", ".inc")):
            continue
        base = os.path.basename(rel)
        if base in header_home:
            findings.append(f"{rel}: header name also used by {header_home[base]}")
        else:
            header_home[base] = rel

    for rel in sorted(files):
        if rel.startswith(FREE):
            continue
        folder = folder_of(rel)
        if folder is None:
            continue
        # A test program links its whole library, so only the OS-header rule is not for it.
        is_test = "/tests/" in rel
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.groups()
                if kind == "<":
                    if name in OS_HEADERS and folder != PLATFORM and not is_test:
                        findings.append(f"{rel}:{number}: <{name}> belongs to {PLATFORM}")
                    continue
                target = header_home.get(os.path.basename(name))
                if target is None:
                    continue
                target_folder = folder_of(target)
                if target_folder is None:
                    continue
                if LEVELS[target_folder] > LEVELS[folder] and not is_test:
                    findings.append(f"{rel}:{number}: includes {target}, a higher folder "
                                    f"({target_folder} above {folder})")
    for line in findings:
        print(line)
    print(f"layers: {len(files)} files, {len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
