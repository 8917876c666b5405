#!/usr/bin/env python3
"""Prints bench/run's table of the new quillmark binary against a previous one.

Usage: previous_table.py RESULTS_DIR

RESULTS_DIR holds, one line per run ("USER_S SYS_S MAXRSS_KB WALL_S EXIT"), the new binary's
upload.txt, upload_split.txt and download.txt and the previous binary's prev_upload.txt,
prev_upload_split.txt and prev_download.txt; line N of each is round N, in which the two
binaries ran one after the other.

Each row shows the two binaries' median CPU time (user + system) and median peak RSS with the
lowest and highest run in brackets, and the ratio new/previous of the medians with, in brackets,
the lowest and highest ratio within one round. The targets: the new binary's CPU time at most
MAX_CPU_RATIO times the previous binary's, its median peak RSS under MAX_RSS_MB.
"""

import statistics
import sys

from table import MB, MISSED, Runs

MAX_CPU_RATIO = {"upload": 0.75, "download": 0.6}
MAX_RSS_MB = 32.0

# Label, target kind, result file of the new binary (the previous binary's has "prev_" before).
ROWS = (("upload, one request", "upload", "upload.txt"),
        ("upload, split", "upload", "upload_split.txt"),
        ("download", "download", "download.txt"))

COLUMNS = ("", "new CPU s", "previous CPU s", "CPU new/prev", "new RSS MB", "previous RSS MB",
           "RSS new/prev", "runs")


def ratio(new, previous):
    """The ratio of the medians of new and previous, and its text with the lowest and highest
    ratio of one round's pair of runs, as "0.52x (0.49-0.55)"."""
    median = statistics.median(previous)
    value = statistics.median(new) / median if median > 0 else float("inf")
    rounds = [a / b for a, b in zip(new, previous) if b > 0]
    if len(rounds) < 2:
        return value, "%.2fx" % value
    return value, "%.2fx (%.2f-%.2f)" % (value, min(rounds), max(rounds))


def row(directory, label, kind, name):
    new = Runs(directory, name)
    previous = Runs(directory, "prev_" + name)
    cpu_ratio, cpu_ratio_text = ratio(new.cpus, previous.cpus)
    _, rss_ratio_text = ratio(new.rss, previous.rss)
    marks = [
        "CPU <= %gx %s" % (MAX_CPU_RATIO[kind],
                           "met" if cpu_ratio <= MAX_CPU_RATIO[kind] else MISSED),
        "RSS < %g MB %s" % (MAX_RSS_MB, "met" if new.peak_rss < MAX_RSS_MB * MB else MISSED),
    ]
    runs = str(new.count) if new.count == previous.count else "%d/%d" % (new.count, previous.count)
    return (label, new.cpu_text(), previous.cpu_text(), cpu_ratio_text, new.rss_text(),
            previous.rss_text(), rss_ratio_text, runs, "; ".join(marks))


def main():
    directory = sys.argv[1]
    rows = [COLUMNS] + [row(directory, *spec) for spec in ROWS]
    widths = [max(len(r[i]) for r in rows) for i in range(len(COLUMNS))]
    for r in rows:
        cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]
        print("  ".join(cells) + ("  " + r[len(COLUMNS)] if len(r) > len(COLUMNS) else ""))
    print("(medians of the runs, lowest-highest in brackets; for the ratios, the lowest-highest "
          "of one round;\n targets: CPU new/previous <= %gx up, <= %gx down; new RSS < %g MB)"
          % (MAX_CPU_RATIO["upload"], MAX_CPU_RATIO["download"], MAX_RSS_MB))


if __name__ == "__main__":
    main()
