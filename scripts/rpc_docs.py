#!/usr/bin/env python3
"""Writes the JSON-RPC method pages of the manual (docs/rpc/) from the code.

Sources, all read as text:
  interface/method_table.h           every `#define BRONTAL_<CLASS>_METHODS(X)` list:
                                     the methods in registration order with their
                                     parameter names
  interface/*.h                      the interface classes: parameter and result types
  interface/type_def.h               the records' members, types and defaults
  src/io/rpc/json_type/json_type.cpp the records' JSON keys
  docs/rpc/notes.txt                 what each method does, its units and result codes

A list that method_table.h gains gets its page at the next run; a method without
notes is listed with "not described yet".

  rpc_docs.py              write the pages into docs/rpc
  rpc_docs.py --out DIR    write them into DIR (the build does, into its own tree)
  rpc_docs.py --check      exit 1 when the committed pages differ from what would be written
"""

import argparse
import difflib
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OUT = os.path.join("docs", "rpc")
REGENERATE = "python3 scripts/rpc_docs.py   (or: cmake --build build --target docs)"


def read(root, *parts):
    with open(os.path.join(root, *parts), encoding="utf-8") as f:
        return f.read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


# ---------------------------------------------------------------------------
# Sources

def method_lists(root):
    """[(list suffix, [(operation, [parameter names])])] in file order."""
    text = read(root, "interface", "method_table.h")
    lists = []
    for m in re.finditer(r"#define\s+BRONTAL_(\w+)_METHODS\(X\)((?:[^\n]*\\\n)*[^\n]*)", text):
        body = strip_comments(m.group(2).replace("\\\n", "\n"))
        methods = [(op, re.findall(r'"(\w+)"', rest))
                   for op, rest in re.findall(r"\bX\(\s*(\w+)\s*((?:,\s*\"\w+\"\s*)*)\)", body)]
        lists.append((m.group(1), methods))
    return lists


def split_top(text, sep=","):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def class_bodies(root):
    """{class name: {operation: (result type, [(parameter type, name)])}} of interface/*.h."""
    classes = {}
    folder = os.path.join(root, "interface")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".h"):
            continue
        text = strip_comments(read(root, "interface", name))
        for m in re.finditer(r"\bclass\s+(\w+)\s*\{", text):
            depth, i = 1, m.end()
            while depth and i < len(text):
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            body = re.sub(r"\b(public|protected|private)\s*:", "", text[m.end():i - 1])
            ops = {}
            for stmt in body.split(";"):
                stmt = " ".join(stmt.split())
                d = re.match(r"^(?P<result>[\w:<>, ]+?)\s*\b(?P<name>\w+)\s*\((?P<params>.*)\)\s*(const)?$", stmt)
                if not d or d.group("result") in ("", "explicit") or "operator" in stmt:
                    continue
                params = []
                for p in split_top(d.group("params")):
                    pm = re.match(r"^(.*?)\s*&?\s*(\w+)$", p)
                    ptype = re.sub(r"^const\s+|\s*&$", "", pm.group(1).strip()) if pm else p
                    params.append((ptype.strip(), pm.group(2) if pm else ""))
                ops[d.group("name")] = (d.group("result").strip(), params)
            classes[m.group(1)] = ops
    return classes


def records(root):
    """{record: [(JSON key, member type, default or "")]} in key order."""
    types = {}
    text = strip_comments(read(root, "interface", "type_def.h"))
    for m in re.finditer(r"\bstruct\s+(\w+)\s*\{(.*?)\n\};", text, flags=re.S):
        members = {}
        for stmt in m.group(2).split(";"):
            stmt = " ".join(stmt.split())
            d = re.match(r"^(?P<type>[\w:<>, ]+?)\s+(?P<name>\w+)\s*(?:=\s*(?P<a>.+)|(?P<b>\{.*\}))?$", stmt)
            if d:
                members[d.group("name")] = (d.group("type"), (d.group("a") or d.group("b") or "").strip())
        types[m.group(1)] = members
    code = strip_comments(read(root, "src", "io", "rpc", "json_type", "json_type.cpp"))
    bodies = {}
    for m in re.finditer(r"void\s+(\w+)\s*\(\s*(\w+)\s*&\s*p\s*,\s*F\s*&&\s*f\s*\)\s*\{(.*?)\n\}", code, flags=re.S):
        bodies.setdefault(m.group(1), {})[m.group(2)] = m.group(3)
    helpers = {name: list(b.values())[0] for name, b in bodies.items() if name != "fields"}

    def keys(body):
        out = []
        for call in re.finditer(r"\bf\(\s*\"(\w+)\"\s*,\s*p\.(\w+)\s*\)|\b(\w+)\(\s*p\s*,\s*f\s*\)", body):
            if call.group(1):
                out.append((call.group(1), call.group(2)))
            elif call.group(3) in helpers:
                out += keys(helpers[call.group(3)])
        return out

    result = {}
    for record, body in bodies.get("fields", {}).items():
        members = types.get(record, {})
        result[record] = [(key, *members.get(member, ("?", ""))) for key, member in keys(body)]
    return result


def notes(root):
    """(preamble, {method: {"text": [...], "params": {}, "result": str, "codes": [(code, text)]}})."""
    sections = re.split(r"^=== ", read(root, OUT, "notes.txt"), flags=re.M)
    preamble = sections[0]
    out = {}
    for section in sections[1:]:
        head, _, body = section.partition("\n")
        entry = {"text": [], "params": {}, "result": "", "codes": []}
        for line in body.split("\n"):
            p = re.match(r"^param\s+(\w+):\s*(.*)$", line)
            r = re.match(r"^result:\s*(.*)$", line)
            c = re.match(r"^code\s+(\S+):\s*(.*)$", line)
            if p:
                entry["params"][p.group(1)] = p.group(2)
            elif r:
                entry["result"] = r.group(1)
            elif c:
                entry["codes"].append((c.group(1), c.group(2)))
            elif line.strip() or entry["text"]:
                entry["text"].append(line)
        while entry["text"] and not entry["text"][-1].strip():
            entry["text"].pop()
        out[head.strip()] = entry
    return preamble.strip(), out


# ---------------------------------------------------------------------------
# Types in JSON

ENUMS = {"DeviceStatus": 'string: "Ready", "Running" or "Fault"',
         "CameraMode": 'string: "Trigger" or "Continuous"'}


def json_type(ctype, recs):
    t = ctype.replace("std::", "").replace(" ", "")
    simple = {"bool": "boolean", "int": "integer", "float": "number (single precision)", "double": "number",
              "string": "string", "uint64_t": "unsigned integer", "void": "null"}
    if t in simple:
        return simple[t]
    if t in ENUMS:
        return ENUMS[t]
    if t in recs:
        return f"object [{t}](README.md#{t.lower()})"
    m = re.match(r"^(?:vector|set)<(.*)>$", t)
    if m:
        inner = json_type(m.group(1), recs)
        return "array of " + ("arrays" + inner[len("array"):] if inner.startswith("array") else
                              inner.replace("number (single precision)", "numbers").replace("number", "numbers")
                              .replace("string", "strings").replace("integer", "integers")
                              .replace("boolean", "booleans").replace("object", "objects"))
    m = re.match(r"^map<int,(.*)>$", t)
    if m:
        return f"array of [integer, {json_type(m.group(1), recs)}] pairs, by ascending number"
    return f"`{ctype}`"


# ---------------------------------------------------------------------------
# Pages

def anchor(name):
    return name.lower()


def class_name(suffix, classes):
    for name in classes:
        if name.upper() == suffix.replace("_", ""):
            return name
    return "".join(part.capitalize() for part in suffix.split("_"))


def method_page(cls, methods, ops, recs, described):
    lines = [f"# {cls}", "",
             "<!-- Written by scripts/rpc_docs.py from interface/method_table.h, the interface",
             f"     headers and docs/rpc/notes.txt; regenerate with: {REGENERATE} -->", ""]
    intro = described.get(cls)
    if intro and intro["text"]:
        lines += intro["text"] + [""]
    lines += ["| method | parameters | result |", "|---|---|---|"]
    for op, names in methods:
        result, params = ops.get(op, ("?", []))
        plist = ", ".join(f"`{n}`" for n in names) or "none"
        lines.append(f"| [`{cls}.{op}`](#{anchor(op)}) | {plist} | {json_type(result, recs)} |")
    lines.append("")
    for op, names in methods:
        full = f"{cls}.{op}"
        result, params = ops.get(op, ("?", []))
        types = dict((n, t) for t, n in params)
        note = described.get(full, {"text": [], "params": {}, "result": "", "codes": []})
        lines += [f"### {op}", "", f"`{full}`" + ("" if note["text"] else ": not described yet."), ""]
        if note["text"]:
            lines += note["text"] + [""]
        if names:
            lines += ["| parameter | JSON type | meaning |", "|---|---|---|"]
            for n in names:
                lines.append(f"| `{n}` | {json_type(types.get(n, '?'), recs)} | {note['params'].get(n, '')} |")
            lines.append("")
            lines.append("Named: `{" + ", ".join(f'"{n}": ...' for n in names) + "}`; positional: `["
                         + ", ".join(names) + "]`.")
        else:
            lines.append("No parameters: leave `params` out or send `[]`.")
        lines += ["", f"**Result**: {json_type(result, recs)}" + (f" — {note['result']}" if note["result"] else ""), ""]
        if note["codes"]:
            lines += ["| result | meaning |", "|---|---|"]
            lines += [f"| {code} | {text} |" for code, text in note["codes"]]
            lines.append("")
    return "\n".join(lines).rstrip() + "\n"


def index_page(preamble, pages, recs, described):
    lines = ["# JSON-RPC methods", "",
             "<!-- Written by scripts/rpc_docs.py from interface/method_table.h, the interface",
             f"     headers and docs/rpc/notes.txt; regenerate with: {REGENERATE} -->", "",
             preamble, "", "## The method pages", "", "| page | methods |", "|---|---|"]
    for cls, count in pages:
        lines.append(f"| [{cls}]({cls}.md) | {count} |")
    lines += ["", "## Records", "",
              "The records that travel as JSON objects. As an argument every key must be present.", ""]
    for record in sorted(recs):
        meaning = described.get(record, {}).get("params", {})
        lines += [f"### {record}", "", "| key | type | default | meaning |", "|---|---|---|---|"]
        for key, ctype, default in recs[record]:
            lines.append(f"| `{key}` | {json_type(ctype, recs)} | {default.strip('{}') if default else ''} | "
                         f"{meaning.get(key, '')} |")
        lines.append("")
    return "\n".join(lines).rstrip() + "\n"


def generate(root):
    classes = class_bodies(root)
    recs = records(root)
    preamble, described = notes(root)
    files, pages = {}, []
    for suffix, methods in method_lists(root):
        cls = class_name(suffix, classes)
        files[f"{cls}.md"] = method_page(cls, methods, classes.get(cls, {}), recs, described)
        pages.append((cls, len(methods)))
    files["README.md"] = index_page(preamble, pages, recs, described)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--root", default=ROOT, help="source tree (default: this script's)")
    parser.add_argument("--out", help="write the pages into this folder instead of the source tree's docs/rpc")
    args = parser.parse_args()
    files = generate(args.root)
    folder = args.out or os.path.join(args.root, OUT)
    written = {n for n in os.listdir(folder) if n.endswith(".md")} if os.path.isdir(folder) else set()
    if args.check:
        stale = []
        for name, text in sorted(files.items()):
            path = os.path.join(folder, name)
            old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
            if old != text:
                stale.append(name)
                sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), text.splitlines(True),
                                                           f"committed/{name}", f"generated/{name}", n=1))
        stale += sorted(written - set(files))
        if stale:
            print(f"\nThe JSON-RPC pages in {OUT} differ from the code: {', '.join(stale)}.\n"
                  f"Regenerate them with: {REGENERATE}")
            return 1
        return 0
    os.makedirs(folder, exist_ok=True)
    for name in written - set(files):
        os.remove(os.path.join(folder, name))
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
