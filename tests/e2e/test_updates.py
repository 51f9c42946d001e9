"""Signed updates: an update that the fixture offers is downloaded, verified
and installed over the bundle, and the restart starts the new bundle; a bad
package, a missing one or a stalled endpoint leave the bundle as it was.

The program asks for updates on its own schedule, five seconds after start.
"""
import base64
import hashlib
import json
import os
import platform
import shutil
import signal
import subprocess
import tarfile
import time

from harness import FIXTURE_PORT, Session, wait_until, xdotool

INSTALLED = os.environ.get("ZENTROVA_UPDATE_INSTALLED", "")
OFFERED = os.environ.get("ZENTROVA_UPDATE_OFFERED", "")
SECRET_KEY = os.environ.get("ZENTROVA_UPDATE_SECRET_KEY", "")
ARCH = platform.machine()
CHECK_PATH = "/api/updates/desktop/linux/%s/0.1.11" % ARCH
NEW_CHECK_PATH = "/api/updates/desktop/linux/%s/0.1.12" % ARCH
PACKAGE_PATH = "/updates/zentrova.app.tar.gz"
CHECK_DEADLINE = 60  # the first check comes five seconds after start, later on a busy machine
DIALOG_DEADLINE = 60
# A check held by the endpoint ends at the program's own time-out for the
# release description (60 s); then the next check may run.
STALLED_CHECK_DEADLINE = 180
NEW_USER_AGENT_END = "ZentrovaDesktop/0.1.12"
UP_TO_DATE = "You're up to date"
INSTALL_FAILED = "Couldn't install the update"
# Every dialog that a check from the menu may end in.
CHECK_DIALOG_TITLES = (UP_TO_DATE, "Couldn't check for updates", INSTALL_FAILED, "Update ready", "Update required")
# The page asks to install as soon as it hears of a ready update: from the
# page event, or from update_status should the event come before the page.
RESTART_ON_UPDATE = """<script>
function zentrovaInstall() { window.zentrovaDesktop.invoke('install_update', {}); }
window.addEventListener('zentrova:update', zentrovaInstall);
setInterval(function () {
  if (!window.zentrovaDesktop) return;
  window.zentrovaDesktop.invoke('update_status', {}).then(function (v) { if (v) zentrovaInstall(); }, function () {});
}, 500);
</script>"""


def digest(bundle):
    """One hash over every file of a bundle, names and contents."""
    h = hashlib.sha256()
    for folder, dirs, files in sorted(os.walk(bundle)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            h.update(os.path.relpath(path, bundle).encode())
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


class Updates(Session):
    def setUp(self):
        super().setUp()
        for name, value in (("ZENTROVA_UPDATE_INSTALLED", INSTALLED), ("ZENTROVA_UPDATE_OFFERED", OFFERED),
                            ("ZENTROVA_UPDATE_SECRET_KEY", SECRET_KEY)):
            if not value or not os.path.exists(value):
                self.fail("%s does not name the test build's file: %r" % (name, value))
        self.bundle = os.path.join(self.root, "Applications", "Zentrova.app")
        self.executable = os.path.join(self.bundle, "Contents", "MacOS", "zentrova-desktop")
        self.extra_pids = []
        self.addCleanup(self._stop_extra)

    def _stop_extra(self):
        """Ends the instances that restarts started, and waits for them: the
        next test must not meet their windows."""
        def ended(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.extra_pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if wait_until(lambda: all(ended(pid) for pid in self.extra_pids), 10):
                return

    def restarted_instance_pids(self):
        """The processes of the shown main windows (a restart's instance is no
        child of this test); each is ended when the test ends."""
        windows = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Zentrova$", check=False), 30)
        self.assertTrue(windows, "the new instance shows no window")
        pids = {xdotool("getwindowpid", w) for w in windows.split()}
        self.extra_pids += [int(p) for p in pids if p]
        return pids

    def install_old_bundle(self):
        shutil.rmtree(self.bundle, ignore_errors=True)
        shutil.copytree(INSTALLED, self.bundle, symlinks=True)

    def sign(self, path, key=SECRET_KEY, comment="version:0.1.12"):
        sig = path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", sig, "-t", comment],
                       check=True, capture_output=True, timeout=30)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def other_key(self):
        folder = os.path.join(self.root, "other-key")
        os.makedirs(folder, exist_ok=True)
        key = os.path.join(folder, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(folder, "other.pub"), "-s", key],
                       check=True, capture_output=True, timeout=30)
        return key

    def offer(self, kind="good"):
        """Writes the package and release description; the fixture's arguments."""
        package = os.path.join(self.root, "package.tar.gz")
        with tarfile.open(package, "w:gz") as tar:
            tar.add(OFFERED, arcname="Zentrova.app")
        signature = self.sign(package, key=self.other_key() if kind == "other-key" else SECRET_KEY)
        if kind == "tampered":
            with open(package, "r+b") as f:
                f.seek(os.path.getsize(package) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 1]))
        release = os.path.join(self.root, "release.json")
        url = "http://localhost:%d%s" % (FIXTURE_PORT, PACKAGE_PATH)
        with open(release, "w") as f:
            json.dump({"version": "0.1.12", "notes": "test",
                       "platforms": {"linux-%s-app" % ARCH: {"url": url, "signature": signature}}}, f)
        args = ["--update-release", release]
        if kind == "stall":
            args = ["--update-stall"]
        elif kind != "not-found":
            args += ["--update-package", package]
        return args

    def wait_for_check(self):
        self.assertTrue(wait_until(lambda: any(p.startswith("/api/updates/desktop/") for p in self.paths()),
                                   CHECK_DEADLINE), "no update check within %d s" % CHECK_DEADLINE)
        self.assertIn(CHECK_PATH, self.paths())

    def open_first_menu(self, window, *keys):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", "F10")
        xdotool("key", "--clearmodifiers", *keys)
        xdotool("key", "--clearmodifiers", "Return")

    def check_dialog(self, timeout):
        """The title and window of a shown dialog of the update check, or None."""
        pattern = "^(%s)$" % "|".join(CHECK_DIALOG_TITLES)

        def find():
            out = xdotool("search", "--onlyvisible", "--name", pattern, check=False)
            return (xdotool("getwindowname", out.split()[0]), out.split()[0]) if out else None
        return wait_until(find, timeout, interval=0.2)

    def check_from_menu(self, window, deadline=DIALOG_DEADLINE):
        """Runs "Check for Updates…" (second item of the first menu) until one
        of its dialogs shows; gives the dialog's title and window.

        A click while another check runs is dropped by the program, so the
        click is repeated until the deadline.
        """
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.open_first_menu(window, "Down", "Down")
            found = self.check_dialog(max(0.1, min(10, end - time.monotonic())))
            if found:
                return found
        self.fail("no dialog of the update check within %d s; requests: %s" % (deadline, self.paths()))

    def shoot(self, window, name):
        """A picture of a window for a person to look at, when asked for."""
        folder = os.environ.get("ZENTROVA_E2E_SHOT_DIR")
        if folder:
            # The window itself (an xwd dump): without a window manager the
            # root dump shows it black.
            subprocess.run(["xwd", "-id", window, "-silent", "-out", os.path.join(folder, name)], timeout=30)

    def test_an_offered_update_installs_and_the_restart_starts_the_new_bundle(self):
        self.install_old_bundle()
        self.start_fixture(app_body=RESTART_ON_UPDATE, extra_args=self.offer())
        old = self.launch(executable=self.executable)
        self.wait_for_check()

        def new_instance_seen():
            return any(r["path"] == "/app" and r["user_agent"].endswith(NEW_USER_AGENT_END) for r in self.requests())
        self.assertTrue(wait_until(new_instance_seen, 60), "the new bundle never opened the app")
        self.assertEqual(old.wait(20), 0, "the old instance must end once the new one starts")
        with open(os.path.join(self.bundle, "Contents", "Info.plist")) as f:
            self.assertIn("<string>0.1.12</string>", f.read())
        self.assertEqual(digest(self.bundle), digest(OFFERED))
        pids = self.restarted_instance_pids()
        self.assertEqual(len(pids), 1, "exactly one instance runs after the restart")
        self.assertNotIn(str(old.pid), pids)
        leftovers = [n for n in os.listdir(os.path.dirname(self.bundle)) if n != "Zentrova.app"]
        self.assertEqual(leftovers, [], "the swap leaves nothing beside the bundle")

        # The new bundle knows it is 0.1.12: it asks for updates as 0.1.12, and
        # the 0.1.12 still on offer is nothing newer. Was: it asked as 0.1.11
        # and installed 0.1.12 again after every restart.
        self.assertTrue(wait_until(lambda: NEW_CHECK_PATH in self.paths(), CHECK_DEADLINE),
                        "the new bundle never asked for updates as 0.1.12: %s" % self.paths())
        check = next(r for r in self.requests() if r["path"] == NEW_CHECK_PATH)
        self.assertIn("0.1.12", check["user_agent"])
        title, dialog = self.check_from_menu(self.window_of_name())
        self.shoot(dialog, "up-to-date.xwd")
        self.assertEqual(title, UP_TO_DATE)
        self.assertEqual(self.paths().count(PACKAGE_PATH), 1, "the new bundle fetched the update again")
        self.assertEqual(digest(self.bundle), digest(OFFERED))

    def test_a_bad_package_or_endpoint_leaves_the_bundle_untouched(self):
        # The program shows the refusal itself: once the background check has
        # ended, "Check for Updates…" runs a check of its own that meets the
        # same package and says so. The stalled endpoint holds only the first
        # check, so the second one, which finds nothing, shows that the first
        # gave up.
        cases = (("other-key", INSTALL_FAILED, DIALOG_DEADLINE), ("tampered", INSTALL_FAILED, DIALOG_DEADLINE),
                 ("not-found", INSTALL_FAILED, DIALOG_DEADLINE), ("stall", UP_TO_DATE, STALLED_CHECK_DEADLINE))
        for kind, title, deadline in cases:
            self.install_old_bundle()
            before = digest(self.bundle)
            if os.path.exists(self.fixture_log):
                os.unlink(self.fixture_log)
            fixture = self.start_fixture(app_body=RESTART_ON_UPDATE, extra_args=self.offer(kind))
            app = self.launch(executable=self.executable)
            try:
                self.wait_for_check()
                with self.subTest(kind=kind):
                    if kind != "stall":
                        self.assertTrue(self.wait_for_path(PACKAGE_PATH, 30), "the package was never asked for")
                    window = self.window_of(app, visible=True)
                    self.assertTrue(window, "no main window")
                    seen, _ = self.check_from_menu(window, deadline)
                    self.assertEqual(seen, title)
                    self.assertGreaterEqual(self.paths().count(CHECK_PATH), 2, "the menu's check asks anew")
                    self.assertIsNone(app.poll(), "the application must keep running")
                    self.assertEqual(digest(self.bundle), before)
            finally:
                app.terminate()
                app.wait(10)
                self.stop_fixture(fixture)
