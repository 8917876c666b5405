#!/usr/bin/env python3
"""Prints bench/run's table of peak RSS by document size.

Usage: size_table.py BY_SIZE_DIR N,N,...

BY_SIZE_DIR holds a folder per number of records N, with one line per run ("USER_S SYS_S
MAXRSS_KB WALL_S EXIT") in upload.txt and download.txt for the new binary and, when a previous
binary was measured, prev_upload.txt and prev_download.txt.

A row per size shows the median peak RSS of each binary's upload and download (the lowest and
highest run in brackets when there were several) and marks the new binary's against the target,
under MAX_RSS_MB; a last line gives, for each, the largest size's median over the smallest's.
"""

import os
import sys

from table import MB, MISSED, Runs
from previous_table import MAX_RSS_MB


def runs_or_none(directory, name):
    return Runs(directory, name) if os.path.exists(os.path.join(directory, name)) else None


def main():
    directory = sys.argv[1]
    sizes = [int(n) for n in sys.argv[2].split(",")]
    previous = os.path.exists(os.path.join(directory, str(sizes[0]), "prev_upload.txt"))
    columns = ["records", "upload new MB", "download new MB"]
    if previous:
        columns[2:2] = ["upload previous MB"]
        columns.append("download previous MB")
    lines = [columns]
    medians = {}
    for n in sizes:
        folder = os.path.join(directory, str(n))
        cells = [str(n)]
        marks = []
        for mode in ("upload", "download"):
            for who in ("", "prev_") if previous else ("",):
                runs = runs_or_none(folder, who + mode + ".txt")
                cells.append(runs.rss_text() if runs else "-")
                if runs:
                    medians.setdefault(who + mode, []).append(runs.peak_rss)
                if runs and not who:
                    marks.append("%s %s" % (mode, "met" if runs.peak_rss < MAX_RSS_MB * MB
                                            else MISSED))
        lines.append(cells + ["< %g MB: %s" % (MAX_RSS_MB, ", ".join(marks))])
    widths = [max(len(line[i]) for line in lines) for i in range(len(columns))]
    for line in lines:
        print("  ".join(c.rjust(w) for c, w in zip(line, widths)) +
              ("  " + line[len(columns)] if len(line) > len(columns) else ""))
    if len(sizes) > 1:
        growth = []
        for key, label in (("upload", "new upload"), ("download", "new download"),
                           ("prev_upload", "previous upload"),
                           ("prev_download", "previous download")):
            values = medians.get(key)
            if values and len(values) == len(sizes) and values[0] > 0:
                growth.append("%s %.2fx" % (label, values[-1] / values[0]))
        print("(peak RSS in MB of 10^6 bytes, median of the runs, lowest-highest in brackets; "
              "%d records against %d:\n %s)" % (sizes[-1], sizes[0], ", ".join(growth)))


if __name__ == "__main__":
    main()
