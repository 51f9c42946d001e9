#!/usr/bin/env python3
"""Start-up time and memory of the shell beside a bare WebKitGTK window.

Time: from launch until the fixture service sees the "/app" request.
Memory: the proportional set size (PSS) of the whole process tree (the
program and the web engine's helper processes) two seconds after that.

Run under a display and a session bus, for example:
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        python3 bench/startup_memory.py --build build --runs 10
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "tests", "e2e", "fixture.py")


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                kids.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return kids


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children(p))
    return out


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def requests(log):
    try:
        with open(log) as f:
            return [json.loads(l)["path"] for l in f if l.strip()]
    except FileNotFoundError:
        return []


def measure(command, env, log, settle):
    open(log, "w").close()
    start = time.monotonic()
    p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while "/app" not in requests(log):
            if time.monotonic() - start > 60:
                raise RuntimeError("no /app request from %s" % command[0])
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        time.sleep(settle)
        memory = sum(pss_kib(q) for q in tree(p.pid))
        return elapsed, memory
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--settle", type=float, default=2.0)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="zentrova-bench-")
    log = os.path.join(root, "fixture.log")
    ready = os.path.join(root, "ready")
    fixture = subprocess.Popen([sys.executable, FIXTURE, "--log", log, "--ready", ready])
    try:
        while not os.path.exists(ready):
            time.sleep(0.05)
        env = dict(os.environ, ZENTROVA_URL="http://localhost:4310", NO_AT_BRIDGE="1",
                   XDG_RUNTIME_DIR=os.path.join(root, "runtime"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        programs = {
            "shell": [os.path.join(args.build, "Zentrova.app", "Contents", "MacOS", "zentrova-desktop")],
            "bare window": [os.path.join(args.build, "bench", "bench_bare_window")],
        }
        results = {name: [] for name in programs}
        for _ in range(args.runs):
            for name, command in programs.items():  # interleaved, so drift hits both
                results[name].append(measure(command, env, log, args.settle))
        print("%-12s %14s %14s %16s" % ("program", "median ms", "mean ms", "median PSS MiB"))
        for name, runs in results.items():
            times = [t * 1000 for t, _ in runs]
            mems = [m / 1024 for _, m in runs]
            print("%-12s %14.0f %14.0f %16.1f" % (name, statistics.median(times), statistics.mean(times),
                                                  statistics.median(mems)))
        shell_t = statistics.median(t for t, _ in results["shell"])
        bare_t = statistics.median(t for t, _ in results["bare window"])
        shell_m = statistics.median(m for _, m in results["shell"]) / 1024
        bare_m = statistics.median(m for _, m in results["bare window"]) / 1024
        print("time: %+.1f %% of the bare window; memory: %+.1f MiB" %
              ((shell_t / bare_t - 1) * 100, shell_m - bare_m))
    finally:
        fixture.terminate()
        fixture.wait()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
