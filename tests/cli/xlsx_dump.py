#!/usr/bin/python3
"""Prints a workbook as openpyxl reads it, as JSON: for each sheet its name,
frozen cell, autofilter range and cells (type, value, number format, bold).
Date-times are ISO text, durations seconds; the C++ tests compare them."""
import datetime
import json
import sys

import openpyxl


def cell(c):
    v = c.value
    if v is None:
        return None
    out = {"f": c.number_format, "b": bool(c.font and c.font.b)}
    if isinstance(v, datetime.datetime):
        out.update(t="datetime", v=v.strftime("%Y-%m-%d %H:%M:%S"))
    elif isinstance(v, datetime.timedelta):
        out.update(t="duration", v=round(v.total_seconds()))
    elif isinstance(v, datetime.time):
        out.update(t="duration", v=v.hour * 3600 + v.minute * 60 + v.second)
    elif isinstance(v, bool):
        out.update(t="bool", v=v)
    elif isinstance(v, (int, float)):
        out.update(t="number", v=v)
    else:
        out.update(t="text", v=str(v))
    return out


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    sheets = []
    for ws in book.worksheets:
        rows = [[cell(c) for c in row] for row in ws.iter_rows()]
        sheets.append({"name": ws.title, "freeze": ws.freeze_panes,
                       "filter": ws.auto_filter.ref, "rows": rows})
    json.dump(sheets, sys.stdout)


if __name__ == "__main__":
    main()
