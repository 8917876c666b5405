#!/usr/bin/env python3
"""The upload's local work done with the Python standard library, as a yardstick.

Usage: reference_upload.py CSV_FILE

Reads the whole file with csv.reader into a list of rows, then encodes the append body
({"majorDimension":"ROWS","values":rows}) with json.dumps and to UTF-8 bytes, as the tool sends
it: compact separators, non-ASCII text left as UTF-8. Prints the row count and body size.
"""

import csv
import json
import sys


def main():
    with open(sys.argv[1], encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    body = json.dumps({"majorDimension": "ROWS", "values": rows}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")
    print("reference upload: %d rows, body %d bytes" % (len(rows), len(body)), file=sys.stderr)


if __name__ == "__main__":
    main()
