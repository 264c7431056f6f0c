#!/usr/bin/env python3
"""The export as a user might write it in Python with the standard library.

It reads the same rows as tarnwick-cli (same query, same window, same
duplicate filter), decodes each blob with struct and writes the same nine CSV
columns with the csv module. The benchmark times it as the everyday
alternative to the tool. Numbers are written with '%g', so exponents have two
digits where the tool writes three; otherwise the file is the tool's.

usage: export_baseline.py --db-path DIR --export-path DIR --devidno ID
                          --start YYYY-MM-DD --end YYYY-MM-DD
"""

import argparse
import csv
import datetime
import os
import re
import sqlite3
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def engine_query():
    """The export's query as store/trackquery.h spells it, so that every
    command the benchmark compares runs the query the engine runs."""
    with open(os.path.join(ROOT, "store", "trackquery.h"), encoding="utf-8") as f:
        header = f.read()
    definition = header[header.index("kTrackQuery ="):]
    return "".join(re.findall(r'"([^"]*)"', definition[:definition.index(";")]))


# Its parameters ?1 ?2 ?3 take the device and the window in that order.
QUERY = engine_query()
HEADER = ["No", "devIDNO", "datetime", "Lat", "Lng", "Speed", "Mileage", "Fuel", "ParkingTime"]
HEADER_STRUCT = struct.Struct("<4xiiHH4xI4x")  # lng, lat, unused, speed word, packed time
ITEM_HEAD = struct.Struct("<HB")
TAG_PARKING, TAG_FUEL, TAG_MILEAGE = 261, 262, 263


def decode(blob):
    """Returns (time, speed, fuel, mileage, lng, lat, parking) raw integers."""
    head = blob[:28].ljust(28, b"\0")
    lng, lat, _, speed_word, packed = HEADER_STRUCT.unpack(head)
    fuel = mileage = parking = 0
    pos, end = 28, len(blob)
    while pos + 3 <= end:
        tag, length = ITEM_HEAD.unpack_from(blob, pos)
        pos += 3
        if length == 0:
            continue
        data = blob[pos:pos + length]
        pos += length
        value = int.from_bytes(data[:4].ljust(4, b"\0"), "little")
        if tag == TAG_PARKING:
            parking = value - (1 << 32) if value >= 1 << 31 else value
        elif tag == TAG_FUEL:
            fuel = value & 0x3FFFF
        elif tag == TAG_MILEAGE:
            mileage = value
    return packed, speed_word & 0x3FFF, fuel, mileage, lng, lat, parking


def time_text(packed):
    return "%04d-%02d-%02d %02d:%02d:%02d" % (
        (packed & 0x3F) + 2000, (packed >> 6) & 0xF, (packed >> 10) & 0x1F,
        (packed >> 15) & 0x1F, (packed >> 20) & 0x3F, packed >> 26)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db-path", required=True)
    parser.add_argument("--export-path", required=True)
    parser.add_argument("--devidno", required=True)
    parser.add_argument("--start", required=True, type=datetime.date.fromisoformat)
    parser.add_argument("--end", required=True, type=datetime.date.fromisoformat)
    args = parser.parse_args()

    window = (args.start.isoformat() + " 00:00:00",
              (args.end + datetime.timedelta(days=1)).isoformat() + " 00:00:00")
    out_path = os.path.join(args.export_path, "gps_%s.csv" % args.devidno)
    record_no = 1
    with open(out_path, "w", newline="") as out:
        writer = csv.writer(out, lineterminator="\r\n")
        writer.writerow(HEADER)
        day = args.start
        while day <= args.end:
            path = os.path.join(args.db_path, day.isoformat() + ".dat")
            day += datetime.timedelta(days=1)
            if not os.path.exists(path):
                continue
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
            try:
                last_time = None
                for dev, gpstime, blob in db.execute(QUERY, (args.devidno,) + window):
                    if gpstime == last_time:
                        continue
                    last_time = gpstime
                    if not blob:
                        continue
                    packed, speed, fuel, mileage, lng, lat, parking = decode(blob)
                    writer.writerow([
                        record_no, dev, time_text(packed),
                        "%g" % (lat / 1000000.0), "%g" % (lng / 1000000.0),
                        "%g" % (speed / 10.0), "%g" % (mileage / 1000.0),
                        "%g" % (fuel / 100.0), parking])
                    record_no += 1
            finally:
                db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
