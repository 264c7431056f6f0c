#!/usr/bin/env python3
"""Sums a `perf report --sort dso,symbol --stdio` listing (on stdin) into
the parts of an export's work and prints them, largest first, as shares and
as CPU time per row read (usage: profile_parts.py RUN ROWS)."""

import re
import sys

# First match wins: (part, dso pattern, symbol pattern).
PARTS = [
    ("sqlite: stepping, seeks, columns", r"libsqlite3", r""),
    ("blob decode", r"", r"DecodeGpsBlob|DecodeGpsRecord"),
    ("number and time formatting", r"",
     r"FormatScaled|FormatFixed|FormatGeneral|PutZeroPadded|to_chars|AppendBody|AppendRecordCells"),
    ("track checks", r"", r"TrackChecker"),
    ("routing rows to devices", r"",
     r"SlotOf|LookUpSlot|Accept|ReadScan|ReadPerDevice|ReadInTimeOrder|ReadIndex|DayChunk::Device|"
     r"SQLiteStatement|SlotTable|InWindow|Listing|ListFromIndex|FindEmptyTimes"),
    ("writing: lines to files, write calls", r"",
     r"WriteTrackBodies|WritePending|Flush|__write|copy_folio|ext4|iomap|filemap|jbd2"),
    ("page faults, mapping", r"kernel",
     r"fault|pvm_irq|set_pte|set_pmd|folio|unmap|mmap|zap|page|lru|clear_page"),
    ("memory copies (libc)", r"libc", r"mem(move|cpy|cmp|set)"),
    ("threads, waits", r"", r"futex|pthread|cond_|mutex|sched|schedule"),
    ("start-up, loading, other kernel", r"kernel|ld-linux", r""),
]


def main():
    run = sys.argv[1] if len(sys.argv) > 1 else "?"
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    totals = {}
    event_ns = 0  # cpu-clock counts nanoseconds
    line_re = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*?)\s*$")
    for line in sys.stdin:
        if line.startswith("# Event count (approx.):"):
            event_ns = int(line.split(":")[1])
        m = line_re.match(line)
        if not m:
            continue
        share, dso, symbol = float(m.group(1)), m.group(2), m.group(3)
        part = "other"
        for name, dso_re, sym_re in PARTS:
            if re.search(dso_re, dso) and re.search(sym_re, symbol):
                part = name
                break
        totals[part] = totals.get(part, 0.0) + share
    print("%s: %.3f s of CPU, %d rows read" % (run, event_ns / 1e9, rows))
    for part, share in sorted(totals.items(), key=lambda kv: -kv[1]):
        per_row = event_ns * share / 100.0 / rows if rows else 0.0
        print("  %5.1f %%  %7.1f ns/row  %s" % (share, per_row, part))


if __name__ == "__main__":
    main()
