#!/usr/bin/env python3
"""Builds the localized text table from languages.txt and one text file per language.

Checks, and fails the build with one line per finding when any fails: the English file holds
every entry once; no other file holds an unknown or repeated entry; every entry of another
language holds the English entry's placeholders in the same order; entry 159 of each language is
its code. An entry a language does not list is its English text.

Usage: text_table.py TEXT_FOLDER OUTPUT   (OUTPUT: the C++ text of the table, written only when
                                           it changed)
"""
import os
import re
import sys

ENTRIES = 161
CODE_ENTRY = 159
ENGLISH = "enu"
PLACEHOLDER = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:ll|l|h|z)?[diouxXcsf%]")


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "rn\\":
            out.append({"r": "\r", "n": "\n", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def placeholders(text):
    return [p for p in PLACEHOLDER.findall(text) if p != "%%"]


def read_languages(path, findings):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 4)
            if len(parts) != 5 or int(parts[0]) != len(rows):
                findings.append(f"{path}:{number}: expected 'row code identifier primary name'")
                continue
            primary = None if parts[3] == "-" else int(parts[3], 16)
            rows.append((parts[1], int(parts[2], 16), primary, parts[4]))
    return rows


def read_texts(path, findings):
    texts = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            match = re.fullmatch(r"([0-9]+) (.*)", line)
            if not match:
                findings.append(f"{path}:{number}: expected 'entry text'")
                continue
            entry = int(match.group(1))
            if entry >= ENTRIES:
                findings.append(f"{path}:{number}: entry {entry} is not in the table")
            elif entry in texts:
                findings.append(f"{path}:{number}: entry {entry} appears twice")
            else:
                texts[entry] = unescape(match.group(2))
    return texts


def c_literal(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif 32 <= byte < 127 and c != "?":
            out.append(c)
        else:
            out.append('\\%03o' % byte)
    out.append('"')
    return "".join(out)


def build(folder):
    findings = []
    rows = read_languages(os.path.join(folder, "languages.txt"), findings)
    codes = [row[0] for row in rows]
    if ENGLISH not in codes:
        findings.append(f"{folder}/languages.txt: no row for {ENGLISH}")
        return None, findings
    english_path = os.path.join(folder, ENGLISH + ".txt")
    english = read_texts(english_path, findings)
    for entry in range(ENTRIES):
        if entry not in english:
            findings.append(f"{english_path}: entry {entry} is missing")
    table = []
    for code, _, _, _ in rows:
        path = os.path.join(folder, code + ".txt")
        if not os.path.exists(path):
            findings.append(f"{path}: missing")
            continue
        texts = english if code == ENGLISH else read_texts(path, findings)
        if texts.get(CODE_ENTRY) != code:
            findings.append(f"{path}: entry {CODE_ENTRY} must be '{code}'")
        row = []
        for entry in range(ENTRIES):
            text = texts.get(entry, english.get(entry, ""))
            if entry in texts and placeholders(text) != placeholders(english.get(entry, "")):
                findings.append(f"{path}: entry {entry} holds the placeholders "
                                f"{placeholders(text)}, English {placeholders(english.get(entry, ''))}")
            row.append(text)
        table.append(row)
    if findings:
        return None, findings
    lines = ["// Generated from the text files of dashmere_common/texts; do not edit.",
             f"constexpr int S_TEXT_ROWS = {len(rows)};",
             f"constexpr int S_TEXT_ENTRIES = {ENTRIES};",
             "struct DWTextRow {",
             "    uint16_t identifier;",
             "    int primary;  // -1: none",
             "};",
             "constexpr DWTextRow S_TEXT_ROW_IDS[S_TEXT_ROWS] = {"]
    for code, identifier, primary, name in rows:
        lines.append(f"    {{0x{identifier:04X}, {-1 if primary is None else primary}}},  // {name}")
    lines.append("};")
    lines.append(f"constexpr int S_TEXT_DEFAULT_ROW = {codes.index(ENGLISH)};")
    lines.append("const char* const S_TEXTS[S_TEXT_ROWS * S_TEXT_ENTRIES] = {")
    for code, row in zip(codes, table):
        lines.append(f"    // {code}")
        for text in row:
            lines.append(f"    {c_literal(text)},")
    lines.append("};")
    return "\n".join(lines) + "\n", findings


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    text, findings = build(sys.argv[1])
    for finding in findings:
        print("text_table: " + finding, file=sys.stderr)
    if text is None:
        return 1
    old = None
    if os.path.exists(sys.argv[2]):
        with open(sys.argv[2], encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(sys.argv[2] + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(sys.argv[2] + ".tmp", sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
