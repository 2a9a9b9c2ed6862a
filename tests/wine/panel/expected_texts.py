#!/usr/bin/env python3
"""Prints what the panel's no-device dialog must show in one language, taken from the panel's
string source, in panel_probe's form (caption and control lines, sorted):

    expected_texts.py TSV LANGUAGE_CODE

Texts stay escaped as the source writes them (\\n, \\t, \\\\), which is also how the probe
writes what it reads. With no README installed, the README button is disabled.
"""
import sys

MODEL = "QZ-7K"
TITLE, NO_DEVICE, README, OK = 33088, 33100, 33117, 33114


def main():
    tsv, code = sys.argv[1], sys.argv[2]
    column, strings = None, {}
    with open(tsv, encoding="utf-8") as source:
        for line in source:
            cells = line.rstrip("\r\n").split("\t")
            if not cells[0] or cells[0].startswith("#"):
                continue
            if column is None:
                codes = [c.split(":")[0] for c in cells]
                column = codes.index(code)
                continue
            strings[int(cells[0])] = cells[column]
    lines = [
        f"caption\t{strings[TITLE].replace('__MODEL__', MODEL)}",
        f"control\t1041\t1\t1\t{strings[NO_DEVICE]}",
        f"control\t1035\t0\t1\t{strings[README]}",
        f"control\t1\t1\t1\t{strings[OK]}",
    ]
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main()
