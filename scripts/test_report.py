#!/usr/bin/env python3
"""Prints where a test run's time went: the slowest tests (from ctest's JUnit file) and the
slowest build steps (from Ninja's log of the build directory).

usage: test_report.py BUILD_DIR [COUNT]
"""
import os
import sys
import xml.etree.ElementTree as ET


def slowest_tests(junit, count):
    root = ET.parse(junit).getroot()
    cases = []
    for case in root.iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            continue
        cases.append((seconds, case.get("name", "?")))
    cases.sort(reverse=True)
    total = sum(s for s, _ in cases)
    print(f"{len(cases)} tests, {total:.1f} s of test time in all; the {count} slowest:")
    for seconds, name in cases[:count]:
        print(f"  {seconds:8.2f} s  {name}")


def slowest_steps(ninja_log, count):
    # Ninja appends a line per step it ran (start ms, end ms, mtime, output, hash); a step run
    # again later replaces the earlier figure, and one whose output is gone (a file since moved
    # or removed) is no step of today's build.
    build = os.path.dirname(ninja_log)
    steps = {}
    with open(ninja_log) as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            steps[fields[3]] = (int(fields[1]) - int(fields[0])) / 1000.0
    steps = {o: s for o, s in steps.items() if os.path.exists(os.path.join(build, o))}
    ranked = sorted(((s, o) for o, s in steps.items()), reverse=True)
    total = sum(s for s, _ in ranked)
    print(f"{len(ranked)} build steps, {total:.0f} s of step time in all; the {count} slowest:")
    for seconds, output in ranked[:count]:
        print(f"  {seconds:8.1f} s  {output}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    junit = os.path.join(build, "test-results.xml")
    if os.path.exists(junit):
        slowest_tests(junit, count)
    ninja_log = os.path.join(build, ".ninja_log")
    if os.path.exists(ninja_log):
        slowest_steps(ninja_log, count)


if __name__ == "__main__":
    main()
