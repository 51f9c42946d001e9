"""The menu bar in the real window: its shortcuts drive the page, a Help item
goes to the default browser and Quit ends the program with status 0."""
import unittest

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


if __name__ == "__main__":
    unittest.main()
