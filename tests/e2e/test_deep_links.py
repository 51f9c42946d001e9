"""Deep links in the real program: at launch, from a later launch, and through
the installed desktop entry with xdg-open; links that would leave /app are
ignored."""
import os
import subprocess
import unittest

from harness import EXECUTABLE, Session, wait_until, xdotool

BUILD_DIR = os.environ.get("ZENTROVA_BUILD_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(EXECUTABLE), "..", "..", ".."))

# Both passed the old text tests and then left /app in the URL join; the
# first signed the user into another account.
ESCAPES = ["zentrova-desktop://open?to=/app/%252e%252e/api/auth/desktop/web-session%3Fcode%3DX%26state%3DY",
           "zentrova-desktop://open?to=/app/.%0A./x"]


class DeepLinks(Session):
    def setUp(self):
        super().setUp()
        self.start_fixture()

    def start_running(self):
        app = self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        self.assertTrue(self.window_of(app, visible=True))
        return app

    def hand_over(self, *links, executable=EXECUTABLE):
        second = self.launch(args=links, executable=executable)
        self.assertEqual(second.wait(20), 0, "a second launch hands over and ends with status 0")

    def test_a_launch_link_is_the_first_page(self):
        self.launch(args=["zentrova-desktop://app/week?tab=all"])
        self.assertTrue(self.wait_for_path("/app/week?tab=all"), self.paths())
        self.assertNotIn("/app", self.paths())

    def test_a_later_launch_navigates_the_running_window(self):
        app = self.start_running()
        self.hand_over("zentrova-desktop://open?to=%2Fapp%2Ftasks")
        self.assertTrue(self.wait_for_path("/app/tasks"), self.paths())
        self.assertIsNone(app.poll())

    def test_links_that_leave_app_are_passed_over(self):
        self.start_running()
        # The first acceptable link of one open wins, so an escape that got
        # through would be followed in place of the last one.
        self.hand_over(*ESCAPES, "zentrova-desktop://app/chat")
        self.assertTrue(self.wait_for_path("/app/chat"), self.paths())
        self.hand_over(*ESCAPES)
        self.hand_over("zentrova-desktop://app/reports")
        self.assertTrue(self.wait_for_path("/app/reports"), self.paths())
        self.assertEqual(self.paths(), ["/api/v1/auth-providers", "/app", "/app/chat", "/app/reports"])

    def test_xdg_open_reaches_the_running_application_through_the_desktop_entry(self):
        prefix = os.path.join(self.root, "prefix")
        out = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        entry = os.path.join(prefix, "share", "applications", "com.zentrova.desktop.desktop")
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=%s/bin/zentrova-desktop %%u\n" % prefix, text)
        self.assertIn("MimeType=x-scheme-handler/zentrova-desktop;\n", text)
        self.assertIn("StartupWMClass=com.zentrova.desktop\n", text)
        for size in ("32x32", "128x128", "256x256"):
            self.assertTrue(os.path.exists(os.path.join(prefix, "share", "icons", "hicolor", size, "apps",
                                                        "com.zentrova.desktop.png")), size)
        self.assertEqual(os.path.realpath(os.path.join(prefix, "bin", "zentrova-desktop")),
                         os.path.join(prefix, "lib", "zentrova", "Zentrova.app", "Contents", "MacOS",
                                      "zentrova-desktop"))

        app = self.start_running()
        # The launcher finds the entry by the window's class.
        self.assertIn(self.window_of(app),
                      xdotool("search", "--class", "^com\\.zentrova\\.desktop$", check=False).split())
        env = dict(self.env, XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share",
                   ZENTROVA_URL="http://localhost:4310")
        for name in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"):
            env.pop(name, None)
        opened = subprocess.run(["xdg-open", "zentrova-desktop://app/projects"], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
        self.assertTrue(self.wait_for_path("/app/projects"), self.paths())
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    unittest.main()
