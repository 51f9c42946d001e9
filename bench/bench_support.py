"""What the benchmarks share: a page server that notes when each request
arrives, one launch of a program measured from start to idle, and the
process-tree readings (PSS, CPU time).

The server plays just enough of the service for the boot page (the probe)
and serves "/app" as a page that can or cannot scroll. That page reports its
load event and the second animation frame after it with two small requests,
so every time is read on this process's clock.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

REPORTER = """<script>
addEventListener("load", () => {
  const mark = (what) => fetch("/bench/" + what, { cache: "no-store" }).catch(() => {});
  mark("load");
  requestAnimationFrame(() => requestAnimationFrame(() => mark("painted")));
});
</script>"""

PAGES = {
    "fixed": "<!doctype html><meta charset=utf-8><title>Zentrova app</title>"
             "<body><h1>Zentrova app</h1><p>A page that fits the window.</p>" + REPORTER,
    "scroll": "<!doctype html><meta charset=utf-8><title>Zentrova app</title>"
              "<body><h1>Zentrova app</h1>"
              + "".join("<p>Entry %d: 09:00 to 17:00, 8 h</p>" % i for i in range(400)) + REPORTER,
}


class PageServer:
    """The service on a loopback port of its own; one launch at a time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {}
        self.page = "fixed"
        self.changed = threading.Condition(self.lock)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                now = time.monotonic()
                path = self.path.split("?", 1)[0]
                with outer.changed:
                    outer.seen.setdefault(path, now)
                    outer.changed.notify_all()
                    page = outer.page
                if path == "/api/v1/auth-providers":
                    body, kind = b'{"providers":[]}', "application/json"
                elif path == "/app":
                    body, kind = PAGES[page].encode(), "text/html; charset=utf-8"
                else:
                    body, kind = b"", "text/plain"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        ThreadingHTTPServer.daemon_threads = True
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://localhost:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reset(self, page):
        with self.lock:
            self.seen = {}
            self.page = page

    def wait_for(self, path, deadline):
        with self.changed:
            while path not in self.seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no request for %s" % path)
                self.changed.wait(left)
            return self.seen[path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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


def cpu_times(pids):
    """CPU seconds (user + system) of each process, keyed by pid and start time."""
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # Fields after the name: state is [0], utime [11], stime [12], starttime [19].
        out[(pid, fields[19])] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return out


def idle_cpu(pid, seconds):
    """CPU seconds the whole tree spends over the next `seconds`."""
    before = cpu_times(tree(pid))
    time.sleep(seconds)
    after = cpu_times(tree(pid))
    return sum(t - before.get(key, 0.0) for key, t in after.items())


def private_environment(root, origin):
    env = dict(os.environ)
    for name in ("config", "data", "cache", "runtime"):
        os.makedirs(os.path.join(root, name), mode=0o700, exist_ok=True)
    env.update({
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
        "GSETTINGS_BACKEND": "memory",
        "GTK_IM_MODULE": "none",
        "NO_AT_BRIDGE": "1",
        "ZENTROVA_URL": origin,
    })
    return env


def measure(command, server, page, settle=3.0, idle=10.0, timeout=60.0, env=None, settle_from="loaded"):
    """One launch, in fresh private folders: the times from launch to "/app"
    requested, to its load event and to the frame painted after it; the PSS
    of the tree `settle` seconds after the load event (or the painted frame:
    `settle_from`); and the tree's CPU time over the `idle` seconds after that."""
    root = tempfile.mkdtemp(prefix="zentrova-bench-")
    environment = private_environment(root, server.origin)
    environment.update(env or {})
    server.reset(page)
    start = time.monotonic()
    p = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + timeout
        requested = server.wait_for("/app", deadline) - start
        loaded = server.wait_for("/bench/load", deadline) - start
        painted = server.wait_for("/bench/painted", deadline) - start
        origin = painted if settle_from == "painted" else loaded
        time.sleep(max(0.0, start + origin + settle - time.monotonic()))
        if p.poll() is not None:
            raise RuntimeError("%s ended early with status %s" % (command[0], p.returncode))
        memory = sum(pss_kib(q) for q in tree(p.pid)) / 1024
        cpu = idle_cpu(p.pid, idle)
        return {"requested": requested, "loaded": loaded, "painted": painted, "pss": memory, "idle": cpu}
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        shutil.rmtree(root, True)
