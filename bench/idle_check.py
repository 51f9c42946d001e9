#!/usr/bin/env python3
"""Fails when a scrollable page keeps the program busy while nothing changes.

It launches the program once on the benchmark's scrollable page and reads the
CPU time of the whole process tree over the 10 s that start 1 s after the
first frame painted after the load event (the benchmark waits 3 s after the
load; this check starts earlier to see all of the overlay scrollbars' fade).
A still page costs a few hundredths of a second there; the fade drawn frame
by frame in software costs more than a second even on a busy machine. The
bound sits far from both.

    xvfb-run -a dbus-run-session -- python3 bench/idle_check.py PROGRAM [ARGUMENT...]

An argument "TARGET" is replaced by the page's address (for the bare window).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support  # noqa: E402

BOUND_SECONDS = 0.5  # per 10 s; the busy loop costs 1 to 3.5 s, a still page 0.05
SETTLE_SECONDS = 1.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program", nargs=argparse.REMAINDER)
    ap.add_argument("--bound", type=float, default=BOUND_SECONDS)
    args = ap.parse_args()
    if not args.program:
        ap.error("name the program to launch")
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: run it under xvfb-run", file=sys.stderr)
        return 2
    server = bench_support.PageServer()
    try:
        command = [a.replace("TARGET", server.origin + "/app") for a in args.program]
        r = bench_support.measure(command, server, "scroll", settle=SETTLE_SECONDS, settle_from="painted")
    finally:
        server.close()
    print("CPU over 10 s on a still, scrollable page: %.2f s (bound %.2f s); load %s"
          % (r["idle"], args.bound, open("/proc/loadavg").read().split()[0]))
    if r["idle"] > args.bound:
        print("the program stays busy on a still, scrollable page", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
