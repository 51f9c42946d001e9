"""Downloads of the main window: they land in ~/Downloads under a free name,
whole, each shown in the file manager; downloads of one address started
together each land under a name of their own; and nothing the user has in the
folder is ever deleted or replaced, whatever appears there while a download
runs."""
import os
import subprocess
import threading
import time
import unittest
from urllib.parse import unquote

from fixture import HELD_DOWNLOAD_PATH, REPORT_BYTES, held_answer_of, held_body
from harness import Session, wait_until

FILE_MANAGER_CALL = "interface=org.freedesktop.FileManager1; member=ShowItems"
# The engine's own side file beside the destination it was given.
ENGINE_SIDE_SUFFIX = ".wkdownload"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def numbered(n):
    return "report.pdf" if n == 0 else "report (%d).pdf" % n


def held_downloads(count):
    """An /app page that starts `count` downloads of the held address at once, in hidden frames."""
    return ("<script>for (let i = 0; i < %d; i++) { const f = document.createElement('iframe');"
            "f.style.display = 'none'; f.src = '%s'; document.body.appendChild(f); }</script>"
            % (count, HELD_DOWNLOAD_PATH))


class Downloads(Session):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env["HOME"] = self.home
        self.downloads = os.path.join(self.home, "Downloads")
        self.control = os.path.join(self.root, "control")
        os.makedirs(self.control)
        self.start_window_manager()
        self.reveals = self.watch_reveals()

    def watch_reveals(self):
        """Every line the session bus shows of calls to the file manager."""
        monitor = subprocess.Popen(["dbus-monitor", "--session", "interface='org.freedesktop.FileManager1'"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(monitor)
        log = []
        threading.Thread(target=lambda: log.extend(iter(monitor.stdout.readline, "")), daemon=True).start()
        return log

    def revealed(self):
        """The files the program asked the file manager to show."""
        out = []
        for line in self.reveals:
            line = line.strip()
            if line.startswith('string "file://'):
                out.append(unquote(line[len('string "file://'):-1]))
        return out

    def start_app(self, app_body):
        self.start_fixture(app_body=app_body, extra_args=["--control", self.control])
        app = self.launch()
        window = self.window_of(app, visible=True)
        self.assertTrue(window, "no visible window")
        return app, window

    # The held download's stages (fixture.answer_held_download).
    def release(self, answer, stage, content=""):
        path = os.path.join(self.control, "%s-%d" % (stage, answer))
        with open(path + ".tmp", "w") as f:
            f.write(content)
        os.rename(path + ".tmp", path)

    def release_whole(self, answer):
        for stage in ("start", "body"):
            self.release(answer, stage)
        self.release(answer, "end", "whole")

    def held_requests(self):
        return self.paths().count(HELD_DOWNLOAD_PATH)

    def held_events(self):
        return [p for p in self.paths() if p.startswith("held-")]

    def entries(self):
        """Everything in the Downloads folder, hidden files too."""
        try:
            return sorted(os.listdir(self.downloads))
        except FileNotFoundError:
            return []

    def asked(self):
        """How many downloads hold a file of their own in the folder: they have been given their name."""
        return len([e for e in self.entries() if not e.endswith(ENGINE_SIDE_SUFFIX)])

    def landed(self):
        """The answer each visible report file holds whole (0: not one whole answer)."""
        out = {}
        for name in self.entries():
            if name.startswith("report"):
                try:
                    out[name] = held_answer_of(read(os.path.join(self.downloads, name))) or 0
                except FileNotFoundError:
                    pass
        return out

    def expect_landed(self, count, others=()):
        """`count` downloads lie whole under report.pdf, report (1).pdf, ..., each from its own answer, beside
        `others` and nothing else, and each was shown in the file manager, where it still is, whole."""
        names = [numbered(n) for n in range(count)]
        done = lambda: (sorted(self.landed()) == sorted(names) and 0 not in self.landed().values()
                        and self.entries() == sorted(names + list(others)) and len(self.revealed()) == count)
        self.assertTrue(wait_until(done, 30), (self.entries(), self.landed(), self.revealed()))
        self.assertEqual(sorted(self.landed().values()), list(range(1, count + 1)), "each from a different answer")
        self.assertEqual(sorted(self.revealed()), sorted(os.path.join(self.downloads, n) for n in names))
        for path in self.revealed():
            self.assertIsNotNone(held_answer_of(read(path)), path)

    def downloads_started_together(self, count):
        # The engine runs six at a time: the first answer is held to the end,
        # so that the later ones ask while it still runs.
        app, window = self.start_app(held_downloads(count))
        released = set()
        while len(released) < count:
            self.assertTrue(wait_until(lambda: self.held_requests() > len(released), 30), self.paths())
            arrived = range(1, self.held_requests() + 1)
            for k in arrived:
                if k not in released:
                    self.release(k, "start")
            # Every download that has its headers has its name before any body comes.
            self.assertTrue(wait_until(lambda: self.asked() == len(arrived), 30), self.entries())
            for k in arrived:
                if k not in released and k != 1:
                    self.release(k, "body")
                    self.release(k, "end", "whole")
            released.update(arrived)
            if len(released) < count:
                # The finished ones make way for the rest.
                self.assertTrue(wait_until(lambda: len(self.landed()) == len(released) - 1, 30), self.entries())
        self.release_whole(1)
        self.expect_landed(count)
        self.assertIsNone(app.poll())

    def test_three_downloads_of_one_address_started_together_all_land(self):
        self.downloads_started_together(3)

    def test_ten_downloads_of_one_address_started_together_all_land(self):
        self.downloads_started_together(10)

    def test_downloads_keep_the_names_they_were_given_in_the_order_they_asked(self):
        # The second asks while the first still runs, and ends first: it must
        # not take the name the first one holds.
        self.start_app(held_downloads(2))
        self.assertTrue(wait_until(lambda: self.held_requests() == 2, 30), self.paths())
        self.release(1, "start")
        self.assertTrue(wait_until(lambda: self.asked() == 1, 30), self.entries())
        self.release(2, "start")
        self.assertTrue(wait_until(lambda: self.asked() == 2, 30), self.entries())
        self.release(2, "body")
        self.release(2, "end", "whole")
        self.assertTrue(wait_until(lambda: 2 in self.landed().values(), 30), self.entries())
        self.release(1, "body")
        self.release(1, "end", "whole")
        self.expect_landed(2)
        self.assertEqual(self.landed(), {"report.pdf": 1, "report (1).pdf": 2})

    def outside_file_takes_the_name(self, how):
        """A file of the user's appears at the download's name after its headers, as `how` puts it there."""
        theirs = b"the user's own report\n"
        target = os.path.join(self.downloads, "report.pdf")
        self.start_app(held_downloads(1))
        self.assertTrue(wait_until(lambda: self.held_requests() == 1, 30), self.paths())
        self.release(1, "start")
        self.assertTrue(wait_until(lambda: self.asked() == 1, 30), self.entries())
        how(target, theirs)
        self.release(1, "end", "whole")
        moved = os.path.join(self.downloads, "report (1).pdf")
        self.assertTrue(wait_until(lambda: os.path.exists(moved) and held_answer_of(read(moved)) == 1, 30),
                        self.entries())
        self.assertEqual(read(target), theirs, "the user's file was replaced")
        self.assertTrue(wait_until(lambda: self.entries() == ["report (1).pdf", "report.pdf"], 10), self.entries())
        # The reveal follows the move.
        self.assertTrue(wait_until(lambda: self.revealed() == [moved], 10), self.revealed())

    def test_a_file_created_at_the_name_before_the_body_is_kept(self):
        def create(target, theirs):
            self.assertFalse(os.path.exists(target), "the name is taken while the download runs")
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, theirs)
            os.close(fd)
            self.release(1, "body")
        self.outside_file_takes_the_name(create)

    def test_a_file_renamed_over_the_name_while_the_body_comes_is_kept(self):
        def rename_over(target, theirs):
            self.release(1, "body")
            half = len(held_body(1)) // 2
            # The first half has been written down somewhere in the folder.
            written = lambda: any(os.path.getsize(os.path.join(self.downloads, e)) >= half for e in self.entries())
            self.assertTrue(wait_until(written, 30), self.entries())
            aside = os.path.join(self.root, "theirs.pdf")
            with open(aside, "wb") as f:
                f.write(theirs)
            os.rename(aside, target)
        self.outside_file_takes_the_name(rename_over)

    def test_a_download_cut_short_removes_only_its_own_file(self):
        os.makedirs(self.downloads)
        notes = os.path.join(self.downloads, "notes.txt")
        with open(notes, "wb") as f:
            f.write(b"keep me\n")
        self.start_app(held_downloads(3))
        self.assertTrue(wait_until(lambda: self.held_requests() == 3, 30), self.paths())
        for k in (1, 2, 3):
            self.release(k, "start")
        self.assertTrue(wait_until(lambda: self.asked() == 3 + 1, 30), self.entries())  # and notes.txt
        for k in (1, 2, 3):
            self.release(k, "body")
        self.release(2, "end", "cut")
        self.assertTrue(wait_until(lambda: "held-2-cut" in self.held_events(), 30), self.paths())
        self.release(1, "end", "whole")
        self.release(3, "end", "whole")
        self.assertTrue(wait_until(lambda: sorted(self.landed().values()) == [1, 3] and len(self.entries()) == 3, 30),
                        (self.entries(), self.landed()))
        self.assertEqual(read(notes), b"keep me\n")
        self.assertTrue(wait_until(lambda: len(self.revealed()) == 2, 10), self.revealed())

    def test_with_every_name_up_to_999_taken_the_folder_stays_as_it_was(self):
        os.makedirs(self.downloads)
        before = {}
        for n in range(1000):
            before[numbered(n)] = b"file %d\n" % n
            with open(os.path.join(self.downloads, numbered(n)), "wb") as f:
                f.write(before[numbered(n)])
        self.start_app(held_downloads(1))
        self.assertTrue(wait_until(lambda: self.held_requests() == 1, 30), self.paths())
        self.release(1, "start")
        # Refused: the program hangs up.
        self.assertTrue(wait_until(lambda: self.held_events() == ["held-1-hangup"], 30), self.paths())
        self.assertEqual(self.entries(), sorted(before))
        for name, content in before.items():
            self.assertEqual(read(os.path.join(self.downloads, name)), content, name)

    def test_downloads_land_in_downloads_and_are_shown_in_the_file_manager(self):
        # The page starts a download of the address its key names.
        keys = ("<script>document.addEventListener('keydown', e => {"
                "if (e.key === 'd') location.href = '/files/report.pdf';"
                "if (e.key === 'b') location.href = '/files/broken.pdf'; });</script>")
        app, window = self.start_app(keys)
        self.assertTrue(self.wait_for_path("/app"))

        def landed(name):
            try:
                return read(os.path.join(self.downloads, name)) == REPORT_BYTES
            except FileNotFoundError:
                return False

        def shown(name):
            return os.path.join(self.downloads, name) in self.revealed()

        # Pressed until the page's script listens; the failing download first.
        deadline = time.monotonic() + 20
        while "/files/broken.pdf" not in self.paths() and time.monotonic() < deadline:
            self.press(window, "b")
            wait_until(lambda: "/files/broken.pdf" in self.paths(), 1)
        self.assertIn("/files/broken.pdf", self.paths())
        self.press(window, "d")
        self.assertTrue(wait_until(lambda: landed("report.pdf") and shown("report.pdf"), 20),
                        (self.entries(), self.reveals))
        self.press(window, "d")
        self.assertTrue(wait_until(lambda: landed("report (1).pdf") and shown("report (1).pdf"), 20),
                        (self.entries(), self.reveals))
        self.assertEqual(sum(FILE_MANAGER_CALL in line for line in self.reveals), 2, self.reveals)
        self.assertEqual(self.entries(), ["report (1).pdf", "report.pdf"], "a failed download leaves no file behind")


if __name__ == "__main__":
    unittest.main()
