"""Reads `llvm-cov report -show-functions` on standard input and prints the line and branch
coverage of the named functions of one harness, one row each and a total.

    fuzz-coverage-table.py HARNESS FUNCTION...   (NAME::* takes every function of NAME)
"""

import re
import sys


def rows(lines):
    """(function name without its arguments, lines, missed lines, branches, missed branches)."""
    for line in lines:
        fields = line.split()
        if len(fields) < 10 or not re.fullmatch(r"\d+", fields[-9]):
            continue
        name = " ".join(fields[:-9])
        if name == "TOTAL":
            continue
        short = re.sub(r"\[abi:\w+\]", "", name.split("(")[0])
        yield short, int(fields[-6]), int(fields[-5]), int(fields[-3]), int(fields[-2])


def wanted(name, patterns):
    return any(name == p or (p.endswith("::*") and name.startswith(p[:-1])) for p in patterns)


def percent(covered, total):
    return "%d/%d %3.0f%%" % (covered, total, 100.0 * covered / total) if total else "-"


def main():
    harness, patterns = sys.argv[1], sys.argv[2:]
    seen = {}
    for name, lines, missed, branches, bmissed in rows(sys.stdin):
        if wanted(name, patterns) and name not in seen:  # a header's inline function once
            seen[name] = (lines, missed, branches, bmissed)
    total = [0, 0, 0, 0]
    for name, (lines, missed, branches, bmissed) in seen.items():
        print("%-24s %-42s %14s %14s" % (harness, name, percent(lines - missed, lines),
                                         percent(branches - bmissed, branches)))
        total = [t + v for t, v in zip(total, (lines, missed, branches, bmissed))]
    print("%-24s %-42s %14s %14s" % (harness, "TOTAL", percent(total[0] - total[1], total[0]),
                                     percent(total[2] - total[3], total[2])))


if __name__ == "__main__":
    main()
