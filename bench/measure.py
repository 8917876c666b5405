#!/usr/bin/env python3
"""Runs a command and reports what it cost.

  measure.py rusage [-o FILE] -- CMD...
      Runs CMD once and writes one line "USER_S SYS_S MAXRSS_KB WALL_S EXIT" (the same figures as
      /usr/bin/time -f '%U %S %M %e %x') to FILE, or to stderr. The figures are the child's own,
      taken with wait4, so nothing else this script runs is counted.

  measure.py wall [--runs N] -- CMD...
      Runs CMD once to warm the caches, then N times (default 21) with its output discarded, and
      prints "MEDIAN_MS MIN_MS CPU_MEDIAN_MS": wall milliseconds per run and the run's user plus
      system milliseconds. Fails when a run exits with a non-zero status.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def run_once(command, quiet):
    """Returns (rusage, wall seconds, exit status) of one run."""
    output = subprocess.DEVNULL if quiet else None
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=output, stderr=output)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)  # already reaped
    return usage, wall, child.returncode


def rusage_mode(args):
    usage, wall, code = run_once(args.command, quiet=False)
    # ru_maxrss counts kilobytes on Linux and bytes on macOS.
    maxrss_kb = usage.ru_maxrss // 1024 if sys.platform == "darwin" else usage.ru_maxrss
    line = "%.3f %.3f %d %.3f %d\n" % (usage.ru_utime, usage.ru_stime, maxrss_kb, wall, code)
    if args.output:
        with open(args.output, "w") as f:
            f.write(line)
    else:
        sys.stderr.write(line)
    return code


def wall_mode(args):
    run_once(args.command, quiet=True)
    walls, cpus = [], []
    for _ in range(args.runs):
        usage, wall, code = run_once(args.command, quiet=True)
        if code != 0:
            print("measure.py: %s exited with status %d" % (args.command[0], code), file=sys.stderr)
            return 1
        walls.append(wall * 1000)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
    print("%.2f %.2f %.2f" % (statistics.median(walls), min(walls), statistics.median(cpus)))
    return 0


def main():
    parser = argparse.ArgumentParser(description="Runs a command and reports what it cost.")
    modes = parser.add_subparsers(dest="mode", required=True)
    rusage = modes.add_parser("rusage")
    rusage.add_argument("-o", "--output")
    rusage.add_argument("command", nargs="+")
    wall = modes.add_parser("wall")
    wall.add_argument("--runs", type=int, default=21)
    wall.add_argument("command", nargs="+")
    args = parser.parse_args()
    return rusage_mode(args) if args.mode == "rusage" else wall_mode(args)


if __name__ == "__main__":
    sys.exit(main())
