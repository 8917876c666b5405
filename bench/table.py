#!/usr/bin/env python3
"""Prints bench/run's table from the figures it collected.

Usage: table.py RESULTS_DIR

RESULTS_DIR holds, one line per run:
  upload.txt, download.txt, ref_upload.txt, ref_download.txt  "USER_S SYS_S MAXRSS_KB WALL_S EXIT"
  upload_split.txt  the same for the upload split under the default request budget (optional)
and one line each:
  sizes.txt   "CSV_BYTES ANSWER_BYTES"
  noop.txt    "MEDIAN_MS MIN_MS CPU_MEDIAN_MS RUNS"
  true.txt    "MEDIAN_MS MIN_MS CPU_MEDIAN_MS RUNS"  (the same for /bin/true)

Of several runs of one command, the run with the median CPU time is shown, with the largest
peak RSS of them all. Sizes are in MB of 10^6 bytes, RSS included.
"""

import os
import sys

MB = 1e6
MISSED = "target missed"
# Targets: the reference's CPU time over quillmark's, at least; quillmark's peak RSS over the
# size of the data it handles, at most; the no-op run's median wall time, below.
MIN_CPU_RATIO = 10.0
MAX_RSS_RATIO = 2.5
MAX_NOOP_MS = 10.0

COLUMNS = ("", "quillmark CPU s", "reference CPU s", "CPU ratio", "quillmark RSS MB", "size MB",
           "RSS/size", "reference RSS MB", "wall s q/ref", "runs")


def runs(directory, name):
    """(cpu seconds of the median run, wall seconds of that run, peak rss bytes, run count)."""
    figures = []
    for line in open(os.path.join(directory, name)):
        if line.strip():
            user, system, rss_kb, wall, _ = line.split()
            figures.append((float(user) + float(system), float(wall), int(rss_kb) * 1024))
    figures.sort()
    cpu, wall, _ = figures[(len(figures) - 1) // 2]
    return cpu, wall, max(f[2] for f in figures), len(figures)


def numbers(directory, name):
    return open(os.path.join(directory, name)).read().split()


def table_line(cells):
    """The cells under COLUMNS: the first left-aligned, the others right-aligned."""
    widths = [max(len(c), 9) for c in COLUMNS]
    return "  ".join([cells[0].ljust(widths[0])] +
                     [cell.rjust(width) for cell, width in zip(cells[1:], widths[1:])])


def transfer_line(directory, label, ours, theirs, size):
    cpu, wall, rss, count = runs(directory, ours)
    ref_cpu, ref_wall, ref_rss, _ = runs(directory, theirs)
    ratio = ref_cpu / cpu if cpu > 0 else float("inf")
    rss_ratio = rss / size
    notes = []
    if ratio < MIN_CPU_RATIO:
        notes.append("%s (CPU ratio < %gx)" % (MISSED, MIN_CPU_RATIO))
    if rss_ratio > MAX_RSS_RATIO:
        notes.append("%s (RSS > %gx size)" % (MISSED, MAX_RSS_RATIO))
    cells = (label, "%.2f" % cpu, "%.2f" % ref_cpu, "%.1fx" % ratio, "%.1f" % (rss / MB),
             "%.1f" % (size / MB), "%.2fx" % rss_ratio, "%.1f" % (ref_rss / MB),
             "%.1f/%.1f" % (wall, ref_wall), str(count))
    return table_line(cells) + "  " + ("; ".join(notes) or "ok")


# Targets of the split upload against the one-request upload: CPU within this share more, peak
# RSS no higher.
MAX_SPLIT_CPU_EXCESS = 0.10


def split_lines(directory):
    """The split upload next to the one-request upload, when it was measured."""
    if not os.path.exists(os.path.join(directory, "upload_split.txt")):
        return []
    cpu, wall, rss, count = runs(directory, "upload.txt")
    split_cpu, split_wall, split_rss, _ = runs(directory, "upload_split.txt")
    notes = []
    if split_cpu > cpu * (1 + MAX_SPLIT_CPU_EXCESS):
        notes.append("%s (CPU > one request + %d%%)" % (MISSED, MAX_SPLIT_CPU_EXCESS * 100))
    if split_rss > rss:
        notes.append("%s (RSS above one request's)" % MISSED)
    return [
        "",
        "upload               one request   split (default budget)",
        "CPU s                %11.2f   %22.2f" % (cpu, split_cpu),
        "peak RSS MB          %11.1f   %22.1f" % (rss / MB, split_rss / MB),
        "wall s               %11.1f   %22.1f" % (wall, split_wall),
        "split/one: CPU %+.1f%%, RSS %+.1f%%  %s" % (
            (split_cpu / cpu - 1) * 100 if cpu > 0 else 0.0,
            (split_rss / rss - 1) * 100 if rss > 0 else 0.0, "; ".join(notes) or "ok"),
    ]


def main():
    directory = sys.argv[1]
    csv_bytes, answer_bytes = (int(x) for x in numbers(directory, "sizes.txt"))
    print(table_line(COLUMNS))
    print(transfer_line(directory, "upload", "upload.txt", "ref_upload.txt", csv_bytes))
    print(transfer_line(directory, "download", "download.txt", "ref_download.txt", answer_bytes))
    print("(size: the CSV file for upload, the values answer for download; targets: CPU ratio >= "
          "%gx, RSS/size <= %gx)" % (MIN_CPU_RATIO, MAX_RSS_RATIO))
    for line in split_lines(directory):
        print(line)

    median, fastest, cpu, count = numbers(directory, "noop.txt")
    true_median = numbers(directory, "true.txt")[0]
    note = "ok" if float(median) < MAX_NOOP_MS else "%s (>= %g ms)" % (MISSED, MAX_NOOP_MS)
    print("no-op run: median %s ms wall (fastest %s ms, CPU %s ms per run) over %s runs; "
          "/bin/true median %s ms  %s" % (median, fastest, cpu, count, true_median, note))


if __name__ == "__main__":
    main()
