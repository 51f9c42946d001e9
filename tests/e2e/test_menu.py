"""The menu bar in the real window: its shortcuts drive the page, a Help item
goes to the default browser and Quit ends the program with status 0; the
desktop's standard keys quit, close and go full screen, while the editing keys
stay with the page."""
import json
import os
import time
import unittest
from urllib.parse import parse_qs, urlsplit

from harness import Session, wait_until, xdotool

# Every page reports where it is and how wide its viewport is, also when it
# comes back from the history or is zoomed.
REPORTER = ("<script>function report(){fetch('/app/report?path='+encodeURIComponent(location.pathname)"
            "+'&w='+window.innerWidth)}addEventListener('pageshow',report);"
            "addEventListener('resize',report)</script>")


class Menu(Session):
    def setUp(self):
        super().setUp()
        self.start_fixture(app_body=REPORTER)
        self.app = self.launch()
        self.assertTrue(self.wait_for_report("/app"))
        self.window = self.window_of(self.app, visible=True)
        self.assertTrue(self.window)

    def reports(self):
        out = []
        for p in self.paths():
            if p.startswith("/app/report?"):
                query = dict(kv.split("=", 1) for kv in p.split("?", 1)[1].split("&"))
                out.append((query["path"].replace("%2F", "/"), int(query["w"])))
        return out

    def wait_for_report(self, path, count=1, timeout=30):
        return wait_until(lambda: [p for p, _ in self.reports()].count(path) >= count, timeout)

    def open_menu(self, *keys):
        """Opens the menu bar from the keyboard and walks it."""
        xdotool("windowfocus", "--sync", self.window)
        xdotool("key", "--clearmodifiers", "F10")
        xdotool("key", "--clearmodifiers", *keys)

    def test_shortcuts_go_reload_back_and_zoom(self):
        self.press(self.window, "ctrl+2")
        self.assertTrue(self.wait_for_report("/app/week"), self.paths())
        self.assertEqual(self.paths().count("/app/week"), 1)

        self.press(self.window, "ctrl+r")
        self.assertTrue(wait_until(lambda: self.paths().count("/app/week") == 2, 20), self.paths())

        self.press(self.window, "ctrl+bracketleft")
        self.assertTrue(self.wait_for_report("/app", count=2), self.reports())

        width = self.reports()[-1][1]
        self.press(self.window, "ctrl+equal")
        self.assertTrue(wait_until(lambda: self.reports()[-1][1] < width, 20), self.reports())
        zoomed = self.reports()[-1][1]
        self.assertAlmostEqual(zoomed, width / 1.1, delta=2)

        self.press(self.window, "ctrl+0")
        self.assertTrue(wait_until(lambda: self.reports()[-1][1] == width, 20), self.reports())
        self.assertIsNone(self.app.poll())

    def test_a_help_item_opens_its_page_in_the_browser(self):
        # The Help menu is the last one; its first item is What's New.
        self.open_menu("Left", "Down", "Return")
        self.assertTrue(wait_until(lambda: self.recorded(), 20), "nothing reached the browser")
        self.assertEqual([r["url"] for r in self.recorded()], ["http://localhost:4310/announcements"])

    def test_quit_ends_the_program_with_status_zero(self):
        # Quit is the last item of the first menu.
        self.open_menu("Down", "Up", "Return")
        self.assertTrue(wait_until(lambda: self.app.poll() is not None, 20), "the program did not end")
        self.assertEqual(self.app.returncode, 0)


# Two text fields; the page reports the keys it is given with Control held and
# every change of the second field.
TEXT_FIELDS = """<input id=source value="copied by the page" autofocus><input id=target>
<script>
function tell(what, value) { fetch('/app/edit?' + new URLSearchParams({what: what, value: value})); }
addEventListener('keydown', function (e) { if (e.ctrlKey) tell('key', e.key); }, true);
target.addEventListener('input', function () { tell('target', target.value); });
addEventListener('load', function () { source.focus(); source.select(); tell('ready', ''); });
</script>"""


class StandardKeys(Session):
    """The standard items' keys, under a window manager so that full screen is real."""

    def setUp(self):
        super().setUp()
        self.start_window_manager()
        self.state_file = os.path.join(self.root, "config", "com.zentrova.desktop", ".window-state.json")
        self.start_fixture(app_body=TEXT_FIELDS)
        self.app = self.launch()
        self.assertTrue(wait_until(lambda: self.edits("ready"), 30), "the page did not load")
        self.window = self.window_of(self.app, visible=True)
        self.assertTrue(self.window)

    def edits(self, what):
        out = []
        for p in self.paths():
            url = urlsplit(p)
            if url.path == "/app/edit":
                q = parse_qs(url.query, keep_blank_values=True)
                if q["what"][0] == what:
                    out.append(q["value"][0])
        return out

    def saved_size(self):
        """The main window's size in the state file, or None."""
        if not os.path.exists(self.state_file):
            return None
        with open(self.state_file) as f:
            main = json.load(f)["main"]
        return main["width"], main["height"]

    def test_ctrl_q_saves_the_window_state_and_ends_with_status_zero(self):
        # Was: Ctrl+Q did nothing. The first placement is saved on its own;
        # once that file is gone only the exit path writes it again.
        self.assertTrue(wait_until(self.saved_size, 15), "the first placement was not saved")
        os.unlink(self.state_file)
        self.press(self.window, "ctrl+q")
        self.assertTrue(wait_until(lambda: self.app.poll() is not None, 20), "Ctrl+Q did not end the program")
        self.assertEqual(self.app.returncode, 0)
        self.assertEqual(self.saved_size(), (1280, 820), "the window state was not saved on the way out")

    def test_ctrl_w_hides_the_window(self):
        self.press(self.window, "ctrl+w")
        self.assertTrue(wait_until(lambda: not self.window_of(self.app, visible=True, timeout=0), 20),
                        "Ctrl+W did not hide the window")
        self.assertIsNone(self.app.poll(), "closing the window must not end the program")

    def test_f11_goes_full_screen_and_back(self):
        size = lambda: self.geometry(self.window)[2:]
        self.press(self.window, "F11")
        self.assertTrue(wait_until(lambda: size() == (1920, 1080), 20), size())
        self.press(self.window, "F11")
        self.assertTrue(wait_until(lambda: size() == (1280, 820), 20), size())

    def test_the_editing_keys_stay_with_the_page(self):
        # The selected text of the first field goes to the second. The copy
        # reaches the desktop's clipboard on its own time, so on a busy
        # machine a paste may come first: then the round is tried again, Tab
        # selecting each field's whole text as it enters it.
        copied = lambda: "copied by the page" in self.edits("target")
        deadline = time.monotonic() + 30
        while not copied() and time.monotonic() < deadline:
            if self.edits("key"):
                self.press(self.window, "shift+Tab")
            self.press(self.window, "ctrl+c")
            self.press(self.window, "Tab")
            self.press(self.window, "ctrl+v")
            wait_until(copied, 3)
        self.assertTrue(copied(), "Ctrl+C, Ctrl+V did not copy: %r" % self.edits("target"))
        # Had the menu taken them, the page would not have seen the keys.
        self.assertTrue(wait_until(lambda: {"c", "v"} <= set(self.edits("key")), 20), self.edits("key"))
        self.assertIsNone(self.app.poll())


if __name__ == "__main__":
    unittest.main()
