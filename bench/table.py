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

Of several runs of one command, the median CPU time (user + system) and the median peak RSS are
shown, each with the lowest and highest of the runs in brackets: the machine's noise. The wall
time is that of the run with the median CPU time. Sizes are in MB of 10^6 bytes, RSS included.
"""

import os
import statistics
import sys

MB = 1e6
MISSED = "target missed"
# Targets: the reference's CPU time over quillmark's, at least; quillmark's CPU seconds, at most;
# quillmark's peak RSS over the size of the data it handles, at most; the no-op run's median wall
# time, below.
MIN_CPU_RATIO = 10.0
MAX_CPU_SECONDS = {"upload": 0.7, "download": 0.6}
MAX_RSS_RATIO = 2.5
MAX_NOOP_MS = 10.0

COLUMNS = ("", "quillmark CPU s", "reference CPU s", "CPU ratio", "quillmark RSS MB", "size MB",
           "RSS/size", "reference RSS MB", "wall s q/ref", "runs")


class Runs:
    """The figures of several runs of one command."""

    def __init__(self, directory, name):
        self.cpus, self.walls, self.rss = [], [], []
        for line in open(os.path.join(directory, name)):
            if line.strip():
                user, system, rss_kb, wall, _ = line.split()
                self.cpus.append(float(user) + float(system))
                self.walls.append(float(wall))
                self.rss.append(int(rss_kb) * 1024)
        self.count = len(self.cpus)
        self.cpu = statistics.median(self.cpus)
        self.peak_rss = statistics.median(self.rss)
        # The wall time of the run with the median CPU time (the lower middle one of an even count).
        order = sorted(range(self.count), key=lambda i: self.cpus[i])
        self.wall = self.walls[order[(self.count - 1) // 2]]

    def cpu_text(self):
        return spread("%.2f", self.cpu, self.cpus)

    def rss_text(self):
        return spread("%.1f", self.peak_rss / MB, [r / MB for r in self.rss])


def spread(form, median, values):
    """The median with the lowest and highest value, as "0.55 (0.50-0.61)"; one run shows alone."""
    if len(values) < 2:
        return form % median
    return (form + " (" + form + "-" + form + ")") % (median, min(values), max(values))


def numbers(directory, name):
    return open(os.path.join(directory, name)).read().split()


def table_lines(rows):
    """COLUMNS and the rows under them: the first column left-aligned, the others right-aligned."""
    rows = [COLUMNS] + rows
    widths = [max(max(len(row[i]) for row in rows), 9) for i in range(len(COLUMNS))]
    lines = []
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(cells) + ("  " + row[len(COLUMNS)] if len(row) > len(COLUMNS) else ""))
    return lines


def transfer_row(directory, label, ours, theirs, size):
    quillmark = Runs(directory, ours)
    reference = Runs(directory, theirs)
    ratio = reference.cpu / quillmark.cpu if quillmark.cpu > 0 else float("inf")
    rss_ratio = quillmark.peak_rss / size
    notes = []
    if quillmark.cpu > MAX_CPU_SECONDS[label]:
        notes.append("%s (CPU > %g s)" % (MISSED, MAX_CPU_SECONDS[label]))
    if ratio < MIN_CPU_RATIO:
        notes.append("%s (CPU ratio < %gx)" % (MISSED, MIN_CPU_RATIO))
    if rss_ratio > MAX_RSS_RATIO:
        notes.append("%s (RSS > %gx size)" % (MISSED, MAX_RSS_RATIO))
    return (label, quillmark.cpu_text(), reference.cpu_text(), "%.1fx" % ratio,
            quillmark.rss_text(), "%.1f" % (size / MB), "%.2fx" % rss_ratio, reference.rss_text(),
            "%.1f/%.1f" % (quillmark.wall, reference.wall),
            str(quillmark.count) if quillmark.count == reference.count
            else "%d/%d" % (quillmark.count, reference.count),
            "; ".join(notes) or "ok")


# Targets of the split upload against the one-request upload: CPU within this share more, peak
# RSS no higher.
MAX_SPLIT_CPU_EXCESS = 0.10


def split_lines(directory):
    """The split upload next to the one-request upload, when it was measured."""
    if not os.path.exists(os.path.join(directory, "upload_split.txt")):
        return []
    one = Runs(directory, "upload.txt")
    split = Runs(directory, "upload_split.txt")
    cpu, rss = one.cpu, one.peak_rss
    split_cpu, split_rss = split.cpu, split.peak_rss
    notes = []
    if split_cpu > cpu * (1 + MAX_SPLIT_CPU_EXCESS):
        notes.append("%s (CPU > one request + %d%%)" % (MISSED, MAX_SPLIT_CPU_EXCESS * 100))
    if split_rss > rss:
        notes.append("%s (RSS above one request's)" % MISSED)
    return [
        "",
        "upload               %22s   %22s" % ("one request", "split (default budget)"),
        "CPU s                %22s   %22s" % (one.cpu_text(), split.cpu_text()),
        "peak RSS MB          %22s   %22s" % (one.rss_text(), split.rss_text()),
        "wall s               %22.1f   %22.1f" % (one.wall, split.wall),
        "split/one: CPU %+.1f%%, RSS %+.1f%%  %s" % (
            (split_cpu / cpu - 1) * 100 if cpu > 0 else 0.0,
            (split_rss / rss - 1) * 100 if rss > 0 else 0.0, "; ".join(notes) or "ok"),
    ]


def main():
    directory = sys.argv[1]
    csv_bytes, answer_bytes = (int(x) for x in numbers(directory, "sizes.txt"))
    for line in table_lines([
            transfer_row(directory, "upload", "upload.txt", "ref_upload.txt", csv_bytes),
            transfer_row(directory, "download", "download.txt", "ref_download.txt", answer_bytes)]):
        print(line)
    print("(medians of the runs, lowest-highest in brackets; size: the CSV file for upload, the "
          "values answer for download;\n targets: CPU <= %g s up, %g s down; CPU ratio >= %gx; "
          "RSS/size <= %gx)" % (MAX_CPU_SECONDS["upload"], MAX_CPU_SECONDS["download"],
                               MIN_CPU_RATIO, MAX_RSS_RATIO))
    for line in split_lines(directory):
        print(line)

    median, fastest, cpu, count = numbers(directory, "noop.txt")
    true_median = numbers(directory, "true.txt")[0]
    note = "ok" if float(median) < MAX_NOOP_MS else "%s (>= %g ms)" % (MISSED, MAX_NOOP_MS)
    print("no-op run: median %s ms wall (fastest %s ms, CPU %s ms per run) over %s runs; "
          "/bin/true median %s ms  %s" % (median, fastest, cpu, count, true_median, note))


if __name__ == "__main__":
    main()
