"""The update check as the user meets it: the page event and update_status
after a background install, the dialogs of "Check for Updates…", and the
required update that restarts on any answer.

The installed test bundle runs from a private copy; the first check comes
five seconds after start.
"""
import json
import os
import subprocess
import unittest
from urllib.parse import parse_qs, urlsplit

from harness import wait_until, xdotool
import test_updates
from test_updates import DIALOG_DEADLINE, NEW_USER_AGENT_END, OFFERED, digest

# Reports the page event's version and update_status's answer as requests
# of /report; update_status is asked until it names a version.
REPORT_UPDATE = """<script>
function zentrovaReport(name, value) {
  fetch('/report?' + new URLSearchParams({name: name, value: JSON.stringify(value)}).toString());
}
window.addEventListener('zentrova:update', function (e) { zentrovaReport('event', e.detail.version); });
var zentrovaPoll = setInterval(function () {
  if (!window.zentrovaDesktop) return;
  window.zentrovaDesktop.invoke('update_status', {}).then(function (v) {
    if (v) { clearInterval(zentrovaPoll); zentrovaReport('status', v); }
  }, function () {});
}, 500);
</script>"""


class UpdateDialogs(test_updates.Updates):
    def reports(self):
        out = {}
        for path in self.paths():
            url = urlsplit(path)
            if url.path == "/report":
                q = parse_qs(url.query)
                out[q["name"][0]] = json.loads(q["value"][0])
        return out

    def dialog(self, title, timeout=DIALOG_DEADLINE):
        out = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^%s$" % title, check=False), timeout)
        return out.split()[0] if out else None

    def new_instance_pids(self, old):
        """The one instance that runs after a restart (not a child of this test)."""
        def new_instance_seen():
            return any(r["path"] == "/app" and r["user_agent"].endswith(NEW_USER_AGENT_END) for r in self.requests())
        self.assertTrue(wait_until(new_instance_seen, 60), "the new bundle never opened the app")
        self.assertEqual(old.wait(30), 0, "the old instance must end once the new one starts")
        return self.restarted_instance_pids()

    def test_an_offered_update_reaches_the_page_and_enables_the_restart_item(self):
        self.install_old_bundle()
        self.start_fixture(app_body=REPORT_UPDATE, extra_args=self.offer())
        app = self.launch(executable=self.executable)
        self.wait_for_check()
        self.assertTrue(wait_until(lambda: {"event", "status"} <= self.reports().keys(), DIALOG_DEADLINE),
                        "the page never heard of the update: %s" % self.reports())
        self.assertEqual(self.reports(), {"event": "0.1.12", "status": "0.1.12"})
        self.assertEqual(digest(self.bundle), digest(OFFERED))
        self.assertIsNone(app.poll(), "a non-mandatory update must not restart on its own")
        # The item's text cannot be read here (no accessibility, no OCR); that
        # it is enabled shows in keyboard navigation, which skips disabled
        # items: the third step lands on it only when enabled.
        self.open_first_menu(self.window_of(app, visible=True), "Down", "Down", "Down")
        pids = self.new_instance_pids(app)
        self.assertEqual(len(pids), 1, "exactly one instance runs after the restart")

    def test_check_for_updates_tells_up_to_date_or_failure(self):
        for kind, title in (("none", "You're up to date"), ("broken", "Couldn't check for updates")):
            with self.subTest(kind=kind):
                self.install_old_bundle()
                if os.path.exists(self.fixture_log):
                    os.unlink(self.fixture_log)
                args = []
                if kind == "broken":
                    release = os.path.join(self.root, "broken.json")
                    with open(release, "w") as f:
                        f.write("<html>not a release</html>")
                    args = ["--update-release", release]
                fixture = self.start_fixture(extra_args=args)
                app = self.launch(executable=self.executable)
                try:
                    self.wait_for_check()
                    window = self.window_of(app, visible=True)
                    self.assertTrue(window, "no main window")
                    seen, _ = self.check_from_menu(window)
                    self.assertEqual(seen, title)
                    self.assertIsNone(app.poll())
                finally:
                    app.terminate()
                    app.wait(10)
                    self.stop_fixture(fixture)

    def test_a_mandatory_update_restarts_into_the_new_bundle_on_return(self):
        self.install_old_bundle()
        args = self.offer()
        release = args[args.index("--update-release") + 1]
        with open(release) as f:
            description = json.load(f)
        description["mandatory"] = True
        with open(release, "w") as f:
            json.dump(description, f)
        self.start_fixture(extra_args=args)
        app = self.launch(executable=self.executable)
        self.wait_for_check()
        dialog = self.dialog("Update required")
        self.assertTrue(dialog, "no window titled 'Update required'")
        shot = os.environ.get("ZENTROVA_E2E_SHOT")  # a picture of the dialog for a person to look at
        if shot:
            # The window itself: without a window manager the root dump shows it black.
            subprocess.run("xwd -id %s -silent | convert xwd:- '%s'" % (dialog, shot), shell=True, timeout=30)
        self.assertIsNone(app.poll(), "the dialog waits for an answer")
        self.press(dialog, "Return")
        pids = self.new_instance_pids(app)
        self.assertEqual(len(pids), 1, "exactly one instance runs after the restart")
        self.assertNotIn(str(app.pid), pids)
        self.assertEqual(digest(self.bundle), digest(OFFERED))


def load_tests(loader, tests, pattern):
    # Only the tests defined here, not those inherited from the Updates suite.
    names = [n for n in loader.getTestCaseNames(UpdateDialogs) if n in vars(UpdateDialogs)]
    return unittest.TestSuite(UpdateDialogs(n) for n in names)


if __name__ == "__main__":
    unittest.main()
