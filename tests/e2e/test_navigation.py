"""The navigation policy in the real window: outside links and new windows go
to the default browser while the window stays put, and a trip to Google's
sign-in page becomes a sign-in through the browser that completes over the
loopback callback."""
import re
import unittest

from harness import Session, wait_until, xdotool

LINKS = ('<a id="out" href="https://outside.example/page?q=1">Outside</a> '
         '<button id="pop" onclick="window.open(\'https://popup.example/x\')">Pop</button> '
         '<a id="google" href="https://accounts.google.com/o/oauth2/auth?client_id=x">Google</a> '
         '<a id="blank" target="_blank" href="https://blank.example/tab">New tab</a> '
         '<iframe src="https://frame.example/embedded"></iframe>')


class Navigation(Session):
    def setUp(self):
        super().setUp()
        self.start_fixture(app_body=LINKS)
        self.app = self.launch()
        self.assertTrue(self.wait_for_path("/app"))
        self.window = self.window_of(self.app, visible=True)
        self.assertTrue(self.window)
        # The frame comes last in the page: once its page is handed to the
        # browser, every link before it is there for the keys.
        self.assertTrue(wait_until(lambda: "https://frame.example/embedded" in self.recorded_urls(), 30),
                        "the embedded frame's page was not handed to the browser")

    def recorded_urls(self):
        return [r["url"] for r in self.recorded()]

    def windows_of_app(self):
        return xdotool("search", "--all", "--onlyvisible", "--pid", str(self.app.pid), "--name", ".",
                       check=False).split()

    def test_outside_link_new_window_and_embedded_frame_go_to_the_browser(self):
        self.press(self.window, "Tab", "Return")
        self.assertTrue(wait_until(lambda: "https://outside.example/page?q=1" in self.recorded_urls(), 15),
                        self.recorded_urls())
        self.press(self.window, "Tab", "Return")
        self.assertTrue(wait_until(lambda: "https://popup.example/x" in self.recorded_urls(), 15),
                        self.recorded_urls())
        self.press(self.window, "Tab", "Tab", "Return")  # past the sign-in link
        self.assertTrue(wait_until(lambda: "https://blank.example/tab" in self.recorded_urls(), 15),
                        self.recorded_urls())
        for url in ("https://outside.example/page?q=1", "https://popup.example/x", "https://blank.example/tab"):
            self.assertEqual(self.recorded_urls().count(url), 1, url)
        self.assertEqual(self.paths(), ["/api/v1/auth-providers", "/app"], "the window must stay put")
        self.assertEqual(len(self.windows_of_app()), 1, "no new window may appear")
        self.assertIsNone(self.app.poll())

    def test_google_sign_in_runs_in_the_browser_and_completes_in_the_window(self):
        self.press(self.window, "Tab", "Tab", "Tab", "Return")
        entry = wait_until(lambda: next((r for r in self.recorded() if "/desktop-auth" in r["url"]), None), 15)
        self.assertTrue(entry, self.recorded())
        m = re.fullmatch(r"http://localhost:4310/desktop-auth\?port=([0-9]+)&state=([0-9a-f]{64})&app=desktop",
                         entry["url"])
        self.assertTrue(m, entry["url"])
        port, state = m.groups()
        # The browser followed the service's redirect to the loopback callback.
        self.assertEqual(entry.get("final_url"),
                         "http://127.0.0.1:%s/callback?code=fixture-code&state=%s" % (port, state))
        self.assertEqual(entry.get("status"), 200)
        self.assertIn("You're signed in", entry.get("body", ""))
        session = "/api/auth/desktop/web-session?code=fixture-code&state=" + state
        self.assertTrue(self.wait_for_path(session, 15), self.paths())
        self.assertNotIn("accounts.google.com", " ".join(self.recorded_urls()),
                         "the sign-in page itself is not handed to the browser")


    def test_a_window_a_script_opens_after_an_await_goes_to_the_browser(self):
        # Was: with no click behind it the engine refused the window.open
        # before asking the shell, so the address was neither opened nor reported.
        for p in reversed(self.processes):
            p.terminate()
            p.wait(10)
        self.start_fixture(app_body='<script>(async () => { await new Promise(r => setTimeout(r, 1500)); '
                                    'window.open("https://awaited.example/x"); })();</script>')
        self.app = self.launch()
        self.assertTrue(wait_until(lambda: "https://awaited.example/x" in self.recorded_urls(), 30),
                        self.recorded_urls())
        self.assertEqual(self.recorded_urls().count("https://awaited.example/x"), 1)
        self.assertEqual(self.paths().count("/app"), 2, "the window must stay put")
        self.assertEqual(len(self.windows_of_app()), 1, "no new window may appear")
        self.assertIsNone(self.app.poll())


if __name__ == "__main__":
    unittest.main()
