#!/usr/bin/env python3
"""The peak memory of a command and every process it starts, at once.

Usage: benchmarks/peak_memory.py [--interval MS] COMMAND [ARG...]

Runs COMMAND and every INTERVAL milliseconds (default 5) adds up the memory
of it and all its descendants (its helpers' keepers and their programs too,
whatever their process group): the resident set (RSS, which counts a shared
library once in every process that maps it) and the proportional set (PSS,
each shared page divided among the processes that share it: what the
processes take from the machine together), and the private pages alone (USS:
what ending them would give back). When the command ends, prints one
line on stderr:

    peak: RSS 1234.5 MiB (17 processes), PSS 456.7 MiB, private 401.2 MiB; wall 3.21 s

and exits with the command's status. The samples miss anything shorter than
an interval.
"""
import os
import subprocess
import sys
import time


def children_of():
    """Each process's parent, for every process now alive."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the fields after it do not.
        fields = stat[stat.rfind(b")") + 2:].split()
        parents[int(name)] = int(fields[1])
    return parents


def tree(root):
    parents = children_of()
    kids = {}
    for pid, ppid in parents.items():
        kids.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def memory_kib(pid):
    """RSS, PSS and USS of one process in KiB, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            rss = pss = uss = 0
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Private_"):
                    uss += int(line.split()[1])
            return rss, pss, uss
    except OSError:
        return None


def main():
    args = sys.argv[1:]
    interval = 0.005
    if args[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if args[:1] == ["--interval"]:
        interval = float(args[1]) / 1000
        args = args[2:]
    if not args:
        print("peak_memory.py: no command given", file=sys.stderr)
        return 2
    start = time.monotonic()
    child = subprocess.Popen(args)
    peak_rss = peak_pss = peak_uss = 0
    peak_count = 0
    while child.poll() is None:
        rss = pss = uss = count = 0
        for pid in tree(child.pid):
            m = memory_kib(pid)
            if m and m[0] > 0:
                rss += m[0]
                pss += m[1]
                uss += m[2]
                count += 1
        if rss > peak_rss:
            peak_rss, peak_count = rss, count
        peak_pss = max(peak_pss, pss)
        peak_uss = max(peak_uss, uss)
        time.sleep(interval)
    wall = time.monotonic() - start
    print(f"peak: RSS {peak_rss / 1024:.1f} MiB ({peak_count} processes), PSS {peak_pss / 1024:.1f} MiB, "
          f"private {peak_uss / 1024:.1f} MiB; "
          f"wall {wall:.2f} s", file=sys.stderr)
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
