"""The command bridge in the real window: the fixture page on the development
origin calls the four commands and reports every answer; other origins and
subframes are refused; a notification shows on a real notification server on
the private bus, and clicking it opens its page; the badge is a launcher
signal. Outside a bundle neither notifications nor the badge do anything."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from urllib.parse import parse_qs, urlsplit

from harness import EXECUTABLE, Session, wait_until

# The /app page sends the window on to the commands page (and only /app
# itself, so that a notification's own page stays where it is).
TO_COMMANDS = "<script>if (location.pathname === '/app') location.replace('/commands');</script>"
NOTIFY_TITLE = "Time to log"


def bus_has_owner(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                         capture_output=True, text=True, timeout=10)
    return "true" in out.stdout


class Commands(Session):
    def setUp(self):
        super().setUp()
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.fail("no session bus: run the end-to-end tests under dbus-run-session")
        self.monitor_log = os.path.join(self.root, "monitor.log")
        self.start_monitor()
        self.start_fixture(app_body=TO_COMMANDS)

    def start_monitor(self):
        out = open(self.monitor_log, "w")
        self.addCleanup(out.close)
        p = subprocess.Popen(["dbus-monitor", "--session",
                              "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                              "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                             stdout=out, stderr=subprocess.DEVNULL)
        self.processes.append(p)
        self.assertTrue(wait_until(lambda: "NameAcquired" in self.monitored() or "NameLost" in self.monitored(), 15),
                        "dbus-monitor did not start")

    def start_dunst(self):
        if bus_has_owner("org.freedesktop.Notifications"):
            self.fail("another notification server owns the private bus")
        conf = os.path.join(self.root, "dunstrc")
        with open(conf, "w") as f:
            f.write("[global]\n    follow = none\n    timeout = 0\n")
        p = subprocess.Popen(["dunst", "-conf", conf], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.processes.append(p)
        self.assertTrue(wait_until(lambda: bus_has_owner("org.freedesktop.Notifications"), 15),
                        "dunst did not take the notification service")
        return p

    def monitored(self):
        with open(self.monitor_log, errors="replace") as f:
            return f.read()

    def reports(self):
        out = {}
        for path in self.paths():
            u = urlsplit(path)
            if u.path != "/report":
                continue
            q = parse_qs(u.query)
            out[q["name"][0]] = (q["ok"][0] == "1", json.loads(q["value"][0]))
        return out

    def wait_for_report(self, name, timeout=30):
        self.assertTrue(wait_until(lambda: name in self.reports(), timeout), (name, self.paths()))
        return self.reports()[name]

    def test_the_page_calls_all_four_and_a_click_opens_the_notifications_page(self):
        self.start_dunst()
        app = self.launch()
        self.wait_for_report("done")
        r = self.reports()
        self.assertEqual(r["notify"], (True, None))
        self.assertEqual(r["set_badge"], (True, None))
        self.assertEqual(r["update_status"], (True, None))
        self.assertEqual(r["install_update"], (True, None))
        self.assertEqual(r["badge_negative"][0], False)
        self.assertIn("count", r["badge_negative"][1])
        self.assertIn("set_badge", r["badge_negative"][1])
        self.assertEqual(r["notify_no_tag"], (False, "invalid args `tag` for command `notify`: "
                                                    "command notify missing required key tag"))
        self.assertEqual(r["unknown"], (False, "Command open_everything not allowed by ACL"))
        self.assertEqual(r["confirm"], (False, "Command plugin:dialog|confirm not allowed by ACL"))
        # The subframe has no bridge and cannot call past it.
        self.assertEqual(self.wait_for_report("frame_bridge"), (False, None))
        self.assertEqual(self.wait_for_report("frame_as_subframe"), (False, "Command set_badge not allowed by ACL"))
        ok, error = self.wait_for_report("frame_with_found_key")
        self.assertFalse(ok)
        self.assertIn("invoke key", error)

        self.assertTrue(wait_until(lambda: NOTIFY_TITLE in self.monitored(), 15), self.monitored())
        text = self.monitored()
        for part in ('"x-zentrova-tag"', '"daily"', '"desktop-entry"', '"com.zentrova.desktop"',
                     '"sound-name"', '"message-new-instant"', '"default"'):
            self.assertIn(part, text)
        self.assertIn("Tasks &lt;b&gt;&amp;&lt;/b&gt; hours", text, "dunst lists body-markup: the body is escaped")
        self.assertTrue(wait_until(lambda: "application://com.zentrova.desktop.desktop" in self.monitored(), 15))
        badge = self.monitored().split("application://com.zentrova.desktop.desktop", 1)[1]
        self.assertIn('"count"', badge)
        self.assertIn("int64 7", badge)
        self.assertIn('"count-visible"', badge)
        self.assertIn("boolean true", badge)

        # A click on the notification (its default action) opens its page.
        self.assertNotIn("/app/tasks", self.paths())
        subprocess.run(["dunstctl", "action", "0"], env=self.env, check=True, timeout=10)
        self.assertTrue(self.wait_for_path("/app/tasks", 15), self.paths())
        self.assertIsNone(app.poll())

    def test_another_origin_is_refused(self):
        self.launch(url="http://127.0.0.1:4310")
        ok, error = self.wait_for_report("notify")
        self.assertEqual((ok, error), (False, "Command notify not allowed by ACL"))
        self.wait_for_report("done")
        for name in ("set_badge", "update_status", "install_update"):
            self.assertEqual(self.reports()[name], (False, "Command %s not allowed by ACL" % name))
        self.assertNotIn(NOTIFY_TITLE, self.monitored())

    def test_outside_a_bundle_neither_notifies_nor_sets_the_badge(self):
        self.start_dunst()
        folder = tempfile.mkdtemp(prefix="zentrova-loose-")
        self.addCleanup(shutil.rmtree, folder, True)
        loose = os.path.join(folder, "zentrova-desktop")
        shutil.copy2(EXECUTABLE, loose)
        self.launch(executable=loose)
        self.wait_for_report("done")
        self.assertEqual(self.reports()["notify"], (True, None))
        self.assertEqual(self.reports()["set_badge"], (True, None))
        # Let the main loop pass any D-Bus work it would have queued.
        self.assertFalse(wait_until(lambda: NOTIFY_TITLE in self.monitored(), 2))
        self.assertNotIn("LauncherEntry", self.monitored())


if __name__ == "__main__":
    unittest.main()
