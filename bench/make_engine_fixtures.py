#!/usr/bin/env python3
"""Turns a run recorded by engine_progress_probe into a test fixture of real
engine lines: tests/data/engine/<name>.jsonl (standard output) and, when the
engine wrote any, <name>.stderr.jsonl (its JSON error messages).

    bench/make_engine_fixtures.py PROBE_OUT RUN NAME [--dest DIR] [--keep-all]

e.g. after `build/app/engine_progress_probe --out /tmp/probe`:

    bench/make_engine_fixtures.py /tmp/probe limit-2048 backup_status_slow_first

The probe's temporary home (PROBE_OUT/home.txt) becomes /home/user in every
line. A stream of more than 150 status lines is thinned, keeping the order:
every line that is not a status line, the first and the last status line,
every status line whose set of members, totals or seconds_elapsed differs
from the line before it, and every one whose bytes_done moved by 1% of
total_bytes or more since the last line kept. --keep-all keeps every line.
"""

import argparse
import json
import os
import sys

NEUTRAL_HOME = "/home/user"
THIN_ABOVE = 150


def read_lines(path, home):
    if not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.strip():
                out.append(line.replace(home, NEUTRAL_HOME))
    return out


def thin(lines):
    parsed = [json.loads(line) for line in lines]
    status = [i for i, j in enumerate(parsed) if j.get("message_type") == "status"]
    if len(status) <= THIN_ABOVE:
        return lines
    keep = set(i for i, j in enumerate(parsed) if j.get("message_type") != "status")
    keep.update((status[0], status[-1]))
    last_kept_bytes = None
    previous = None
    for i in status:
        j = parsed[i]
        total = j.get("total_bytes", 0)
        if previous is not None and (
            set(j) != set(previous)
            or j.get("total_files") != previous.get("total_files")
            or total != previous.get("total_bytes")
            or j.get("seconds_elapsed") != previous.get("seconds_elapsed")
        ):
            keep.add(i)
        if last_kept_bytes is not None and total and j.get("bytes_done", 0) - last_kept_bytes >= total / 100:
            keep.add(i)
        if i in keep:
            last_kept_bytes = j.get("bytes_done", 0)
        previous = j
    return [line for i, line in enumerate(lines) if i in keep]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("probe_out")
    parser.add_argument("run")
    parser.add_argument("name")
    parser.add_argument("--dest", default=os.path.join(here, "..", "tests", "data", "engine"))
    parser.add_argument("--keep-all", action="store_true")
    args = parser.parse_args()

    with open(os.path.join(args.probe_out, "home.txt"), encoding="utf-8") as f:
        home = f.read().strip()
    if not home:
        sys.exit("no home path in home.txt")
    base = os.path.join(args.probe_out, args.run)
    stdout = read_lines(base + ".engine.jsonl", home)
    stderr = [line for line in read_lines(base + ".engine-stderr.txt", home) if line.startswith("{")]
    kept = stdout if args.keep_all else thin(stdout)

    os.makedirs(args.dest, exist_ok=True)
    with open(os.path.join(args.dest, args.name + ".jsonl"), "w", encoding="utf-8") as f:
        f.writelines(line + "\n" for line in kept)
    if stderr:
        with open(os.path.join(args.dest, args.name + ".stderr.jsonl"), "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in stderr)
    print(f"{args.name}: {len(kept)} of {len(stdout)} lines kept, {len(stderr)} error lines")


if __name__ == "__main__":
    main()
