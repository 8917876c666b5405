#!/usr/bin/env python3
"""The download's local work done with the Python standard library, as a yardstick.

Usage: reference_download.py ANSWER_JSON OUT_CSV

Decodes a saved values answer with json.loads and writes its rows with csv.writer (LF line ends)
to OUT_CSV. Prints the row count.
"""

import csv
import json
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        answer = json.loads(f.read())
    rows = answer.get("values", [])
    with open(sys.argv[2], "w", encoding="utf-8", newline="") as out:
        csv.writer(out, lineterminator="\n").writerows(rows)
    print("reference download: %d rows" % len(rows), file=sys.stderr)


if __name__ == "__main__":
    main()
