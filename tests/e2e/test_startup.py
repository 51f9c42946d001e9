"""The main road: the window opens on the boot page, which probes the service
and replaces itself with the web app; the offline screen and its retry; a
single instance; a start-up failure."""
import os
import shutil
import signal
import subprocess
import unittest

from harness import EXECUTABLE, USER_AGENT, Session, wait_until, xdotool

BOOT_BACKGROUND = (0xFA, 0xF9, 0xF7)
BOOT_INK = (0x17, 0x17, 0x1C)  # the logo's tile and the Try again button


class Startup(Session):
    def test_boot_page_probes_then_opens_the_app_with_the_product_user_agent(self):
        self.start_fixture()
        app = self.launch()
        self.assertTrue(self.wait_for_path("/app"), "the app page was never requested")
        requests = self.requests()
        self.assertEqual([r["path"] for r in requests], ["/api/v1/auth-providers", "/app"])
        for r in requests:
            self.assertEqual(r["user_agent"], USER_AGENT)
        self.assertIsNone(app.poll())
        window = self.window_of(app, visible=True)
        self.assertTrue(window, "no visible window")
        x, y, w, h = self.geometry(window)
        self.assertEqual((w, h), (1280, 820))

    def test_the_web_session_survives_a_restart(self):
        self.start_fixture()
        first = self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        first.terminate()
        self.assertEqual(first.wait(10), -15)
        self.launch()
        self.assertTrue(wait_until(lambda: self.paths().count("/app") == 2, 30))
        apps = [r for r in self.requests() if r["path"] == "/app"]
        self.assertEqual(apps[0]["cookie"], "")
        self.assertEqual(apps[1]["cookie"], "session=fixture", "cookies must be kept on disk")

    def offline_screen_shown(self, window):
        """The page's own background (its style was admitted by the response's
        nonce) with the Try again button below the logo: a column right of the
        logo, within the button, holds a run of the button's colour taller than
        any letter."""
        x, y, w, h = self.geometry(window)
        shot = self.screenshot()
        if shot(x + 10, y + 10) != BOOT_BACKGROUND:
            return False
        for dx in range(30, 70, 4):  # the logo is 56 px wide, the button wider
            run = 0
            for row in range(y, y + h):
                run = run + 1 if shot(x + w // 2 + dx, row) == BOOT_INK else 0
                if run >= 25:
                    return True
        return False

    def test_offline_screen_then_try_again_opens_the_app(self):
        app = self.launch()
        window = self.window_of(app, visible=True)
        self.assertTrue(window)
        # The probe is refused at once, but the engine's first frame may come
        # seconds later on a busy machine.
        self.assertTrue(wait_until(lambda: self.offline_screen_shown(window), 60), "no offline screen")

        self.start_fixture()
        # The only focusable element is the Try again button, shown only offline.
        # Anything asked before it would show up as a request before these two.
        self.press(window, "Tab", "Return")
        self.assertTrue(self.wait_for_path("/app"), "Try again did not open the app")
        self.assertEqual(self.paths(), ["/api/v1/auth-providers", "/app"])

    def test_a_second_launch_hands_over_and_shows_the_first_window(self):
        self.start_fixture()
        first = self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        window = self.window_of(first, visible=True)
        xdotool("windowunmap", "--sync", window)
        self.assertFalse(self.window_of(first, visible=True, timeout=1))

        # Was a link to /app/app/week, checked at once for /app/week: that could
        # never show whether the links arrived.
        maps = self.watch_maps()
        second = self.launch(args=["zentrova-desktop://app/week"])
        self.assertEqual(second.wait(20), 0)
        self.assertTrue(self.window_of(first, visible=True, timeout=10), "the first window was not shown")
        self.assertEqual(wait_until(lambda: xdotool("getwindowfocus") == window, 10), True)
        self.assertTrue(self.wait_for_path("/app/week"), "the handed-over link was not opened: %r" % self.paths())
        self.assertIsNone(first.poll())
        self.assertEqual(set(maps()), {int(window)}, "only the first window may be shown")

    def test_links_too_long_to_hand_over_are_refused_at_once(self):
        # Was: the whole 10 s hand-over deadline, then "stopped or busy?".
        self.start_fixture()
        first = self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        # More than 1 MiB in all; one argument may hold at most 128 KiB.
        links = ["zentrova-desktop://app/week?" + "x" * 120000] * 9
        second = self.launch(args=links)
        self.assertNotEqual(second.wait(20), 0)
        err = second.stderr.read()
        self.assertIn("the links are too long to hand over", err)
        self.assertNotIn("did not answer", err)
        self.assertIsNone(first.poll())

    def test_a_second_launch_without_a_display_still_hands_over(self):
        self.start_fixture()
        first = self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        # Used to open the display first and end with 101 where there is none.
        second = self.launch(env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.assertEqual(second.wait(30), 0, second.stderr.read())
        self.assertIsNone(first.poll())

    def test_a_bundle_with_its_download_name_renames_itself_and_starts_again(self):
        bundle = os.path.dirname(os.path.dirname(os.path.dirname(EXECUTABLE)))
        folder = os.path.join(self.root, "Applications")
        old = os.path.join(folder, "Zentrova for Mac.app")
        shutil.copytree(bundle, old, symlinks=True)
        self.start_fixture()
        exe = os.path.join("Contents", "MacOS", os.path.basename(EXECUTABLE))
        first = self.launch(executable=os.path.join(old, exe))
        self.assertEqual(first.wait(20), 0)
        self.assertFalse(os.path.exists(old))
        new = os.path.join(folder, "Zentrova.app")
        self.assertTrue(os.path.exists(os.path.join(new, exe)))
        self.assertNotIn("/app", self.paths(), "the misnamed copy must not open a window")
        # About a second later the copy at the new path opens.
        self.assertTrue(self.wait_for_path("/app"), "the renamed bundle did not start")
        window = self.window_of_name()
        pid = int(xdotool("getwindowpid", window))
        self.addCleanup(os.kill, pid, signal.SIGTERM)
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), os.path.join(new, exe))

    def test_an_address_that_cannot_be_a_base_ends_the_start(self):
        # Was: a look for a window after the process had ended, which finds
        # none whether or not one was shown.
        maps = self.watch_maps()
        app = self.launch(url="mailto:someone@example.com")
        self.assertEqual(app.wait(30), 101)
        err = app.stderr.read()
        self.assertTrue(err.startswith("app url: "), err)
        self.assertEqual(maps(), [], "a window was shown before the start ended")

    def watch_maps(self):
        """Starts recording the windows mapped on the display; gives a function
        that returns the ids of those mapped so far. GTK's own off-screen helper
        windows (override-redirect, 1 x 1 at -100, -100) are no windows to the user."""
        log = os.path.join(self.root, "maps.log")
        with open(log, "w") as out:
            watcher = subprocess.Popen(["xev", "-root", "-event", "substructure", "-event", "property"],
                                       stdout=out, stderr=subprocess.DEVNULL)
        self.processes.append(watcher)

        def events():
            with open(log) as f:
                return [e.strip() for e in f.read().split("\n\n") if e.strip()]
        # A property of our own on the root window shows that it listens.
        marker = "_ZENTROVA_E2E_WATCH"
        self.assertTrue(wait_until(lambda: subprocess.run(["xprop", "-root", "-f", marker, "8s", "-set", marker, "1"],
                                                          timeout=15).returncode == 0 and
                                   any(marker in e for e in events()), 20, 0.2), "the map watcher did not start")
        # "MapNotify event, serial 19, synthetic NO, window 0x50d,\n    event 0x50d, window 0x400030, ..."
        return lambda: [int(e.split("window ")[2].split(",")[0], 16) for e in events()
                        if e.startswith("MapNotify") and "override NO" in e]

    def test_every_asset_path_serves_the_boot_page_and_its_script_runs(self):
        # The app page sends the window back to the boot page under other
        # paths; each time the page's script must run and probe again.
        hop = ("<script>const m = /^\/app\/(\d+)$/.exec(location.pathname); const n = m ? Number(m[1]) : 0;"
               "const paths = ['/deep/er/', '/nothing-here', '/'];"
               "if (n < paths.length) location.replace('zentrova://localhost' + paths[n] + '?target=' + "
               "encodeURIComponent('http://localhost:4310/app/' + (n + 1)));</script>")
        self.start_fixture(app_body=hop)
        self.launch()
        self.assertTrue(self.wait_for_path("/app/3"), self.paths())
        self.assertEqual(self.paths(), ["/api/v1/auth-providers", "/app"] +
                         sum((["/api/v1/auth-providers", "/app/%d" % i] for i in (1, 2, 3)), []))


    def test_the_session_cookies_are_readable_by_this_user_only(self):
        # Was: the engine made the cookie store 0644 in a 0755 folder, so any
        # local user could read the session.
        self.start_fixture()
        self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        folder = os.path.join(self.root, "data", "com.zentrova.desktop")
        cookies = os.path.join(folder, "cookies.sqlite")
        self.assertTrue(wait_until(lambda: os.path.exists(cookies) and os.path.getsize(cookies) > 0, 30),
                        "the cookie store was never written")
        # The engine's own sub-folders are its business; this folder shuts them off.
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        for name in os.listdir(folder):
            if name.startswith("cookies.sqlite"):
                self.assertEqual(os.lstat(os.path.join(folder, name)).st_mode & 0o777, 0o600, name)

    def test_the_window_shows_the_boot_background_before_the_page_paints(self):
        # Was: GTK's grey (246, 245, 244) until the engine's first frame, 1 to
        # 5 s on a busy machine, and only then the page's own background.
        app = self.launch()
        window = self.window_of(app, visible=True)
        self.assertTrue(window)
        x, y, w, h = self.geometry(window)
        root_black = (0, 0, 0)  # the bare display, before the window has drawn at all
        first = wait_until(lambda: next((c for c in [self.pixel(x + 10, y + 10)] if c != root_black), None), 20)
        self.assertEqual(first, BOOT_BACKGROUND)


if __name__ == "__main__":
    unittest.main()
