#!/usr/bin/env python3
"""Keeps the tree's layering: a folder includes no header of a higher folder, no two headers
share a base name (includes are flat), only the platform layer includes the OS headers for
processes, signals, users and secrets, and only the window programs' views include the window
toolkit. With --calls, after a build: no object of a folder needs a symbol that only objects of
higher folders define (a call upward that no include shows).

Usage: check_layers.py [ROOT]
       check_layers.py --calls BUILD_DIR [ROOT]
Prints one line per finding and exits 1 when there is any.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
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
    "parlora/ui": 13,
    "setup/uninstall/ui": 13,
}
# Folders whose files may include anything (test support, benchmarks, fuzz targets, tools).
FREE = ("testsupport", "bench", "fuzz", "tov_libdw/tools")
PLATFORM = "tov_libdw/platform"
# The window toolkit's headers belong to the window programs' views alone: every rule of those
# programs lives below them, where it is tested without a display.
TOOLKIT_PREFIX = "wx/"
TOOLKIT_FOLDERS = ("dashmere", "parlora/ui", "setup/uninstall/ui")
OS_HEADERS = {"spawn.h", "signal.h", "csignal", "pwd.h", "grp.h", "shadow.h", "sys/wait.h",
              "sys/prctl.h", "sys/random.h"}
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Upward calls allowed by name until their callers move up: (source file, pattern of the needed
# symbol as c++filt writes it, matched whole).
CALL_EXCEPTIONS = []
# nm's letters for symbols an object defines.
DEFINED = set("TDBRVWuiC")


def folder_of(rel):
    best = None
    for folder in LEVELS:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def default_root():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def objects_of(build, root):
    """(object path, source path relative to root) of every object the build compiled from the
    tree's layered folders, tests and free folders left out; objects not built yet are skipped."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    found = []
    for entry in entries:
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(source, root)
        if rel.startswith("..") or rel.startswith(FREE) or "/tests/" in rel:
            continue
        if folder_of(rel) is None:
            continue
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        if "-o" not in args:
            continue
        obj = os.path.join(entry["directory"], args[args.index("-o") + 1])
        if os.path.exists(obj):
            found.append((obj, rel))
    return found


def read_symbols(objs):
    """nm -g over the objects: {object: (defined, undefined)}."""
    out = subprocess.run(["nm", "-g", "-A", "--no-sort"] + objs, check=True,
                         capture_output=True, text=True).stdout
    table = {obj: (set(), set()) for obj in objs}
    for line in out.splitlines():
        # "<object>:<address> <letter> <name>", the address blank for undefined symbols.
        obj, _, rest = line.rpartition(":")
        fields = rest.split()
        if obj not in table or len(fields) < 2:
            continue
        letter, name = fields[-2], fields[-1]
        if letter == "U":
            table[obj][1].add(name)
        elif letter in DEFINED:
            table[obj][0].add(name)
    return table


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


def check_calls(build, root):
    pairs = objects_of(build, root)
    if not pairs:
        print(f"calls: no objects under {build}; build first")
        return 1
    source_of = dict(pairs)
    objs = [obj for obj, _ in pairs]
    chunks = [objs[i::4] for i in range(4)]
    table = {}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for part in pool.map(read_symbols, [c for c in chunks if c]):
            table.update(part)
    # The lowest level that defines each symbol, and one of its homes for the message.
    lowest = {}
    for obj, (defined, _) in table.items():
        level = LEVELS[folder_of(source_of[obj])]
        for name in defined:
            if name not in lowest or level < lowest[name][0]:
                lowest[name] = (level, source_of[obj])
    upward = []
    for obj, (_, undefined) in table.items():
        rel = source_of[obj]
        level = LEVELS[folder_of(rel)]
        for name in undefined:
            if name in lowest and lowest[name][0] > level:
                upward.append((rel, name, lowest[name][1]))
    names = demangle(sorted({name for _, name, _ in upward}))
    findings = []
    for rel, name, home in sorted(upward):
        shown = names.get(name, name)
        if any(rel == source and pattern.fullmatch(shown) for source, pattern in CALL_EXCEPTIONS):
            continue
        findings.append(f"{rel}: needs {shown}, defined only in {home} "
                        f"({folder_of(home)} above {folder_of(rel)})")
    for line in findings:
        print(line)
    print(f"calls: {len(objs)} objects, {len(findings)} findings")
    return 1 if findings else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--calls":
        if len(sys.argv) < 3:
            print(__doc__)
            return 2
        return check_calls(os.path.abspath(sys.argv[2]),
                           os.path.realpath(sys.argv[3] if len(sys.argv) > 3 else default_root()))
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default_root())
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
                    if name.startswith(TOOLKIT_PREFIX) and folder not in TOOLKIT_FOLDERS:
                        findings.append(f"{rel}:{number}: <{name}> belongs to the views of "
                                        f"{', '.join(TOOLKIT_FOLDERS)}")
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
