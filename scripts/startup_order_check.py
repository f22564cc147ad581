#!/usr/bin/env python3
"""Fails when the release link's function order has gone stale: counts the names of
src/startup-order.txt that the linked executable no longer defines (the names lld skips, silently,
since the link turns its warning off) and fails above a share of them.

usage: startup_order_check.py ORDER_FILE SYMBOLS_EXECUTABLE [MAX_SKIPPED_SHARE]
"""
import subprocess
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    order_file, executable = sys.argv[1], sys.argv[2]
    max_share = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
    with open(order_file) as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    nm = subprocess.run(["nm", "--defined-only", executable], check=True, capture_output=True,
                        text=True).stdout
    defined = {fields[-1] for fields in (line.split() for line in nm.splitlines()) if fields}
    skipped = [n for n in names if n not in defined]
    share = len(skipped) / len(names) if names else 0.0
    print(f"startup order: {len(skipped)} of {len(names)} names skipped by the link "
          f"({share:.1%}, at most {max_share:.0%} allowed)")
    for name in skipped[:10]:
        print(f"  skipped: {name}")
    if share > max_share:
        print("startup order: stale; regenerate it with `make startup-order`", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
