#!/usr/bin/env python3
"""Writes a deterministic CSV document for the upload and download benchmarks.

Usage: gen_csv.py OUTPUT [--rows N] [--seed S]

Ten fields per record, LF line ends. The text mixes plain ASCII, numbers, dates, multibyte UTF-8
(accented Latin, Greek, Cyrillic, CJK, emoji) and fields that need quoting: commas, doubled
quotes and embedded line ends. Fields are quoted exactly when they hold a comma, a double quote
or LF, never empty and never start with white space, so that writing the same cells back as CSV
gives the same bytes: a download of an uploaded file can be compared with cmp.

The default of 1,000,000 records comes to about 100 MB.
"""

import argparse
import os
import random
import sys

PLAIN_WORDS = (
    "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
    "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu invoice "
    "ledger account balance transfer pending settled refund & total"
).split()

UTF8_WORDS = (
    "café naïve façade jalapeño Zürich São_Paulo Ελληνικά αβγ Привет мир Ünïcödé "
    "日本語 東京 中文字符 한국어 서울 😀 🚀 ✓ € £ ¥ → ½ ñandú Øresund Łódź"
).split()

NAMES = ("Smith", "Jones", "Müller", "García", "Dubois", "Rossi", "Kowalski", "Tanaka", "Ольга")


def quote(field):
    if "," in field or '"' in field or "\n" in field:
        return '"' + field.replace('"', '""') + '"'
    return field


def words(rng, pool, low, high):
    return " ".join(rng.choice(pool) for _ in range(rng.randint(low, high)))


# One maker per column after the first (the first is the record number). Each returns the cell
# text, unquoted.
def plain(rng):
    return words(rng, PLAIN_WORDS, 1, 3)


def amount(rng):
    return "%d.%02d" % (rng.randint(0, 99999), rng.randint(0, 99))


def date(rng):
    return "20%02d-%02d-%02d" % (rng.randint(10, 29), rng.randint(1, 12), rng.randint(1, 28))


def utf8_text(rng):
    return words(rng, UTF8_WORDS, 1, 2)


def with_comma(rng):
    if rng.random() < 0.5:
        return "%s, %s" % (rng.choice(NAMES), rng.choice(NAMES)[0])
    return rng.choice(NAMES)


def with_quotes(rng):
    if rng.random() < 0.3:
        return 'say "%s"' % rng.choice(PLAIN_WORDS)
    return rng.choice(PLAIN_WORDS)


def multiline(rng):
    if rng.random() < 0.15:
        return "%s\n%s" % (rng.choice(PLAIN_WORDS), rng.choice(UTF8_WORDS))
    return rng.choice(PLAIN_WORDS)


def mixed(rng):
    pick = rng.random()
    if pick < 0.1:
        return '%s, "%s"' % (rng.choice(UTF8_WORDS), rng.choice(NAMES))
    if pick < 0.5:
        return words(rng, PLAIN_WORDS + UTF8_WORDS, 1, 2)
    return str(rng.randint(0, 10**6))


def code(rng):
    return "%c%c-%06d" % (rng.randint(65, 90), rng.randint(65, 90), rng.randint(0, 999999))


MAKERS = (plain, amount, date, utf8_text, with_comma, with_quotes, multiline, mixed, code)
# Distinct encoded cells per column; records draw from these so that generation stays fast.
POOL_SIZE = 1 << 16


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    pools = [[quote(make(rng)) for _ in range(POOL_SIZE)] for make in MAKERS]
    temporary = args.output + ".partial"
    with open(temporary, "w", encoding="utf-8", newline="") as out:
        batch = []
        for row in range(args.rows):
            cells = [str(row + 1)]
            for pool in pools:
                cells.append(pool[rng.getrandbits(16)])
            batch.append(",".join(cells))
            if len(batch) == 10_000:
                out.write("\n".join(batch) + "\n")
                batch.clear()
        if batch:
            out.write("\n".join(batch) + "\n")
    os.replace(temporary, args.output)
    print("wrote %s: %d records, %d bytes" % (args.output, args.rows, os.path.getsize(args.output)),
          file=sys.stderr)


if __name__ == "__main__":
    main()
