#!/usr/bin/env python3
"""The shell beside a bare WebKitGTK window, launch by launch.

For each program and each page (one that fits the window, one that can
scroll) it measures, in rotated order so that drift hits every program alike:
launch -> "/app" requested, launch -> its load event, launch -> the second
animation frame after the load (the first frame painted), the PSS of the whole
process tree 3 s after the load event, and the tree's CPU time over the 10 s
after that. It prints the median, minimum and maximum of each figure and the
ratio of the shell's median to the bare window's.

"bare window" opens "/app" directly; "bare + boot page" opens the same boot
page first, as the shell does (--with-boot-page adds it).

Run under a display and a session bus, for example:
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \\
        python3 bench/shell_vs_bare.py --build build --runs 5
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support  # noqa: E402

FIGURES = [  # key, label, unit, scale, the pages it is read on
    ("requested", "launch -> /app requested", "ms", 1000, ("fixed", "scroll")),
    ("loaded", "launch -> /app load event", "ms", 1000, ("fixed", "scroll")),
    ("painted", "launch -> first frame after load", "ms", 1000, ("fixed", "scroll")),
    ("pss", "PSS of the tree, 3 s after load", "MiB", 1, ("fixed", "scroll")),
    ("idle", "idle CPU / 10 s, page fits", "s", 1, ("fixed",)),
    ("idle", "idle CPU / 10 s, page scrolls", "s", 1, ("scroll",)),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=5, help="launches of each program on each page")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle CPU measured")
    ap.add_argument("--with-boot-page", action="store_true", help="also a bare window that shows the boot page first")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment for the shell only (to try a setting)")
    args = ap.parse_args()

    shell = os.path.join(args.build, "Zentrova.app", "Contents", "MacOS", "zentrova-desktop")
    bare = os.path.join(args.build, "bench", "bench_bare_window")
    server = bench_support.PageServer()
    target = server.origin + "/app"
    programs = [("shell", [shell], dict(e.split("=", 1) for e in args.env)),
                ("bare window", [bare, "--direct", target], {})]
    if args.with_boot_page:
        programs.append(("bare + boot page", [bare, target], {}))
    names = [n for n, _, _ in programs]
    results = {(n, page): [] for n in names for page in ("fixed", "scroll")}
    try:
        for run in range(args.runs):
            for page in ("fixed", "scroll"):
                order = programs[run % len(programs):] + programs[:run % len(programs)]
                for name, command, env in order:
                    r = bench_support.measure(command, server, page, idle=args.idle, env=env)
                    results[(name, page)].append(r)
                    print("run %d %-6s %-16s /app %5.0f ms, load %5.0f ms, painted %5.0f ms, %6.1f MiB, idle %.2f s"
                          % (run + 1, page, name, r["requested"] * 1000, r["loaded"] * 1000, r["painted"] * 1000,
                             r["pss"], r["idle"]), file=sys.stderr, flush=True)
    finally:
        server.close()

    print("load average %s; %d launches of each program on each page" % (
        " ".join(open("/proc/loadavg").read().split()[:3]), args.runs))
    head = "| figure | " + " | ".join("%s median (min-max)" % n for n in names) + " | shell / bare |"
    print(head)
    print("|" + "---|" * (len(names) + 2))
    for key, label, unit, scale, pages in FIGURES:
        cells, medians = [], {}
        for n in names:
            values = [r[key] * scale for page in pages for r in results[(n, page)]]
            medians[n] = statistics.median(values)
            fmt = "%.2f" if unit == "s" else "%.0f" if unit == "ms" else "%.1f"
            cells.append(("%s %s (%s-%s)" % (fmt, unit, fmt, fmt)) % (medians[n], min(values), max(values)))
        ratio = medians["shell"] / medians["bare window"] if medians["bare window"] else float("nan")
        print("| %s | %s | %.2f |" % (label, " | ".join(cells), ratio))


if __name__ == "__main__":
    main()
