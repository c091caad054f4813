#!/usr/bin/env python3
"""Sums a cpu_launcher.sh log: CPU seconds of compiling and linking, per
target, and per heavy third-party header family (a source counts towards
every family its dependency file names).

usage: cpu_summary.py BUILD_DIR LOG [TOP]
"""
import collections
import glob
import os
import re
import sys

FAMILIES = {
    "gtest": "gtest/gtest.h", "gmock": "gmock/gmock.h", "nlohmann/json": "nlohmann/json.hpp",
    "asio": "asio.hpp", "websocket library": "websocketpp/server.hpp", "cpp-httplib": "httplib.h",
    "opencv core": "opencv2/core.hpp", "spdlog": "spdlog/spdlog.h", "benchmark": "benchmark/benchmark.h",
}


def main():
    build, log = sys.argv[1], sys.argv[2]
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    families = {}
    for dep in glob.glob(os.path.join(build, "**", "*.o.d"), recursive=True):
        text = open(dep, errors="replace").read()
        families[dep.rsplit("CMakeFiles/", 1)[-1][:-2]] = [name for name, header in FAMILIES.items() if header in text]
    kinds, counts = collections.Counter(), collections.Counter()
    per_target, per_family, links = collections.Counter(), collections.Counter(), []
    for line in open(log):
        fields = line.split()
        if len(fields) < 5:
            continue
        cpu, kind, out = float(fields[0]) + float(fields[1]), fields[3], fields[4]
        kinds[kind] += cpu
        counts[kind] += 1
        if kind == "link":
            links.append((cpu, out))
            continue
        match = re.search(r"CMakeFiles/(([^/]+)\.dir/.*)$", out)
        target = match.group(2) if match else out
        per_target[target] += cpu
        for family in families.get(match.group(1) if match else out, []):
            per_family[family] += cpu
    print(f"compile {kinds['cc']:8.1f} s in {counts['cc']} sources; link {kinds['link']:7.1f} s in {counts['link']}")
    print("-- sources that include (CPU s of the whole source)")
    for family, cpu in per_family.most_common():
        print(f"{cpu:8.1f}  {family}")
    print("-- targets (compile)")
    for target, cpu in per_target.most_common(top):
        print(f"{cpu:8.1f}  {target}")
    print("-- links")
    for cpu, out in sorted(links, reverse=True)[:top]:
        print(f"{cpu:8.1f}  {out}")


if __name__ == "__main__":
    main()
