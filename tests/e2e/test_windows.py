"""The main window under a real window manager: its place, size and
maximized state survive a restart, closing only hides it, a broken state file
gives the default window."""
import json
import os
import time
import unittest

from harness import Session, wait_until, xdotool

# Seconds from the last move or resize to the save (window_state_save_delay).
WINDOW_STATE_SAVE_DELAY = 0.7

# The page reports when it is hidden or shown: the engine hides it on the
# window's minimized state, the same event the program would save on.
VISIBILITY_REPORTER = ("<script>addEventListener('visibilitychange',"
                       "function(){fetch('/seen/'+document.visibilityState)})</script>")


class Windows(Session):
    def setUp(self):
        super().setUp()
        self.state_file = os.path.join(self.root, "config", "com.zentrova.desktop", ".window-state.json")
        self.start_window_manager()

    def state(self):
        try:
            with open(self.state_file) as f:
                return json.load(f).get("main")
        except (FileNotFoundError, ValueError):
            return None

    def start_app(self):
        app = self.launch()
        window = self.window_of(app, visible=True)
        self.assertTrue(window, "no visible window")
        # The window manager has placed it once its frame reports a size.
        wait_until(lambda: self.geometry(window)[2] > 0, 10)
        return app, window

    def stop(self, app):
        app.terminate()
        app.wait(10)

    def test_a_moved_and_resized_window_opens_there_again(self):
        self.start_fixture()
        app, window = self.start_app()
        first = wait_until(self.state, 15)
        self.assertTrue(first, "the first placement was not saved")
        xdotool("windowsize", "--sync", window, "1000", "700")
        xdotool("windowmove", "--sync", window, "300", "200")

        # Saved once the window has been still for a moment.
        def moved():
            s = self.state() or {}
            return (s.get("width"), s.get("height")) == (1000, 700) and (s["x"], s["y"]) != (first["x"], first["y"])
        self.assertTrue(wait_until(moved, 15), self.state())
        before = self.geometry(window)
        self.stop(app)

        app, window = self.start_app()
        self.assertTrue(wait_until(lambda: self.geometry(window) == before, 10),
                        "%r != %r" % (self.geometry(window), before))

    def test_maximize_survives_a_restart(self):
        self.start_fixture()
        app, window = self.start_app()
        # The saved place is the frame's: its title bar starts there, and a
        # double click on it maximizes under openbox.
        frame = wait_until(self.state, 15)
        self.assertTrue(frame, "the first placement was not saved")
        xdotool("mousemove", "--sync", str(frame["x"] + frame["width"] // 2), str(frame["y"] + 8))
        xdotool("click", "--repeat", "2", "--delay", "80", "1")
        self.assertTrue(wait_until(lambda: (self.state() or {}).get("maximized") is True, 15), self.state())
        self.assertEqual((self.state()["width"], self.state()["height"]), (1280, 820),
                         "the size to return to is kept while maximized")
        self.stop(app)

        app, window = self.start_app()
        self.assertTrue(wait_until(lambda: self.geometry(window)[2] > 1800, 10), self.geometry(window))

    def test_closing_hides_the_window_and_a_second_launch_shows_it_again(self):
        self.start_fixture()
        app, window = self.start_app()
        self.press(window, "alt+F4")
        self.assertTrue(wait_until(lambda: not self.window_of(app, visible=True, timeout=0), 10),
                        "the window is still shown")
        self.assertIsNone(app.poll(), "closing the window must not end the application")
        state = self.state()
        self.assertTrue(state, "closing did not save the window state")
        self.assertEqual((state["width"], state["height"]), (1280, 820))

        second = self.launch()
        self.assertEqual(second.wait(20), 0)
        self.assertTrue(self.window_of(app, visible=True, timeout=10), "the window was not shown again")

    def write_state(self, text):
        os.makedirs(os.path.dirname(self.state_file), exist_ok=True)
        with open(self.state_file, "w") as f:
            f.write(text)

    @staticmethod
    def record(width, height):
        return {"main": {"width": width, "height": height, "x": 40, "y": 30, "prev_x": 0, "prev_y": 0,
                         "maximized": False, "visible": True, "decorated": True, "fullscreen": False}}

    def test_a_corrupt_or_oversized_state_file_gives_the_default_window(self):
        self.start_fixture()
        cases = {"corrupt": '{"main": {"width": 300, "height": ',
                 # A good record, padded past 64 KiB.
                 "oversized": json.dumps(self.record(300, 300)) + " " * (64 * 1024)}
        for name, text in cases.items():
            with self.subTest(name):
                self.write_state(text)
                app, window = self.start_app()
                self.assertEqual(self.geometry(window)[2:], (1280, 820))
                self.assertIsNone(app.poll())
                # And the file is whole again once the window has been placed.
                good = lambda: (self.state() or {}).get("width") == 1280 and self.state()["height"] == 820
                self.assertTrue(wait_until(good, 15), self.state())
                self.assertLess(os.path.getsize(self.state_file), 1024)
                self.stop(app)

    def test_a_saved_size_larger_than_the_screen_is_cut_down_to_it(self):
        self.write_state(json.dumps(self.record(4294967295, 4294967295)))
        self.start_fixture()
        app, window = self.start_app()
        fits = lambda: 0 < self.geometry(window)[2] <= 1920 and 0 < self.geometry(window)[3] <= 1080
        self.assertTrue(wait_until(lambda: fits() and self.geometry(window)[2] > 1280, 10), self.geometry(window))
        self.stop(app)
        self.assertNotIn("assertion", app.stderr.read())

    def test_a_place_with_the_title_bar_off_the_screen_gives_a_centred_window(self):
        saved = self.record(1280, 820)
        saved["main"].update(x=100, y=-700)
        self.write_state(json.dumps(saved))
        self.start_fixture()
        app, window = self.start_app()
        # The frame centred on the 1920 x 1080 screen, which openbox leaves whole to windows.
        def centred():
            state = self.state() or {}
            return (state.get("x"), state.get("y")) == (320, 130)
        self.assertTrue(wait_until(centred, 15), self.state())
        x, y, width, height = self.geometry(window)
        self.assertEqual((width, height), (1280, 820))
        self.assertTrue(130 < y < 130 + 64, "the title bar is not on the screen: %r" % (self.geometry(window),))

    def test_a_save_cut_short_leaves_no_temporary_file_for_ever(self):
        self.write_state(json.dumps(self.record(1000, 700)))
        folder = os.path.dirname(self.state_file)
        for name in (".window-state.json.a1B2c3", ".window-state.json.Zz9Yy8"):
            with open(os.path.join(folder, name), "w") as f:
                f.write('{"main": ')
        self.start_fixture()
        app, window = self.start_app()
        self.assertTrue(wait_until(lambda: os.listdir(folder) == [".window-state.json"], 10), os.listdir(folder))
        self.assertEqual(self.geometry(window)[2:], (1000, 700))

    def test_a_minimize_saves_nothing(self):
        self.start_fixture(app_body=VISIBILITY_REPORTER)
        app, window = self.start_app()
        self.assertTrue(wait_until(self.state, 15), "the first placement was not saved")

        def saved():
            """The file's identity and its record, read from the same open file."""
            try:
                with open(self.state_file) as f:
                    st = os.fstat(f.fileno())
                    return (st.st_ino, st.st_mtime_ns), json.load(f).get("main")
            except (FileNotFoundError, ValueError):
                return None, None
        # Each save replaces the file: wait for the saves of the start to end.
        last = [saved()[0], time.monotonic()]

        def still():
            now = saved()[0]
            if now != last[0]:
                last[:] = [now, time.monotonic()]
            return time.monotonic() - last[1] > 2
        self.assertTrue(wait_until(still, 20), "the window never stopped saving")
        before, record = saved()
        place = (record["x"], record["y"])
        xdotool("windowminimize", "--sync", window)
        self.assertFalse(self.window_of(app, visible=True, timeout=0), "the window was not minimized")
        # Counted from the program having handled the minimize, not from here:
        # on a slow machine that may come late.
        self.assertTrue(self.wait_for_path("/seen/hidden"), "the page never saw the window minimized")
        self.assertFalse(wait_until(lambda: saved()[0] != before, 5 * WINDOW_STATE_SAVE_DELAY),
                         "the minimize saved the window state")

        # A save the quiet period missed would still come before the move's,
        # unless the move's events drop it: the first save from here on must
        # carry the move's place.
        target = (300, 200) if place != (300, 200) else (500, 300)
        xdotool("windowactivate", "--sync", window, "windowmove", "--sync", window, *map(str, target))

        def next_save():
            now = saved()
            return now if now[0] not in (None, before) else None
        first = wait_until(next_save, 15)
        self.assertTrue(first, "the move was not saved")
        self.assertNotEqual((first[1]["x"], first[1]["y"]), place,
                            "a save with the place from before the minimize came first")
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    unittest.main()
