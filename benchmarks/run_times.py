#!/usr/bin/env python3
"""Short commands timed in turn, many times each.

Usage: benchmarks/run_times.py RUNS NAME -- COMMAND... [NAME -- COMMAND...]

Runs each command RUNS times, one after the other in turn (so that a busy
moment of the machine weighs on each alike), its output thrown away, and
prints one line a command, tab-separated:

    NAME  least wall ms  median wall ms  least CPU ms  median CPU ms

The wall time runs from the start of the process to its end as its parent
sees it; the CPU time is the process's and its children's, user and system
(from wait4). A command that fails ends the script with its status.
"""
import os
import statistics
import sys
import time


def parse(args):
    commands = []
    while args:
        name = args[0]
        if len(args) < 3 or args[1] != "--":
            raise SystemExit("run_times.py: expected NAME -- COMMAND...")
        rest = args[2:]
        end = len(rest)
        for i in range(len(rest) - 1):
            if rest[i + 1] == "--" and i + 2 < len(rest):
                end = i
                break
        commands.append((name, rest[:end]))
        args = rest[end:]
    return commands


def run_once(command):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"run_times.py: {' '.join(command)} failed ({os.waitstatus_to_exitcode(status)})")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    runs = int(sys.argv[1])
    commands = parse(sys.argv[2:])
    walls = {name: [] for name, _ in commands}
    cpus = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, command in commands:
            w, c = run_once(command)
            walls[name].append(w)
            cpus[name].append(c)
    for name, _ in commands:
        print(f"{name}\t{min(walls[name]):.2f}\t{statistics.median(walls[name]):.2f}\t"
              f"{min(cpus[name]):.2f}\t{statistics.median(cpus[name]):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
