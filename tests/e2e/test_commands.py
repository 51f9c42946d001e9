"""The command bridge in the real window: the fixture page on the development
origin calls the four commands and reports every answer; other origins and
subframes are refused; a notification shows on a real notification server on
the private bus, and clicking it opens its page; the badge is a launcher
signal. Outside a bundle neither notifications nor the badge do anything."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from urllib.parse import parse_qs, urlsplit

from harness import EXECUTABLE, Session, wait_until

# The /app page sends the window on to the commands page (and only /app
# itself, so that a notification's own page stays where it is); deep links
# to /app/hostile and /app/elsewhere lead to the hostile pages, and the
# witness instance's /app/witness notifies and sets the badge.
TO_COMMANDS = """<script>
var next = {'/app': '/commands', '/app/hostile': '/bridge-hostile', '/app/elsewhere': '/bridge-elsewhere'};
if (next[location.pathname]) location.replace(next[location.pathname]);
if (location.pathname === '/app/witness') {
  window.zentrovaDesktop.invoke('notify', {title: 'Witness', body: 'seen', url: '/app', tag: 'witness'});
  window.zentrovaDesktop.invoke('set_badge', {count: 11});
}
</script>"""
NOTIFY_TITLE = "Time to log"
WITNESS_TITLE = "Witness"
WITNESS_COUNT = 11
INVALID_KEY = "the call does not carry this window's invoke key"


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

    def badge_counts(self):
        return [int(n) for n in re.findall(r'string "count"\s+variant\s+int64 (\d+)', self.monitored())]

    def witness(self):
        """Runs a second instance, in folders of its own, whose page notifies and
        sets the badge. Once both are seen, anything an earlier call of this
        test would have posted has had its chance to show."""
        env = {}
        for name, variable in (("config", "XDG_CONFIG_HOME"), ("data", "XDG_DATA_HOME"), ("cache", "XDG_CACHE_HOME"),
                               ("runtime", "XDG_RUNTIME_DIR")):
            env[variable] = os.path.join(self.root, "witness", name)
            os.makedirs(env[variable], mode=0o700)
        self.launch(args=["zentrova-desktop://app/witness"], env=env)
        self.assertTrue(wait_until(lambda: WITNESS_TITLE in self.monitored() and WITNESS_COUNT in self.badge_counts(),
                                   60), self.monitored())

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
        # The subframe has no bridge and cannot call past it, whatever it
        # says of its frame.
        self.assertEqual(self.wait_for_report("frame_bridge"), (False, None))
        self.assertEqual(self.wait_for_report("frame_as_subframe"), (False, INVALID_KEY))
        self.assertEqual(self.wait_for_report("frame_with_found_key"), (False, INVALID_KEY))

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
        # Its page has no bridge; it posts to the message handler itself.
        self.start_dunst()
        app = self.launch(url="http://127.0.0.1:4310")
        self.wait_for_report("done")
        r = self.reports()
        self.assertEqual(r["bridge"], (False, None))
        for name in ("notify", "set_badge", "update_status", "install_update"):
            self.assertEqual(r[name], (False, INVALID_KEY), name)
        # A refused call runs nothing: no notification and no badge, not even
        # once a later instance's have come through.
        self.witness()
        self.assertNotIn(NOTIFY_TITLE, self.monitored())
        self.assertNotIn(7, self.badge_counts())
        self.assertIsNone(app.poll())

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
        self.witness()
        self.assertNotIn(NOTIFY_TITLE, self.monitored())
        self.assertNotIn(7, self.badge_counts())

    def test_hostile_page_code_never_sees_the_key_and_its_calls_still_work(self):
        # Before its first call the page replaces Object.prototype.toJSON,
        # JSON.stringify, bind, call, apply, Reflect.apply and
        # Promise.prototype.then with versions that record what they see.
        self.launch(args=["zentrova-desktop://app/hostile"])
        ok, h = self.wait_for_report("hostile")
        self.assertTrue(ok)
        self.assertEqual(h["set_badge"], [True, None])
        self.assertEqual(h["update_status"], [True, None])
        self.assertEqual(h["refused"], [False, "Command plugin:opener|open_url not allowed by ACL"])
        self.assertEqual(h["answers"], {"set_badge": 1, "update_status": 1, "refused": 1, "later": 1})
        self.assertGreater(h["hook_calls"], 0, "the replacements never ran")
        self.assertEqual(h["leaks"], [])
        self.assertTrue(wait_until(lambda: 5 in self.badge_counts(), 15), self.monitored())
        # Whatever the page found that could be a key, handed to a subframe of
        # another origin that posts as the top frame, is refused.
        ok, posts = self.wait_for_report("subframe_posts")
        self.assertTrue(posts)
        for answer in posts:
            self.assertEqual(answer, [False, INVALID_KEY])

    def test_a_blob_document_gets_no_bridge_and_is_refused(self):
        self.launch(args=["zentrova-desktop://app/elsewhere"])
        self.assertEqual(self.wait_for_report("blob_bridge"), (False, None))
        self.assertEqual(self.wait_for_report("blob_post"), (False, INVALID_KEY))
        # Back on a granted page the bridge works again; once its badge is
        # seen, the refused posts' would have been seen before it.
        self.assertEqual(self.wait_for_report("back"), (True, None))
        self.assertTrue(wait_until(lambda: 19 in self.badge_counts(), 15), self.monitored())
        self.assertNotIn(17, self.badge_counts())

if __name__ == "__main__":
    unittest.main()
