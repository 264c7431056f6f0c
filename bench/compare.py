#!/usr/bin/env python3
"""End-to-end comparison of tarnwick-cli with the floor program, the sqlite3
shell and a Python script, on generated stores; then the scale checks.

Run through bench/run.sh, which builds the programs first. Every command is
timed as a whole process (wall clock around fork..wait4) and its peak memory
is the child's maximum resident set, read through /usr/bin/time: a child
forked from this interpreter would report the interpreter's size when that
is larger, since the peak survives exec. Commands are run in rounds,
one of each per round, so that load from other processes on the machine falls
on all of them alike; one warm-up round (page cache, disk) is not counted.
"""

import argparse
import datetime
import json
import math
import hashlib
import os
import re
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from export_baseline import engine_query

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)

DEVICE = "A1"
MONTH_START = datetime.date(2020, 1, 1)
MONTH_DAYS = 31
MONTH_DEVICES = 20
YEAR_START = datetime.date(2021, 1, 1)
YEAR_DAYS = 365
INTERVAL = 30
ROWS_PER_DAY = 86400 // INTERVAL

# The descriptor limit a desktop session starts with. The children get it
# even when this shell has a larger one, so a long export that leaks
# descriptors fails here as it would for a user.
CHILD_NOFILE = 1024


def shell_query():
    """The engine's query for the sqlite3 shell: the blob printed as hex,
    literals in place of the parameters."""
    query = engine_query()
    for old, new in (("gps_data_struct from", "hex(gps_data_struct) from"),
                     ("?1", "{dev}"), ("?2", "{lo}"), ("?3", "{hi}")):
        if old not in query:
            sys.exit("compare: the export's query has changed shape; adapt shell_query()")
        query = query.replace(old, new)
    return query + ";"


QUERY = shell_query()

# Targets.
FLOOR_FACTOR = 1.2          # single-threaded run vs the floor program
DEFAULT_FLOOR_FACTOR = 0.65  # default run (readers on both cores) vs the floor
SHELL_FACTOR = 3.0
YEAR_RSS_MB = 64.0
FLEET_FACTOR = 5.0          # one run of every device vs one run per device
# The listing against the least a listing must do: every row of the month
# stepped on one thread (floor --mmap --all-rows).
LISTING_FLOOR_FACTOR = 0.6
TRIPS_FACTOR = 1.15         # the fleet export with --trips --daily vs without, paired
WORKBOOK_FACTOR = 1.25      # the same with --workbook vs without, paired
FUEL_FACTOR = 1.15          # the fleet export with --fuel vs without, paired
# The end-to-end sections, in the order they run.
SECTIONS = ["month", "fleet", "fleetyear", "trips", "workbook", "accuracy", "fuel", "places",
            "linearity", "empty", "year", "scale", "threads"]
# Visits: 10,000 places (circles, and polygons of up to 1,000 vertices) laid
# over the month store's area; --places adds at most 30 %, paired, and the
# month's peak memory is at most 1.25 x that of its first 16 days (bounded
# by devices and places, not the range; fewer days than the read-ahead
# budget holds, about 11 here, would hold less for a reason of their own).
PLACES_FACTOR = 1.30
PLACES_COUNT = 10000
PLACES_RSS_FACTOR = 1.25
PLACES_PART_DAYS = 16
# The fleet year: 500 devices over 365 days, a fix an hour (4,380,000 rows).
FLEET_YEAR_START = datetime.date(2021, 1, 1)
FLEET_YEAR_DAYS = 365
FLEET_YEAR_DEVICES = 500
FLEET_YEAR_INTERVAL = 3600
# Shown for comparison only: measuring showed them to be the wrong measure
# (stepping the rows in SQLite alone keeps two cores near 8.5 x the Python
# script; a 10-year run without day files is mostly process start).
PYTHON_FACTOR = 10.0
EMPTY_RANGE_SHARE = 0.01

# Large fleets: named devices over two days, a few fixes each.
SCALE_DEVICES = 20000
SCALE_SMALL = 5000            # the fleet the start is compared with, and the map run's
SCALE_DAYS = 2
SCALE_INTERVAL = 6 * 3600
SCALE_UNRELATED = 100000      # files of other programs in a long-lived export folder
START_LINEAR_FACTOR = 5.0     # 4 x the devices: the start at most 5 x as long
START_FOLDER_FACTOR = 1.25    # 100,000 unrelated files: the start at most 1.25 x as long
# Four map formats and --combined make 4 x the files of a CSV-only run (and
# more bytes): at most 1.5 x what that many CSV-only files cost.
MAP_FILES_FACTOR = 1.5


TIME = "/usr/bin/time"

# ---------------------------------------------------------------------------
# Processes

class Sample:
    def __init__(self, wall, user, sys_, maxrss_kb, code, stdout_text):
        self.wall = wall
        self.cpu = user + sys_
        self.maxrss_mb = maxrss_kb / 1024.0
        self.code = code
        self.stdout_text = stdout_text


def _limit_child():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = CHILD_NOFILE if soft == resource.RLIM_INFINITY else min(soft, CHILD_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Command:
    """One program run as a whole process, with optional stdin and stdout
    files; stdout goes to a temporary file when none is given."""

    def __init__(self, name, argv, stdin_path=None, stdout_path=None):
        self.name = name
        self.argv = argv
        self.stdin_path = stdin_path
        self.stdout_path = stdout_path
        self.samples = []

    def run(self, scratch):
        out_path = self.stdout_path or os.path.join(scratch, "stdout.txt")
        err_path = os.path.join(scratch, "stderr.txt")
        rss_path = os.path.join(scratch, "maxrss.txt")
        argv = [TIME, "-f", "%M", "-o", rss_path, "--"] + self.argv
        stdin = open(self.stdin_path, "rb") if self.stdin_path else subprocess.DEVNULL
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            start = time.perf_counter()
            proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err,
                                    preexec_fn=_limit_child)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        with open(rss_path) as f:
            # The last line: a child killed by a signal adds one before it.
            maxrss_kb = int(f.read().split()[-1])
        text = ""
        if self.stdout_path is None:
            with open(out_path, "r", errors="replace") as f:
                text = f.read(4096)
        if proc.returncode != 0:
            with open(err_path, "r", errors="replace") as f:
                detail = f.read(2000).strip()
            raise RuntimeError("%s exited with %d: %s\n%s" % (
                self.name, proc.returncode, " ".join(self.argv), detail or text))
        # CPU time: time's own is negligible beside that of the child it reaped.
        return Sample(wall, usage.ru_utime, usage.ru_stime, maxrss_kb, proc.returncode, text)


class FreshCommand(Command):
    """A command whose export folder is emptied before each run, outside
    its time: renaming over the files of the round before costs what the
    file system takes to free them (seconds for 20,000 files where the disk
    is mounted with discard), which would drown what is compared."""

    def __init__(self, name, argv, folder):
        Command.__init__(self, name, argv)
        self.folder = folder

    def run(self, scratch):
        clear_run_files(self.folder)
        return Command.run(self, scratch)


class Batch:
    """Several commands run one after the other, measured as one: wall and
    CPU time summed, the largest peak memory. With a folder, the export
    files in it are removed first, outside the time (see FreshCommand)."""

    def __init__(self, name, commands, folder=None):
        self.name = name
        self.commands = commands
        self.samples = []
        self.folder = folder

    def run(self, scratch):
        if self.folder:
            clear_run_files(self.folder)
        parts = [c.run(scratch) for c in self.commands]
        sample = Sample(sum(p.wall for p in parts), sum(p.cpu for p in parts), 0,
                        max(p.maxrss_mb for p in parts) * 1024.0, 0, "")
        return sample


def measure(commands, runs, scratch, warmup=1):
    """Runs every command warmup + runs times, in rounds; keeps the last runs."""
    for round_no in range(warmup + runs):
        for cmd in commands:
            sample = cmd.run(scratch)
            if round_no >= warmup:
                cmd.samples.append(sample)


class Stats:
    def __init__(self, samples):
        walls = sorted(s.wall for s in samples)
        self.n = len(walls)
        self.median = statistics.median(walls)
        self.min = walls[0]
        self.max = walls[-1]
        if self.n >= 4:
            q = statistics.quantiles(walls, n=4, method="inclusive")
            self.iqr = q[2] - q[0]
        else:
            self.iqr = self.max - self.min
        self.cpu = statistics.median(s.cpu for s in samples)
        self.maxrss_mb = max(s.maxrss_mb for s in samples)

    @property
    def spread_pct(self):
        return 100.0 * (self.max - self.min) / self.median if self.median > 0 else 0.0


# ---------------------------------------------------------------------------
# Stores

def ensure_store(genstore, folder, start, days, devices, index, interval=INTERVAL):
    """Generates the store unless a complete one with these parameters is
    there. The marker is written last, so an interrupted generation is
    redone."""
    params = "start=%s days=%d devices=%d interval=%d index=%d journal=wal seed=1\n" % (
        start.isoformat(), days, devices, interval, int(index))
    marker = os.path.join(folder, "STORE")
    if os.path.exists(marker):
        with open(marker) as f:
            if f.read() == params:
                return False
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    # WAL from the start: tarnwick-cli switches a day file to WAL when it opens
    # it, so a store in rollback mode would change under the first run.
    argv = [genstore, "--out", folder, "--start", start.isoformat(), "--days", str(days),
            "--devices", str(devices), "--interval", str(interval), "--journal", "wal",
            "--seed", "1"]
    if index:
        argv.append("--index")
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    with open(marker, "w") as f:
        f.write(params)
    return True


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def write_shell_script(path, store, start, end):
    """One .open per existing day file, then the export's query, rows printed
    raw as CSV."""
    lo = start.isoformat() + " 00:00:00"
    hi = (end + datetime.timedelta(days=1)).isoformat() + " 00:00:00"
    query = QUERY.format(dev=sql_literal(DEVICE), lo=sql_literal(lo), hi=sql_literal(hi))
    lines = [".bail on", ".mode csv", ".headers off"]
    day = start
    while day <= end:
        db = os.path.join(store, day.isoformat() + ".dat")
        if os.path.exists(db):
            lines.append('.open --readonly "%s"' % db.replace("\\", "\\\\").replace('"', '\\"'))
            lines.append(query)
        day += datetime.timedelta(days=1)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------------------
# Output

def count_data_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f) - 1


def fmt_s(x):
    return "%.4f" % x if x < 1 else "%.3f" % x


def print_table(title, commands, base):
    print()
    print(title)
    head = "  %-27s %9s  %-17s %7s %6s %8s %6s %9s" % (
        "command", "median s", "min..max s", "IQR s", "x cli", "cpu s", "x cli", "peak RSS")
    print(head)
    print("  " + "-" * (len(head) - 2))
    for cmd in commands:
        st = Stats(cmd.samples)
        ratio = st.median / base.median if base.median > 0 else float("nan")
        cpu_ratio = st.cpu / base.cpu if base.cpu > 0 else float("nan")
        print("  %-27s %9s  %-17s %7s %6.2f %8s %6.2f %6.1f MB" % (
            cmd.name, fmt_s(st.median), fmt_s(st.min) + ".." + fmt_s(st.max),
            fmt_s(st.iqr), ratio, fmt_s(st.cpu), cpu_ratio, st.maxrss_mb))


class Verdicts:
    """One line per target: the figure of the build measured, and with a
    "before" build, that build's figure measured in the same rounds."""

    def __init__(self, before_label=None):
        self.rows = []
        self.before_label = before_label

    def add(self, target, measured, ok, before=None):
        self.rows.append((target, measured, "PASS" if ok else "MISS", before))

    def note(self, target, measured, before=None):
        self.rows.append((target, measured, "----", before))

    def print(self):
        print()
        print("Targets")
        width = max(len(r[0]) for r in self.rows)
        mwidth = max(len(r[1]) for r in self.rows)
        if self.before_label:
            bwidth = max([len(r[3] or "") for r in self.rows] + [len(self.before_label) + 8])
            print("  %-*s  %-*s  %-*s  %s" % (width, "", bwidth, "before (%s)" % self.before_label,
                                             mwidth, "after (this build)", "verdict on after"))
        for target, measured, result, before in self.rows:
            if self.before_label:
                print("  %-*s  %-*s  %-*s  %s" % (width, target, bwidth, before or "", mwidth,
                                                 measured, result))
            else:
                print("  %-*s  %-*s  %s" % (width, target, mwidth, measured, result))
        passed = sum(1 for r in self.rows if r[2] == "PASS")
        missed = sum(1 for r in self.rows if r[2] == "MISS")
        print("  %d met, %d missed" % (passed, missed))


# ---------------------------------------------------------------------------
# Sections

def accuracy(bins, verdicts):
    """The motion analysis against simulated vehicles whose true trips and
    stops are known (accuracy.cpp): its report, and each of its PASS/MISS
    lines as a target."""
    print()
    print("Accuracy of trips and stops (tarnwick_accuracy_bench: 20 vehicles x 7 days, "
          "fixes every 10, 30 and 60 s)")
    run = subprocess.run([bins["accuracy"]], stdout=subprocess.PIPE, text=True)
    if run.returncode not in (0, 1):
        raise RuntimeError("tarnwick_accuracy_bench failed (exit %d)" % run.returncode)
    interval = None
    for line in run.stdout.splitlines():
        print("  " + line if line else line)
        words = line.split()
        if line.startswith("Fixes every"):
            interval = words[2]
        elif words and words[0] in ("PASS", "MISS") and interval:
            target = " ".join(words[1:]).split(" (")[0]
            figure = line[line.rfind("(") + 1:line.rfind(")")]
            verdicts.add("accuracy %s s: %s" % (interval, target), figure, words[0] == "PASS")


def cli_argv(cli, store, out, start, end, extra=()):
    return [cli, "--db-path", store, "--export-path", out, "--devidno", DEVICE,
            "--start", start.isoformat(), "--end", end.isoformat(), "--quiet", *extra]


def thread_option(cli):
    """['--threads', '1'] when the CLI can be told to use one thread."""
    text = subprocess.run([cli, "--help"], capture_output=True, text=True).stdout
    return ["--threads", "1"] if "--threads" in text else None


def month_comparison(args, bins, label, store, scratch, verdicts):
    start = MONTH_START
    end = start + datetime.timedelta(days=MONTH_DAYS - 1)
    rows_expected = MONTH_DAYS * ROWS_PER_DAY
    out_cli = os.path.join(scratch, "cli-" + label)
    out_cli1 = os.path.join(scratch, "cli1-" + label)
    out_py = os.path.join(scratch, "py-" + label)
    for d in (out_cli, out_cli1, out_py):
        os.makedirs(d, exist_ok=True)
    script = os.path.join(scratch, "shell-%s.sql" % label)
    write_shell_script(script, store, start, end)
    floor_args = ["--db-path", store, "--devidno", DEVICE,
                  "--start", start.isoformat(), "--end", end.isoformat()]

    cli = Command("tarnwick-cli", cli_argv(bins["cli"], store, out_cli, start, end))
    commands = [cli]
    single = None
    if bins["threads"]:
        single = Command("tarnwick-cli " + " ".join(bins["threads"]),
                         cli_argv(bins["cli"], store, out_cli1, start, end, bins["threads"]))
        commands.append(single)
    floor = Command("floor", [bins["floor"]] + floor_args)
    floor_mmap = Command("floor --mmap", [bins["floor"]] + floor_args + ["--mmap"])
    shell = Command("sqlite3 shell raw dump", [bins["sqlite3"], "-batch"], stdin_path=script,
                    stdout_path=os.path.join(scratch, "shell-%s.csv" % label))
    python = Command("python export_baseline.py",
                     [sys.executable, os.path.join(BENCH_DIR, "export_baseline.py"),
                      "--db-path", store, "--export-path", out_py, "--devidno", DEVICE,
                      "--start", start.isoformat(), "--end", end.isoformat()])
    commands += [floor, floor_mmap, shell, python]
    before = before_single = None
    if bins.get("before_cli"):
        out_before = os.path.join(scratch, "before-" + label)
        os.makedirs(out_before, exist_ok=True)
        before = Command("before: tarnwick-cli",
                         cli_argv(bins["before_cli"], store, out_before, start, end))
        commands.append(before)
        if bins["threads"]:
            before_single = Command("before: tarnwick-cli " + " ".join(bins["threads"]),
                                    cli_argv(bins["before_cli"], store, out_before, start, end,
                                             bins["threads"]))
            commands.append(before_single)
    measure(commands, args.runs, scratch)

    title = "Month export, %s store: %d days x %d devices x %d s, device %s (%d rows)" % (
        label, MONTH_DAYS, MONTH_DEVICES, INTERVAL, DEVICE, rows_expected)
    print_table(title, commands, Stats(cli.samples))

    # Every command must have done the same work, or the ratios mean nothing.
    cli_csv = os.path.join(out_cli, "gps_%s.csv" % DEVICE)
    checks = [("tarnwick-cli lines", count_data_lines(cli_csv))]
    for c in (floor, floor_mmap):
        words = c.samples[-1].stdout_text.split()
        checks.append((c.name + " rows", int(words[words.index("rows") + 1])))
    checks.append(("shell rows", count_data_lines(shell.stdout_path) + 1))
    py_csv = os.path.join(out_py, "gps_%s.csv" % DEVICE)
    checks.append(("python lines", count_data_lines(py_csv)))
    bad = [(n, v) for n, v in checks if v != rows_expected]
    if bad:
        print("  ROW COUNT MISMATCH (expected %d): %s" % (rows_expected, bad))
    else:
        print("  every command read %d rows" % rows_expected)
    with open(cli_csv, "rb") as a, open(py_csv, "rb") as b:
        same = a.read() == b.read()
    print("  python output %s tarnwick-cli's" % ("is byte-identical to" if same else "DIFFERS from"))

    s_cli = Stats(cli.samples)
    s_single = Stats(single.samples) if single else s_cli
    single_name = single.name if single else "tarnwick-cli (no thread option)"
    best_floor = min((Stats(floor.samples), Stats(floor_mmap.samples)), key=lambda x: x.median)
    def to_floor(s_):
        return "%.3f / %.3f s = %.2f x (cpu %.2f x)" % (
            s_.median, best_floor.median, s_.median / best_floor.median,
            s_.cpu / best_floor.cpu)

    r = s_single.median / best_floor.median
    s_before_single = Stats((before_single or before).samples) if before else None
    verdicts.add("%s: %s <= %.2f x best floor" % (label, single_name, FLOOR_FACTOR),
                 to_floor(s_single), r <= FLOOR_FACTOR and not bad,
                 to_floor(s_before_single) if before else None)
    r = s_cli.median / best_floor.median
    verdicts.add("%s: tarnwick-cli (default) <= %.2f x best floor" % (label, DEFAULT_FLOOR_FACTOR),
                 to_floor(s_cli), r <= DEFAULT_FLOOR_FACTOR and not bad,
                 to_floor(Stats(before.samples)) if before else None)
    for other, factor, what, target in ((shell, SHELL_FACTOR, "sqlite3 shell", True),
                                        (python, PYTHON_FACTOR, "python", False)):
        s_other = Stats(other.samples)
        r = s_other.median / s_cli.median
        name = "%s: tarnwick-cli >= %.0f x faster than %s" % (label, factor, what)
        measured = "%.3f / %.3f s = %.2f x (cpu %.2f x)" % (
            s_other.median, s_cli.median, r, s_other.cpu / s_cli.cpu)
        if target:
            verdicts.add(name, measured, r >= factor and not bad)
        else:
            verdicts.note(name + " (retired)", measured)
    verdicts.note("%s: tarnwick-cli peak memory" % label, "%.1f MB" % s_cli.maxrss_mb)
    return s_cli


def fleet(args, bins, label, store, scratch, verdicts):
    """Every device of the month in one run, against one run per device;
    and the device listing of the same month."""
    start = MONTH_START
    end = start + datetime.timedelta(days=MONTH_DAYS - 1)
    devices = ["A%d" % (i + 1) for i in range(MONTH_DEVICES)]
    rows_per_device = MONTH_DAYS * ROWS_PER_DAY
    out_fleet = os.path.join(scratch, "fleet-" + label)
    out_single = os.path.join(scratch, "fleet-single-" + label)
    for d in (out_fleet, out_single):
        os.makedirs(d, exist_ok=True)
    window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat()]
    # Both sides write their 20 files into an emptied folder: renaming over
    # the round before's files waits for the disk to free them, a cost of
    # the file system the same on both sides (see the section's README).
    all_run = FreshCommand("tarnwick-cli --all-devices",
                           [bins["cli"], "--export-path", out_fleet, "--all-devices", "--quiet"]
                           + window, out_fleet)
    singles = Batch("%d x tarnwick-cli --devidno" % len(devices), [
        Command("tarnwick-cli --devidno " + dev,
                [bins["cli"], "--export-path", out_single, "--devidno", dev, "--quiet"] + window)
        for dev in devices], out_single)
    single = Command("tarnwick-cli --devidno A1",
                     [bins["cli"], "--export-path", out_single, "--devidno", DEVICE, "--quiet"]
                     + window)
    listing = Command("tarnwick-cli --list-devices",
                      [bins["cli"], "--list-devices"] + window,
                      stdout_path=os.path.join(scratch, "list-%s.csv" % label))
    commands = [all_run, singles, single, listing]
    # The least a listing and an export must step through, on the same read:
    # every row, against one device's rows.
    floor_window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat(),
                    "--mmap"]
    floor_one = Command("floor --mmap (A1's rows)",
                        [bins["floor"], "--devidno", DEVICE] + floor_window)
    floor_all = Command("floor --mmap --all-rows", [bins["floor"], "--all-rows"] + floor_window)
    floors = [floor_one, floor_all]
    before = []
    if bins.get("before_cli"):
        cli_b = bins["before_cli"]
        out_fleet_b = os.path.join(scratch, "before-fleet-" + label)
        out_single_b = os.path.join(scratch, "before-fleet-single-" + label)
        for d in (out_fleet_b, out_single_b):
            os.makedirs(d, exist_ok=True)
        before = [
            FreshCommand("before: --all-devices",
                         [cli_b, "--export-path", out_fleet_b, "--all-devices", "--quiet"] + window,
                         out_fleet_b),
            Batch("before: %d x --devidno" % len(devices), [
                Command("before: --devidno " + dev,
                        [cli_b, "--export-path", out_single_b, "--devidno", dev, "--quiet"]
                        + window) for dev in devices], out_single_b),
            Command("before: --devidno A1",
                    [cli_b, "--export-path", out_single_b, "--devidno", DEVICE, "--quiet"]
                    + window),
            Command("before: --list-devices", [cli_b, "--list-devices"] + window,
                    stdout_path=os.path.join(scratch, "before-list-%s.csv" % label)),
        ]
    measure(commands + floors + before, args.runs, scratch)
    print_table("Fleet, %s store: all %d devices of the month in one run (%d rows), one run per "
                "device, and the device listing" % (label, len(devices),
                                                    len(devices) * rows_per_device),
                commands + floors + before, Stats(all_run.samples))

    # The same files as one run per device, and a listing that tells them.
    differ = [dev for dev in devices
              if open(os.path.join(out_fleet, "gps_%s.csv" % dev), "rb").read()
              != open(os.path.join(out_single, "gps_%s.csv" % dev), "rb").read()]
    print("  the %d files of the one run %s" % (
        len(devices), "equal the single runs' byte for byte" if not differ
        else "DIFFER from the single runs' for " + ", ".join(differ)))
    with open(listing.stdout_path, "r") as f:
        lines = f.read().splitlines()
    listed_ok = (len(lines) == len(devices) + 1 and
                 all(line.split(",")[1] == str(rows_per_device) for line in lines[1:]))
    print("  the listing %s" % ("names the %d devices with %d records each" % (
        len(devices), rows_per_device) if listed_ok else "IS WRONG: %r" % lines[:3]))

    # The listing's floor: every row stepped on one thread (measured in the
    # same rounds; the before build is held to the same floor).
    s_floor_all = Stats(floor_all.samples)

    def figures(runs):
        s_all, s_batch, s_single, s_list = (Stats(c.samples) for c in runs)
        return {
            "fleet": "%.3f / %.3f s = %.2f x (cpu %.2f x)" % (
                s_batch.median, s_all.median, s_batch.median / s_all.median,
                s_batch.cpu / s_all.cpu),
            "fleet_ok": s_batch.median / s_all.median >= FLEET_FACTOR,
            "per_row": "%.3f us <= %.3f us" % (
                1e6 * s_all.cpu / (len(devices) * rows_per_device),
                1e6 * s_single.cpu / rows_per_device),
            "per_row_ok": s_all.cpu / len(devices) <= s_single.cpu,
            "list": "%.3f / %.3f s = %.2f x" % (s_list.median, s_floor_all.median,
                                               s_list.median / s_floor_all.median),
            "list_ok": s_list.median <= LISTING_FLOOR_FACTOR * s_floor_all.median,
        }

    floor_rows = []
    for c in floors:
        words = c.samples[-1].stdout_text.split()
        floor_rows.append(int(words[words.index("rows") + 1]))
    floors_ok = floor_rows == [rows_per_device, len(devices) * rows_per_device]
    s_one, s_all_rows = Stats(floor_one.samples), Stats(floor_all.samples)
    verdicts.note("%s: floor of a listing against an export: every row / one device's rows "
                  "(one thread each)" % label,
                  "%.3f / %.3f s = %.2f x%s" % (
                      s_all_rows.median, s_one.median, s_all_rows.median / s_one.median,
                      "" if floors_ok else " (ROW COUNT MISMATCH: %r)" % floor_rows))

    now = figures(commands)
    was = figures(before) if before else {}
    verdicts.add("%s: all %d devices in one run >= %.0f x faster than %d single runs" % (
        label, len(devices), FLEET_FACTOR, len(devices)), now["fleet"],
                 now["fleet_ok"] and not differ, was.get("fleet"))
    verdicts.add("%s: cpu per row of the %d-device run <= the single run's" % (
        label, len(devices)), now["per_row"], now["per_row_ok"], was.get("per_row"))
    verdicts.add("%s: --list-devices over the month <= %.1f x the listing's floor (every "
                 "row, one thread)" % (label, LISTING_FLOOR_FACTOR),
                 now["list"], now["list_ok"] and listed_ok, was.get("list"))


def fleet_year(args, bins, store, scratch, verdicts):
    """The device listing over a year of a 500-device fleet (what the
    Devices... button of the dialog waits for): days read on the reader
    threads against one thread."""
    start = FLEET_YEAR_START
    end = start + datetime.timedelta(days=FLEET_YEAR_DAYS - 1)
    window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat()]
    records = FLEET_YEAR_DAYS * 86400 // FLEET_YEAR_INTERVAL
    listing = Command("tarnwick-cli --list-devices", [bins["cli"], "--list-devices"] + window,
                      stdout_path=os.path.join(scratch, "list-year.csv"))
    commands = [listing]
    if bins["threads"]:
        commands.append(Command("tarnwick-cli --list-devices " + " ".join(bins["threads"]),
                                [bins["cli"], "--list-devices"] + window + bins["threads"]))
    before = None
    if bins.get("before_cli"):
        before = Command("before: --list-devices", [bins["before_cli"], "--list-devices"] + window)
        commands.append(before)
    measure(commands, max(1, min(args.runs, 3)), scratch)
    print_table("Fleet year: --list-devices over %d days x %d devices x a fix every %d s "
                "(%d rows, indexed)" % (FLEET_YEAR_DAYS, FLEET_YEAR_DEVICES, FLEET_YEAR_INTERVAL,
                                        FLEET_YEAR_DEVICES * records), commands,
                Stats(listing.samples))
    with open(listing.stdout_path, "r") as f:
        lines = f.read().splitlines()
    listed_ok = (len(lines) == FLEET_YEAR_DEVICES + 1 and
                 all(line.split(",")[1] == str(records) for line in lines[1:]))
    print("  the listing %s" % ("names the %d devices with %d records each" % (
        FLEET_YEAR_DEVICES, records) if listed_ok else "IS WRONG: %r" % lines[:3]))
    s_list = Stats(listing.samples)
    measured = "%.2f s (cpu %.2f s)" % (s_list.median, s_list.cpu)
    if len(commands) > 1 and bins["threads"]:
        s_one = Stats(commands[1].samples)
        measured += ", one thread %.2f s" % s_one.median
    was = None
    if before:
        s_b = Stats(before.samples)
        was = "%.2f s (cpu %.2f s)" % (s_b.median, s_b.cpu)
    verdicts.note("--list-devices over a year of %d devices%s" % (
        FLEET_YEAR_DEVICES, "" if listed_ok else " (WRONG)"), measured, was)


def linearity(args, bins, label, store, scratch, verdicts):
    out = os.path.join(scratch, "lin-" + label)
    os.makedirs(out, exist_ok=True)
    commands = []
    for weeks in (1, 2, 4):
        end = MONTH_START + datetime.timedelta(days=7 * weeks - 1)
        commands.append(Command("tarnwick-cli %d week%s" % (weeks, "s" if weeks > 1 else ""),
                                cli_argv(bins["cli"], store, out, MONTH_START, end)))
    measure(commands, args.runs, scratch)
    print()
    print("Cost per exported row, %s store (tarnwick-cli, device %s)" % (label, DEVICE))
    st = [Stats(cmd.samples) for cmd in commands]
    for weeks, cmd, s_ in zip((1, 2, 4), commands, st):
        rows = 7 * weeks * ROWS_PER_DAY
        print("  %-24s %7d rows  median %s s (%s..%s)  %6.2f us/row  cpu %6.2f us/row  "
              "peak %.1f MB" % (cmd.name, rows, fmt_s(s_.median), fmt_s(s_.min), fmt_s(s_.max),
                                1e6 * s_.median / rows, 1e6 * s_.cpu / rows, s_.maxrss_mb))
    r12 = st[1].median / st[0].median
    r24 = st[2].median / st[1].median
    verdicts.add("%s: doubling rows at most doubles time (1->2->4 weeks)" % label,
                 "x %.2f, x %.2f (cpu x %.2f, x %.2f)" % (
                     r12, r24, st[1].cpu / st[0].cpu, st[2].cpu / st[1].cpu),
                 r12 <= 2.0 and r24 <= 2.0)


def empty_range(args, bins, month_cli, scratch, verdicts):
    empty = os.path.join(scratch, "empty-store")
    out = os.path.join(scratch, "empty-out")
    os.makedirs(empty, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    start, end = datetime.date(2010, 1, 1), datetime.date(2019, 12, 31)
    cmd = Command("tarnwick-cli 10 years, no day file",
                  cli_argv(bins["cli"], empty, out, start, end))
    # One missing day: what a run costs whatever its range (start-up, exit).
    one = Command("tarnwick-cli 1 day, no day file",
                  cli_argv(bins["cli"], empty, out, start, start))
    # The floor over the same range: a stat per day and nothing else.
    floor = Command("floor 10 years, no day file",
                    [bins["floor"], "--db-path", empty, "--devidno", DEVICE,
                     "--start", start.isoformat(), "--end", end.isoformat()])
    # Short runs: more of them, to see past scheduling noise.
    measure([cmd, one, floor], max(args.runs, 15), scratch)
    st = Stats(cmd.samples)
    st1 = Stats(one.samples)
    stf = Stats(floor.samples)
    days = (end - start).days + 1
    print()
    print("Empty range: %d days, folder without day files" % days)
    for c, s_ in ((cmd, st), (one, st1), (floor, stf)):
        print("  %-34s median %s s (%s..%s), cpu %s s, peak %.1f MB" % (
            c.name, fmt_s(s_.median), fmt_s(s_.min), fmt_s(s_.max), fmt_s(s_.cpu),
            s_.maxrss_mb))
    print("  per missing day beyond the first: %.2f us" % (
        1e6 * (st.median - st1.median) / (days - 1)))
    share = st.median / month_cli.median
    verdicts.note("10-year empty range < %.0f %% of the month export (retired)" % (
        100 * EMPTY_RANGE_SHARE),
                  "%.4f / %.3f s = %.2f %%" % (st.median, month_cli.median, 100 * share))


def strip_numbers(path):
    """Data lines without their record number."""
    with open(path, "rb") as f:
        next(f, None)
        for line in f:
            yield line.split(b",", 1)[1] if b"," in line else line


def year_export(args, bins, store, scratch, verdicts):
    start = YEAR_START
    end = start + datetime.timedelta(days=YEAR_DAYS - 1)
    out = os.path.join(scratch, "year-out")
    os.makedirs(out, exist_ok=True)
    cmd = Command("tarnwick-cli 365 days", cli_argv(bins["cli"], store, out, start, end))
    measure([cmd], max(3, args.runs // 2), scratch)
    st = Stats(cmd.samples)
    rows = YEAR_DAYS * ROWS_PER_DAY
    print()
    print("Long range: one device, %d days x %d rows" % (YEAR_DAYS, ROWS_PER_DAY))
    print("  median %s s (%s..%s), %.2f us/row, peak %.1f MB, descriptor limit %d" % (
        fmt_s(st.median), fmt_s(st.min), fmt_s(st.max), 1e6 * st.median / rows,
        st.maxrss_mb, CHILD_NOFILE))
    verdicts.add("365-day export peak memory < %.0f MB" % YEAR_RSS_MB,
                 "%.1f MB" % st.maxrss_mb, st.maxrss_mb < YEAR_RSS_MB)

    # The same days one at a time, each in its own process.
    year_csv = os.path.join(out, "gps_%s.csv" % DEVICE)
    day_out = os.path.join(scratch, "day-out")
    os.makedirs(day_out, exist_ok=True)
    day_csv = os.path.join(day_out, "gps_%s.csv" % DEVICE)
    long_lines = strip_numbers(year_csv)
    mismatch = None
    compared = 0
    t0 = time.perf_counter()
    day = start
    while day <= end and mismatch is None:
        Command("day", cli_argv(bins["cli"], store, day_out, day, day)).run(scratch)
        for line in strip_numbers(day_csv):
            other = next(long_lines, None)
            if other != line:
                mismatch = "%s: one-day export has %r, 365-day export %r" % (
                    day.isoformat(), line[:60], None if other is None else other[:60])
                break
            compared += 1
        day += datetime.timedelta(days=1)
    if mismatch is None and next(long_lines, None) is not None:
        mismatch = "the 365-day export has lines past the last day"
    took = time.perf_counter() - t0
    if mismatch is None and compared != rows:
        mismatch = "both hold %d lines, expected %d" % (compared, rows)
    print("  365 one-day exports took %.1f s; %d lines compared: %s" % (
        took, compared, "equal" if mismatch is None else "DIFFERENT, " + mismatch))
    verdicts.add("365-day output == 365 one-day outputs (numbers aside)",
                 "%d lines%s" % (compared, "" if mismatch is None else ", differ"),
                 mismatch is None)


def time_to_first_day(argv):
    """Runs a command and returns (seconds to its first 'Start export' line,
    seconds to its end). tarnwick-cli flushes each line, so the first one
    marks the end of the run's start: every named device's file opened."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=_limit_child)
    first = None
    for line in proc.stdout:
        if first is None and b"Start export" in line:
            first = time.perf_counter() - start
    err = proc.stderr.read()
    proc.wait()
    total = time.perf_counter() - start
    if proc.returncode != 0 or first is None:
        raise RuntimeError("%s exited with %d: %s" % (" ".join(argv), proc.returncode,
                                                      err.decode(errors="replace")[-2000:]))
    return first, total


def clear_run_files(folder):
    for name in os.listdir(folder):
        if name.startswith("gps_") or name.startswith("tracks."):
            os.remove(os.path.join(folder, name))


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)
               if n.startswith("gps_") or n.startswith("tracks."))


def scale(args, bins, store, scratch, verdicts):
    """The start of a run over many named devices, in a new folder and in one
    holding many unrelated files; and the final phase with four map formats."""
    start = MONTH_START
    end = start + datetime.timedelta(days=SCALE_DAYS - 1)
    lists = {}
    for count in (SCALE_SMALL, SCALE_DEVICES):
        lists[count] = os.path.join(scratch, "devices-%d.txt" % count)
        with open(lists[count], "w") as f:
            f.write("".join("A%d\n" % (i + 1) for i in range(count)))
    fresh = os.path.join(scratch, "scale-new")
    crowded = os.path.join(scratch, "scale-crowded")
    os.makedirs(fresh, exist_ok=True)
    os.makedirs(crowded, exist_ok=True)
    for i in range(SCALE_UNRELATED):
        open(os.path.join(crowded, "other-%06d.dat" % i), "wb").close()

    def argv(count, out, extra=()):
        return [bins["cli"], "--db-path", store, "--export-path", out, "--devices-file",
                lists[count], "--start", start.isoformat(), "--end", end.isoformat(),
                "--time-zone", "UTC0", *extra]

    cases = [("%d devices, new folder" % SCALE_SMALL, SCALE_SMALL, fresh),
             ("%d devices, new folder" % SCALE_DEVICES, SCALE_DEVICES, fresh),
             ("%d devices, %d unrelated files" % (SCALE_DEVICES, SCALE_UNRELATED),
              SCALE_DEVICES, crowded)]
    firsts = {c[0]: [] for c in cases}
    totals = {c[0]: [] for c in cases}
    for _ in range(args.scale_runs):
        for name, count, out in cases:
            clear_run_files(out)
            first, total = time_to_first_day(argv(count, out))
            firsts[name].append(first)
            totals[name].append(total)
    print()
    print("Large fleets: %d days, a fix every %d h, named devices (--devices-file), CSV; "
          "start = until the first day's line" % (SCALE_DAYS, SCALE_INTERVAL // 3600))
    med = {}
    for name, _, _ in cases:
        med[name] = statistics.median(firsts[name])
        print("  %-40s start median %7.3f s (%s)  whole run median %7.3f s" % (
            name, med[name], " ".join("%.3f" % x for x in firsts[name]),
            statistics.median(totals[name])))
    small, large, full = (med[c[0]] for c in cases)
    verdicts.add("start: %d devices <= %.1f x %d devices" % (
        SCALE_DEVICES, START_LINEAR_FACTOR, SCALE_SMALL),
                 "%.3f / %.3f s = %.2f x" % (large, small, large / small),
                 large <= START_LINEAR_FACTOR * small)
    verdicts.add("start: %d devices, %d unrelated files <= %.2f x new folder" % (
        SCALE_DEVICES, SCALE_UNRELATED, START_FOLDER_FACTOR),
                 "%.3f / %.3f s = %.2f x" % (full, large, full / large),
                 full <= START_FOLDER_FACTOR * large)
    clear_run_files(crowded)
    clear_run_files(fresh)

    # The final phase: four map formats and --combined against CSV alone.
    csv_out = os.path.join(scratch, "scale-csv")
    map_out = os.path.join(scratch, "scale-maps")
    os.makedirs(csv_out, exist_ok=True)
    os.makedirs(map_out, exist_ok=True)
    csv_run = Command("%d devices, csv" % SCALE_SMALL, argv(SCALE_SMALL, csv_out, ["--quiet"]))
    map_run = Command("%d devices, 4 formats + combined" % SCALE_SMALL,
                      argv(SCALE_SMALL, map_out, ["--quiet", "--format",
                                                  "csv,gpx,geojson,kml", "--combined"]))
    measure([csv_run, map_run], args.scale_runs, scratch, warmup=0)
    s_csv, s_map = Stats(csv_run.samples), Stats(map_run.samples)
    files_csv = len([n for n in os.listdir(csv_out) if n.startswith("gps_")])
    files_map = len([n for n in os.listdir(map_out)
                     if n.startswith("gps_") or n.startswith("tracks.")])
    bytes_csv, bytes_map = folder_bytes(csv_out), folder_bytes(map_out)
    print("  %-40s median %7.3f s, cpu %.3f s, %d files, %.1f MB" % (
        csv_run.name, s_csv.median, s_csv.cpu, files_csv, bytes_csv / 1e6))
    print("  %-40s median %7.3f s, cpu %.3f s, %d files, %.1f MB" % (
        map_run.name, s_map.median, s_map.cpu, files_map, bytes_map / 1e6))
    budget = MAP_FILES_FACTOR * s_csv.median * files_map / files_csv
    verdicts.add("4 map formats + combined, %d devices <= %.1f x CSV per file" % (
        SCALE_SMALL, MAP_FILES_FACTOR),
                 "%.2f s <= %.2f s (CSV %.2f s x %d / %d files)" % (
                     s_map.median, budget, s_csv.median, files_map, files_csv),
                 s_map.median <= budget)


def micro(args, bins):
    print()
    print("Micro-benchmarks (per row of the export's inner loop)")
    sys.stdout.flush()
    subprocess.run([bins["micro"], "--benchmark_min_time=%s" % args.micro_min_time],
                   check=True)


# ---------------------------------------------------------------------------

def fuel_accuracy(args, bins, verdicts):
    """The fuel analysis against the ground truth of generated fuel stores
    (several seeds); each of the program's PASS/MISS lines is a target."""
    print()
    sys.stdout.flush()
    run = subprocess.run([bins["fuel_accuracy"], "--seeds", "4", "--days", "14",
                          "--devices", "25"], capture_output=True, text=True)
    print(run.stdout, end="")
    if run.returncode not in (0, 3):
        raise RuntimeError("tarnwick_fuel_accuracy failed: %s" % run.stderr.strip())
    for line in run.stdout.splitlines():
        m = re.match(r"^\s*(PASS|MISS)\s+(.*?)\s{2,}(\S.*)$", line)
        if m:
            verdicts.add("fuel: " + m.group(2), m.group(3), m.group(1) == "PASS")


def fuel_cost(args, bins, label, store, scratch, verdicts):
    """The fleet export of the month with and without --fuel (which brings
    the motion analysis it works from), run in the same rounds."""
    start = MONTH_START
    end = start + datetime.timedelta(days=MONTH_DAYS - 1)
    out_plain = os.path.join(scratch, "fuel-plain-" + label)
    out_fuel = os.path.join(scratch, "fuel-" + label)
    for d in (out_plain, out_fuel):
        os.makedirs(d, exist_ok=True)
    window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat(),
              "--all-devices", "--quiet"]
    plain = Command("tarnwick-cli --all-devices",
                    [bins["cli"], "--export-path", out_plain] + window)
    fuel = Command("tarnwick-cli --all-devices --fuel",
                   [bins["cli"], "--export-path", out_fuel, "--fuel"] + window)
    commands = [plain, fuel]
    measure(commands, args.runs, scratch)
    print_table("Fuel, %s store: the month's fleet export with and without --fuel" % label,
                commands, Stats(plain.samples))
    same = all(open(os.path.join(out_plain, "gps_%s.csv" % dev), "rb").read()
               == open(os.path.join(out_fuel, "gps_%s.csv" % dev), "rb").read()
               for dev in ("A%d" % (i + 1) for i in range(MONTH_DEVICES)))
    written = os.path.exists(os.path.join(out_fuel, "fuel.csv"))
    print("  track files %s; fuel.csv %s (%d events)" % (
        "identical" if same else "DIFFER", "written" if written else "MISSING",
        count_data_lines(os.path.join(out_fuel, "fuel.csv")) if written else 0))
    ratios = sorted(f.wall / p.wall for p, f in zip(plain.samples, fuel.samples))
    r = statistics.median(ratios)
    verdicts.add("%s: --fuel adds <= %.0f %% to the month's fleet export" % (
        label, 100 * (FUEL_FACTOR - 1)),
                 "paired median %.3f x (%.3f .. %.3f over %d rounds)" % (
                     r, ratios[0], ratios[-1], len(ratios)),
                 r <= FUEL_FACTOR and same and written)


def trips_cost(args, bins, label, store, scratch, verdicts):
    """The fleet export of the month with and without --trips --daily, run in
    the same rounds so that each pair shares the machine's state."""
    start = MONTH_START
    end = start + datetime.timedelta(days=MONTH_DAYS - 1)
    out_plain = os.path.join(scratch, "trips-plain-" + label)
    out_trips = os.path.join(scratch, "trips-" + label)
    for d in (out_plain, out_trips):
        os.makedirs(d, exist_ok=True)
    window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat(),
              "--all-devices", "--quiet"]
    plain = Command("tarnwick-cli --all-devices",
                    [bins["cli"], "--export-path", out_plain] + window)
    trips = Command("tarnwick-cli --all-devices --trips --daily",
                    [bins["cli"], "--export-path", out_trips, "--trips", "--daily"] + window)
    commands = [plain, trips]
    measure(commands, args.runs, scratch)
    print_table("Trips, %s store: the month's fleet export with and without --trips --daily"
                % label, commands, Stats(plain.samples))
    # The same track files, and an analysis that found something.
    same = all(open(os.path.join(out_plain, "gps_%s.csv" % dev), "rb").read()
               == open(os.path.join(out_trips, "gps_%s.csv" % dev), "rb").read()
               for dev in ("A%d" % (i + 1) for i in range(MONTH_DEVICES)))
    trip_rows = count_data_lines(os.path.join(out_trips, "trips.csv"))
    day_rows = count_data_lines(os.path.join(out_trips, "daily.csv"))
    days_ok = day_rows == MONTH_DAYS * MONTH_DEVICES
    print("  track files %s; %d trips, %d daily rows" % (
        "identical" if same else "DIFFER", trip_rows, day_rows))
    # Paired: the ratio of each round's two runs, then their median.
    ratios = sorted(t.wall / p.wall for p, t in zip(plain.samples, trips.samples))
    r = statistics.median(ratios)
    verdicts.add("%s: --trips --daily adds <= %.0f %% to the month's fleet export" % (
        label, 100 * (TRIPS_FACTOR - 1)),
                 "paired median %.3f x (%.3f .. %.3f over %d rounds)" % (
                     r, ratios[0], ratios[-1], len(ratios)),
                 r <= TRIPS_FACTOR and same and trip_rows > 0 and days_ok)


def workbook_cost(args, bins, label, store, scratch, verdicts):
    """The month's fleet export with --trips --daily --speed-limit 90, with and
    without --workbook, in the same rounds; the workbook's peak memory beside
    the run's without it."""
    start = MONTH_START
    end = start + datetime.timedelta(days=MONTH_DAYS - 1)
    out_plain = os.path.join(scratch, "book-plain-" + label)
    out_book = os.path.join(scratch, "book-" + label)
    for d in (out_plain, out_book):
        os.makedirs(d, exist_ok=True)
    book = os.path.join(out_book, "run.xlsx")
    window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat(),
              "--all-devices", "--quiet", "--trips", "--daily", "--speed-limit", "90"]
    plain = Command("tarnwick-cli --trips --daily --speed-limit 90",
                    [bins["cli"], "--export-path", out_plain] + window)
    with_book = Command("the same with --workbook",
                        [bins["cli"], "--export-path", out_book, "--workbook", book] + window)
    commands = [plain, with_book]
    measure(commands, args.runs, scratch)
    print_table("Workbook, %s store: the month's fleet reports with and without --workbook"
                % label, commands, Stats(plain.samples))
    same = all(open(os.path.join(out_plain, f), "rb").read()
               == open(os.path.join(out_book, f), "rb").read()
               for f in ("trips.csv", "stops.csv", "daily.csv", "overspeed.csv"))
    size = os.path.getsize(book) if os.path.exists(book) else 0
    rss_plain = max(x.maxrss_mb for x in plain.samples)
    rss_book = max(x.maxrss_mb for x in with_book.samples)
    print("  motion files %s; workbook %d bytes; peak memory %.1f MB without, %.1f MB with" % (
        "identical" if same else "DIFFER", size, rss_plain, rss_book))
    ratios = sorted(b.wall / p.wall for p, b in zip(plain.samples, with_book.samples))
    r = statistics.median(ratios)
    verdicts.add("%s: --workbook adds <= %.0f %% to the month's fleet reports" % (
        label, 100 * (WORKBOOK_FACTOR - 1)),
                 "paired median %.3f x (%.3f .. %.3f over %d rounds)" % (
                     r, ratios[0], ratios[-1], len(ratios)),
                 r <= WORKBOOK_FACTOR and same and size > 0)


def write_places_file(path, count=PLACES_COUNT, seed=33):
    """A GeoJSON file of count places over the generated routes' area: four
    in five circles of 50 to 300 m, one in five a star-shaped (so simple)
    polygon of 4 to 1,000 vertices. Deterministic for a seed."""
    rng = random.Random(seed)
    metres_per_degree = 6371008.8 * math.pi / 180
    features = []
    vertices = 0
    for i in range(count):
        lat = rng.uniform(22.15, 22.55)
        lng = rng.uniform(113.75, 114.35)
        size = rng.uniform(50, 300)
        props = {"name": "P%05d" % i}
        if i % 5 == 0:
            n = rng.randint(4, 1000)
            ring = []
            for k in range(n):
                a = 2 * math.pi * k / n
                r = size * (0.7 + 0.3 * rng.random())
                ring.append([round(lng + r * math.cos(a) / (metres_per_degree *
                                                             math.cos(math.radians(lat))), 7),
                             round(lat + r * math.sin(a) / metres_per_degree, 7)])
            ring.append(ring[0])
            vertices += n
            geometry = {"type": "Polygon", "coordinates": [ring]}
        else:
            props["radius"] = round(size, 1)
            geometry = {"type": "Point", "coordinates": [round(lng, 7), round(lat, 7)]}
        features.append({"type": "Feature", "properties": props, "geometry": geometry})
    with open(path, "w") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f)
    return vertices


def places_cost(args, bins, label, store, scratch, verdicts):
    """The fleet export of the month with and without --places (10,000
    places), paired, with the readers' default, on two cores and with more
    than eight threads; and the peak memory of a month against a week."""
    places = os.path.join(scratch, "places.geojson")
    vertices = write_places_file(places)
    start = MONTH_START
    end = start + datetime.timedelta(days=MONTH_DAYS - 1)
    part_end = start + datetime.timedelta(days=PLACES_PART_DAYS - 1)
    variants = [("", [], []), (" on 2 cores", ["taskset", "-c", "0,1"], []),
                (" --threads 12", [], ["--threads", "12"])]
    pairs = []
    commands = []
    for name, prefix, extra in variants:
        outs = []
        for kind in ("plain", "places"):
            out = os.path.join(scratch, "places-%s-%s%s" % (kind, label, len(pairs)))
            os.makedirs(out, exist_ok=True)
            outs.append(out)
        window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat(),
                  "--all-devices", "--quiet"] + extra
        plain = Command("tarnwick-cli --all-devices" + name,
                        prefix + [bins["cli"], "--export-path", outs[0]] + window)
        with_places = Command("tarnwick-cli --all-devices --places" + name,
                              prefix + [bins["cli"], "--export-path", outs[1], "--places",
                                        places] + window)
        pairs.append((name, plain, with_places, outs))
        commands += [plain, with_places]
    out_part = os.path.join(scratch, "places-part-" + label)
    os.makedirs(out_part, exist_ok=True)
    part = Command("tarnwick-cli --all-devices --places, %d days" % PLACES_PART_DAYS,
                   [bins["cli"], "--export-path", out_part, "--places", places, "--db-path",
                    store, "--start", start.isoformat(), "--end", part_end.isoformat(),
                    "--all-devices", "--quiet"])
    commands.append(part)
    measure(commands, args.runs, scratch)
    print_table("Places, %s store: the month's fleet export with and without --places "
                "(%d places, %d polygon vertices)" % (label, PLACES_COUNT, vertices),
                commands, Stats(pairs[0][1].samples))
    for name, plain, with_places, outs in pairs:
        same = all(open(os.path.join(outs[0], "gps_%s.csv" % dev), "rb").read()
                   == open(os.path.join(outs[1], "gps_%s.csv" % dev), "rb").read()
                   for dev in ("A%d" % (i + 1) for i in range(MONTH_DEVICES)))
        visit_rows = count_data_lines(os.path.join(outs[1], "visits.csv"))
        print("  %s: track files %s; %d visits" % (
            name.strip() or "default threads", "identical" if same else "DIFFER", visit_rows))
        ratios = sorted(t.wall / p.wall for p, t in zip(plain.samples, with_places.samples))
        r = statistics.median(ratios)
        verdicts.add("%s: --places (%d places) adds <= %.0f %% to the month's fleet export%s" % (
            label, PLACES_COUNT, 100 * (PLACES_FACTOR - 1), name),
                     "paired median %.3f x (%.3f .. %.3f over %d rounds)" % (
                         r, ratios[0], ratios[-1], len(ratios)),
                     r <= PLACES_FACTOR and same and visit_rows > 0)
    month_rss = Stats(pairs[0][2].samples).maxrss_mb
    part_rss = Stats(part.samples).maxrss_mb
    verdicts.add("%s: --places peak memory over the month <= %.2f x over %d days" % (
        label, PLACES_RSS_FACTOR, PLACES_PART_DAYS),
                 "%.1f / %.1f MB = %.2f x" % (month_rss, part_rss, month_rss / part_rss),
                 month_rss <= PLACES_RSS_FACTOR * part_rss)


# ---------------------------------------------------------------------------
# Threads

SWEEP_THREADS = (1, 2, 4, 8, 16, 32)
SWEEP_FACTOR = 1.10   # the default at most 10 % slower than the best --threads N


def files_digest(folder):
    """A digest of every file a run left in folder, by name."""
    digest = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            digest.update(name.encode() + b"\0")
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
    return digest.hexdigest()


def paired_ratio(a, b):
    """The median over rounds of a's time over b's in the same round: load
    that changes from round to round falls on both."""
    return statistics.median(x.wall / y.wall for x, y in zip(a.samples, b.samples))


def thread_sweep(args, bins, stores, scratch, verdicts):
    """Each store's export with the default thread count and with --threads N
    for every N of SWEEP_THREADS, in the same rounds; the default against the
    best, and every N against fewer threads."""
    month_end = MONTH_START + datetime.timedelta(days=MONTH_DAYS - 1)
    year_end = FLEET_YEAR_START + datetime.timedelta(days=FLEET_YEAR_DAYS - 1)
    scale_end = MONTH_START + datetime.timedelta(days=SCALE_DAYS - 1)
    maps = ["--format", "csv,gpx,geojson,kml"]
    cases = [
        ("single device, month, indexed", stores["indexed"], MONTH_START, month_end,
         ["--devidno", DEVICE]),
        ("fleet month, indexed", stores["indexed"], MONTH_START, month_end, ["--all-devices"]),
        ("fleet month, unindexed", stores["unindexed"], MONTH_START, month_end,
         ["--all-devices"]),
        ("fleet month, indexed, csv+gpx+geojson+kml", stores["indexed"], MONTH_START, month_end,
         ["--all-devices"] + maps),
        ("fleet year, %d devices" % FLEET_YEAR_DEVICES, stores["fleetyear"], FLEET_YEAR_START,
         year_end, ["--all-devices"]),
        ("scale, %d devices" % SCALE_DEVICES, stores["scale"], MONTH_START, scale_end,
         ["--all-devices"]),
    ]
    runs = max(1, args.sweep_runs)
    print()
    print("Threads: each export with the default and with --threads N, %d rounds, medians "
          "(%d processors usable by this process)" % (runs, len(os.sched_getaffinity(0))))
    for label, store, start, end, what in cases:
        window = ["--db-path", store, "--start", start.isoformat(), "--end", end.isoformat(),
                  "--quiet", "--time-zone", "UTC0"] + what
        variants = [("default", [])] + [(str(n), ["--threads", str(n)]) for n in SWEEP_THREADS]
        if bins.get("before_cli"):
            variants.append(("before: default", None))
        commands = []
        for name, extra in variants:
            out = os.path.join(scratch, "sweep", label.replace(" ", "_").replace(",", ""), name)
            os.makedirs(out, exist_ok=True)
            cli = bins["cli"] if extra is not None else bins["before_cli"]
            commands.append(FreshCommand(name, [cli, "--export-path", out] + window +
                                         (extra or []), out))
        measure(commands, runs, scratch)
        stats = {c.name: Stats(c.samples) for c in commands}
        digests = {c.name: files_digest(c.argv[c.argv.index("--export-path") + 1])
                   for c in commands if not c.name.startswith("before")}
        same = len(set(digests.values())) == 1
        print()
        print("  %s%s" % (label, "" if same else "  (FILES DIFFER between thread counts)"))
        print("    %-16s %9s  %-17s %8s %9s" % ("--threads", "median s", "min..max s", "cpu s",
                                               "peak RSS"))
        for c in commands:
            st = stats[c.name]
            print("    %-16s %9s  %-17s %8s %6.1f MB" % (
                c.name, fmt_s(st.median), fmt_s(st.min) + ".." + fmt_s(st.max), fmt_s(st.cpu),
                st.maxrss_mb))
        by_name = {c.name: c for c in commands}
        best_n = min(SWEEP_THREADS, key=lambda n: stats[str(n)].median)
        ratio = paired_ratio(by_name["default"], by_name[str(best_n)])
        was = None
        if bins.get("before_cli"):
            was = "%.2f x" % paired_ratio(by_name["before: default"], by_name[str(best_n)])
        verdicts.add("threads, %s: default <= %.2f x the best --threads N" % (label, SWEEP_FACTOR),
                     "%s / %s s (N=%d), paired %.2f x" % (
                         fmt_s(stats["default"].median), fmt_s(stats[str(best_n)].median),
                         best_n, ratio),
                     ratio <= SWEEP_FACTOR and same, was)
        # More threads than the work can use must cost nothing: the most
        # against the best of the fewer.
        most = SWEEP_THREADS[-1]
        fewer = min(SWEEP_THREADS[:-1], key=lambda n: stats[str(n)].median)
        ratio = paired_ratio(by_name[str(most)], by_name[str(fewer)])
        verdicts.add("threads, %s: --threads %d <= %.2f x the best of fewer" % (
            label, most, SWEEP_FACTOR),
                     "%s / %s s (N=%d), paired %.2f x" % (
                         fmt_s(stats[str(most)].median), fmt_s(stats[str(fewer)].median), fewer,
                         ratio),
                     ratio <= SWEEP_FACTOR)
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder holding the programs (default: build/)")
    parser.add_argument("--stores", default=os.environ.get(
        "TARNWICK_BENCH_STORES", os.path.join(BENCH_DIR, ".stores")),
                        help="cache folder of the generated stores (default: bench/.stores)")
    parser.add_argument("--runs", type=int, default=7, help="timed runs per command (default 7)")
    parser.add_argument("--micro-min-time", default="0.2",
                        help="--benchmark_min_time of the micro-benchmarks (seconds)")
    parser.add_argument("--skip-micro", action="store_true")
    parser.add_argument("--sections",
                        default=",".join(SECTIONS),
                        help="end-to-end sections to run, comma-separated (default: all of "
                        + ",".join(SECTIONS) + ")")
    parser.add_argument("--before-cli", default=None,
                        help="a tarnwick-cli built from an earlier revision: the month, fleet "
                        "and fleet-year sections run it in the same rounds and the targets "
                        "show its figures beside this build's")
    parser.add_argument("--before-label", default="before",
                        help="what the earlier build is (a revision), for the targets")
    parser.add_argument("--scale-runs", type=int, default=1,
                        help="timed runs of each large-fleet command (default 1; each takes "
                        "seconds to minutes)")
    parser.add_argument("--cli", help="the tarnwick-cli to measure (default: the build's), "
                        "for figures before and after a change")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    sections = set(args.sections.split(","))
    unknown = sections - set(SECTIONS)
    if unknown:
        parser.error("unknown sections: " + ", ".join(sorted(unknown)))

    bins = {
        "cli": args.cli or os.path.join(args.build, "cli", "tarnwick-cli"),
        "genstore": os.path.join(args.build, "tools", "tarnwick-genstore"),
        "floor": os.path.join(args.build, "bench", "tarnwick_floor"),
        "micro": os.path.join(args.build, "bench", "tarnwick_micro_bench"),
        "accuracy": os.path.join(args.build, "bench", "tarnwick_accuracy_bench"),
        "fuel_accuracy": os.path.join(args.build, "bench", "tarnwick_fuel_accuracy"),
        "sqlite3": shutil.which("sqlite3"),
    }
    bins["time"] = TIME
    missing = [k for k, v in bins.items() if not v or not os.access(v, os.X_OK)]
    if missing:
        print("compare: missing programs: %s (build first; sqlite3 and time come "
              "from scripts/setup.sh)" % ", ".join(missing), file=sys.stderr)
        return 2
    bins["threads"] = thread_option(bins["cli"])
    if args.before_cli:
        if not os.access(args.before_cli, os.X_OK):
            print("compare: --before-cli %s is not a program" % args.before_cli, file=sys.stderr)
            return 2
        bins["before_cli"] = args.before_cli

    stores = {
        "indexed": os.path.join(args.stores, "month-20dev-index"),
        "unindexed": os.path.join(args.stores, "month-20dev-noindex"),
        "year": os.path.join(args.stores, "year-1dev"),
        "fleetyear": os.path.join(args.stores, "year-500dev-index"),
        "scale": os.path.join(args.stores, "fleet-%ddev" % SCALE_DEVICES),
    }
    t0 = time.perf_counter()
    for name, folder, start, days, devices, index, interval in (
            ("indexed", stores["indexed"], MONTH_START, MONTH_DAYS, MONTH_DEVICES, True,
             INTERVAL),
            ("unindexed", stores["unindexed"], MONTH_START, MONTH_DAYS, MONTH_DEVICES, False,
             INTERVAL),
            ("year", stores["year"], YEAR_START, YEAR_DAYS, 1, True, INTERVAL),
            ("fleetyear", stores["fleetyear"], FLEET_YEAR_START, FLEET_YEAR_DAYS,
             FLEET_YEAR_DEVICES, True, FLEET_YEAR_INTERVAL)):
        if name == "year" and name not in sections:
            continue
        if name == "fleetyear" and not sections & {"fleetyear", "threads"}:
            continue
        if ensure_store(bins["genstore"], folder, start, days, devices, index, interval):
            print("generated the %s store in %s" % (name, folder))
    if sections & {"scale", "threads"} and ensure_store(bins["genstore"], stores["scale"], MONTH_START,
                                            SCALE_DAYS, SCALE_DEVICES, False,
                                            interval=SCALE_INTERVAL):
        print("generated the scale store in %s" % stores["scale"])
    gen_time = time.perf_counter() - t0

    load_before = os.getloadavg()
    print("tarnwick benchmark: %d timed runs per command after one warm-up, %d cores (%d in "
          "this process's affinity mask), load average %.2f %.2f %.2f" % (
              args.runs, os.cpu_count(), len(os.sched_getaffinity(0)), *load_before))
    print("stores in %s (%.1f s to make or check); children get a descriptor limit of %d" % (
        args.stores, gen_time, CHILD_NOFILE))
    print("thread option of tarnwick-cli: %s" % (
        " ".join(bins["threads"]) if bins["threads"] else "none (its default run is the "
        "single-threaded row)"))
    sys.stdout.flush()

    verdicts = Verdicts(args.before_label if args.before_cli else None)
    scratch = tempfile.mkdtemp(prefix="tarnwick-bench-")
    try:
        month_cli = None
        if "month" in sections:
            month_cli = month_comparison(args, bins, "indexed", stores["indexed"], scratch,
                                         verdicts)
            sys.stdout.flush()
            month_comparison(args, bins, "unindexed", stores["unindexed"], scratch, verdicts)
            sys.stdout.flush()
        if "fleet" in sections:
            fleet(args, bins, "indexed", stores["indexed"], scratch, verdicts)
            fleet(args, bins, "unindexed", stores["unindexed"], scratch, verdicts)
            sys.stdout.flush()
        if "fleetyear" in sections:
            fleet_year(args, bins, stores["fleetyear"], scratch, verdicts)
            sys.stdout.flush()
        if "trips" in sections:
            trips_cost(args, bins, "indexed", stores["indexed"], scratch, verdicts)
            sys.stdout.flush()
        if "workbook" in sections:
            workbook_cost(args, bins, "indexed", stores["indexed"], scratch, verdicts)
            sys.stdout.flush()
        if "accuracy" in sections:
            accuracy(bins, verdicts)
            sys.stdout.flush()
        if "fuel" in sections:
            fuel_accuracy(args, bins, verdicts)
            fuel_cost(args, bins, "indexed", stores["indexed"], scratch, verdicts)
            sys.stdout.flush()
        if "places" in sections:
            places_cost(args, bins, "indexed", stores["indexed"], scratch, verdicts)
            sys.stdout.flush()
        if "linearity" in sections:
            linearity(args, bins, "indexed", stores["indexed"], scratch, verdicts)
            linearity(args, bins, "unindexed", stores["unindexed"], scratch, verdicts)
            sys.stdout.flush()
        if "empty" in sections and month_cli is not None:
            empty_range(args, bins, month_cli, scratch, verdicts)
        if "year" in sections:
            year_export(args, bins, stores["year"], scratch, verdicts)
        if "scale" in sections:
            scale(args, bins, stores["scale"], scratch, verdicts)
            sys.stdout.flush()
        if "threads" in sections:
            thread_sweep(args, bins, stores, scratch, verdicts)
        load_after = os.getloadavg()
        print()
        print("load average at the end %.2f %.2f %.2f on %d cores (above about 1, other work "
              "shared the machine: see min..max and compare cpu s with median s)" % (
                  *load_after, os.cpu_count()))
        if verdicts.rows:
            verdicts.print()
        sys.stdout.flush()
        if not args.skip_micro:
            micro(args, bins)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print("compare: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
