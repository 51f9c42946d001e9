"""Runs the real program under the test display against the fixture service.

Each test gets private XDG folders, in which the recorder is the default
browser, and stops everything it started.
"""
import fcntl
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXECUTABLE = os.environ.get("ZENTROVA_EXECUTABLE", "")
FIXTURE_PORT = 4310
# The project version of the build under test, as CMake passes it.
VERSION = os.environ.get("ZENTROVA_VERSION", "")
USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
              "(KHTML, like Gecko) ZentrovaDesktop/" + VERSION)


def wait_until(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def read_json_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def xdotool(*args, check=True):
    out = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=15)
    if check and out.returncode != 0:
        raise AssertionError("xdotool %s failed: %s" % (" ".join(args), out.stderr))
    return out.stdout.strip()


class Session(unittest.TestCase):
    """A test case with a private desktop environment."""

    def setUp(self):
        if not EXECUTABLE or not os.access(EXECUTABLE, os.X_OK):
            self.fail("ZENTROVA_EXECUTABLE does not name the built program: %r" % EXECUTABLE)
        if not VERSION:
            self.fail("ZENTROVA_VERSION does not give the project version")
        if not os.environ.get("DISPLAY"):
            self.fail("no DISPLAY: run the end-to-end tests under xvfb-run")
        # The program talks to port 4310 even before a fixture listens there, so
        # every test holds the port for its whole run, across test runs too.
        self._port_lock = open("/tmp/zentrova-e2e-port-%d.session.lock" % FIXTURE_PORT, "w")
        fcntl.flock(self._port_lock, fcntl.LOCK_EX)
        self.addCleanup(self._port_lock.close)
        self.root = tempfile.mkdtemp(prefix="zentrova-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.processes = []
        self.addCleanup(self._stop_all)
        self.fixture_log = os.path.join(self.root, "fixture.log")
        self.recorder_log = os.path.join(self.root, "recorder.log")
        self.env = self._environment()
        self._register_recorder()

    def _environment(self):
        env = dict(os.environ)
        for name in ("config", "data", "cache", "runtime"):
            path = os.path.join(self.root, name)
            os.makedirs(path, mode=0o700)
        env.update({
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "GSETTINGS_BACKEND": "memory",
            "GTK_IM_MODULE": "none",
            "NO_AT_BRIDGE": "1",
            "ZENTROVA_RECORDER_LOG": self.recorder_log,
        })
        env.pop("ZENTROVA_URL", None)
        return env

    def _register_recorder(self):
        apps = os.path.join(self.root, "data", "applications")
        os.makedirs(apps)
        schemes = ["http", "https", "mailto"]
        with open(os.path.join(apps, "zentrova-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                    "Exec=%s %s %%u\nMimeType=%s\n" % (sys.executable, os.path.join(HERE, "recorder.py"),
                                                       "".join("x-scheme-handler/%s;" % s for s in schemes)))
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write("x-scheme-handler/%s=zentrova-recorder.desktop\n" % s)

    def _stop_all(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()

    # The fixture service.
    def start_fixture(self, app_body="", extra_args=()):
        ready = os.path.join(self.root, "fixture.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "fixture.py"), "--port", str(FIXTURE_PORT),
                              "--log", self.fixture_log, "--ready", ready, "--app-body", app_body,
                              *extra_args])
        self.processes.append(p)
        self.assertTrue(wait_until(lambda: os.path.exists(ready), 30), "the fixture did not start")
        return p

    def stop_fixture(self, p):
        p.terminate()
        p.wait(10)

    def requests(self):
        return read_json_lines(self.fixture_log)

    def paths(self):
        return [r["path"] for r in self.requests()]

    def wait_for_path(self, path, timeout=30):
        return wait_until(lambda: path in self.paths(), timeout)

    def recorded(self):
        return read_json_lines(self.recorder_log)

    # The program.
    def launch(self, url="http://localhost:%d" % FIXTURE_PORT, args=(), env=None, executable=EXECUTABLE):
        e = dict(self.env)
        if url is not None:
            e["ZENTROVA_URL"] = url
        e.update(env or {})
        p = subprocess.Popen([executable, *args], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.processes.append(p)
        return p

    def window_of(self, process, visible=False, timeout=20):
        def find():
            # --all: without it xdotool takes a window of that process OR of
            # that name, such as one of a program still ending from the last test.
            args = (["search", "--all"] + (["--onlyvisible"] if visible else []) +
                    ["--pid", str(process.pid), "--name", "^Zentrova$"])
            out = xdotool(*args, check=False)
            return out.split()[0] if out else None
        return wait_until(find, timeout)

    def window_of_name(self, timeout=20):
        """A visible main window of any process (one this test did not start itself)."""
        out = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Zentrova$", check=False), timeout)
        return out.split()[0] if out else None

    def press(self, window, *keys):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", *keys)

    def pixel(self, x, y):
        """The colour of one screen pixel."""
        return self.screenshot()(x, y)

    def screenshot(self):
        """The screen now, from an xwd dump of the root window: a function of (x, y) giving a pixel's colour."""
        raw = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, timeout=15, check=True).stdout
        header = struct.unpack(">25I", raw[:100])
        header_size, depth, byte_order = header[0], header[3], header[7]
        bits_per_pixel, bytes_per_line, ncolors = header[11], header[12], header[19]
        if depth != 24 or bits_per_pixel not in (24, 32):
            self.fail("screen format not handled: run Xvfb at depth 24")
        size = bits_per_pixel // 8

        def pixel(x, y):
            offset = header_size + ncolors * 12 + y * bytes_per_line + x * size
            px = raw[offset:offset + size]
            if byte_order == 1:  # MSBFirst: [x]RGB
                px = px[::-1]
            return (px[2], px[1], px[0])
        return pixel

    def start_window_manager(self):
        """Starts openbox on the display, so that full screen, maximize and moves are real."""
        ready = os.path.join(self.root, "openbox.ready")
        wm = subprocess.Popen(["openbox", "--sm-disable", "--startup", "touch " + ready], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(wm)
        self.assertTrue(wait_until(lambda: os.path.exists(ready), 20), "openbox did not start")

    def geometry(self, window):
        out = xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])
