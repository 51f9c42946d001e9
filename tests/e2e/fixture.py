#!/usr/bin/env python3
"""Plays the Zentrova service on loopback for the end-to-end tests.

Every request is appended to a log (one JSON object a line: method, path,
user agent). The pages it serves are just enough for the tests to drive the
shell: the reachability probe, /app pages, the desktop sign-in page and the
web-session page.
"""
import argparse
import fcntl
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK_DIR = "/tmp"
# A file that downloads of the web app must land with, byte for byte.
REPORT_BYTES = b"%PDF-1.4\n" + bytes(range(256)) * 64 + b"\n%%EOF\n"
UPDATE_PACKAGE_PATH = "/updates/zentrova.app.tar.gz"


def page(title, body=""):
    return ("<!doctype html><meta charset=utf-8><title>%s</title><body><h1>%s</h1>%s" % (title, title, body)).encode()


# Calls the desktop commands through the bridge and reports every answer as
# a request of /report (name, ok, the JSON answer or the error text).
REPORT_SCRIPT = """<script>
function report(name, ok, value) {
  var q = new URLSearchParams({name: name, ok: ok ? '1' : '0', value: JSON.stringify(value === undefined ? null : value)});
  return fetch('/report?' + q.toString());
}
function call(name, command, args) {
  return window.zentrovaDesktop.invoke(command, args).then(
    function (v) { return report(name, true, v); }, function (e) { return report(name, false, e); });
}
</script>"""

COMMANDS_PAGE = REPORT_SCRIPT + """<iframe src="/commands-frame" style="width:300px;height:80px"></iframe>
<script>
(async function () {
  if (!window.zentrovaDesktop) { await report('bridge', false, 'missing'); return; }
  await call('notify', 'notify', {title: 'Time to log', body: 'Tasks <b>&</b> hours', url: '/app/tasks', tag: 'daily'});
  await call('set_badge', 'set_badge', {count: 7});
  await call('update_status', 'update_status', {});
  await call('install_update', 'install_update', {});
  await call('badge_negative', 'set_badge', {count: -1});
  await call('notify_no_tag', 'notify', {title: 'a', body: 'b', url: '/app'});
  await call('unknown', 'open_everything', {});
  try { await confirm('Sure?'); await report('confirm', true, null); } catch (e) { await report('confirm', false, e); }
  alert('hello');
  print();
  await report('done', true, null);
})();
</script>"""

# A subframe has no bridge of its own; it tries the message handler directly,
# as a subframe, and with whatever key it can find in its parent.
FRAME_PAGE = REPORT_SCRIPT + """<script>
(async function () {
  await report('frame_bridge', !!window.zentrovaDesktop, null);
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentrova;
  if (!handler) { await report('frame_handler', false, 'missing'); return; }
  function post(name, top, key) {
    var message = JSON.stringify({key: key, top: top, command: 'set_badge', raw: false, args: {count: 3}});
    return handler.postMessage(message).then(function (v) { return report(name, true, v); },
        function (e) { return report(name, false, e && e.message !== undefined ? e.message : String(e)); });
  }
  var found = '';
  try {
    var text = parent.zentrovaDesktop.invoke.toString();
    var m = /[0-9a-zA-Z.\-:+=^!\/*?&<>()\[\]{}@%$#]{20}/.exec(text);
    found = m ? m[0] : '';
  } catch (e) {}
  await post('frame_as_subframe', false, found);
  await post('frame_with_found_key', true, found);
})();
</script>"""


class Handler(BaseHTTPRequestHandler):
    server_version = "ZentrovaFixture/1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "user_agent": self.headers.get("User-Agent", ""),
                 "cookie": self.headers.get("Cookie", "")}
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send(self, status, body=b"", content_type="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/api/v1/auth-providers":
            self.send(200, b'{"providers":["google","apple"]}', "application/json")
        elif url.path == "/app" or url.path.startswith("/app/"):
            self.send(200, page("Zentrova app", self.server.app_body),
                      headers=[("Set-Cookie", "session=fixture; Max-Age=86400; Path=/; HttpOnly")])
        elif url.path == "/desktop-auth":
            # The real service signs the user in, then sends the browser to the
            # shell's loopback listener.
            port = query.get("port", [""])[0]
            state = query.get("state", [""])[0]
            target = "http://127.0.0.1:%s/callback?code=fixture-code&state=%s" % (port, state)
            self.send(302, b"", headers=[("Location", target)])
        elif url.path == "/commands":
            self.send(200, page("Commands", COMMANDS_PAGE))
        elif url.path == "/commands-frame":
            self.send(200, page("Commands frame", FRAME_PAGE))
        elif url.path == "/report":
            self.send(204)
        elif url.path == "/api/auth/desktop/web-session":
            self.send(200, page("Signed in"))
        elif url.path == "/files/report.pdf":
            self.send(200, REPORT_BYTES, "application/pdf",
                      headers=[("Content-Disposition", 'attachment; filename="report.pdf"')])
        elif url.path == "/files/broken.pdf":
            # Promises more than it sends, then hangs up: the download fails.
            self.send_response(200)
            self.send_header("Content-Type", "application/pdf")
            self.send_header("Content-Disposition", 'attachment; filename="broken.pdf"')
            self.send_header("Content-Length", str(len(REPORT_BYTES) * 4))
            self.end_headers()
            self.wfile.write(REPORT_BYTES)
            self.wfile.flush()
            self.close_connection = True
        elif url.path.startswith("/api/updates/desktop/"):
            self.answer_update_check()
        elif url.path == UPDATE_PACKAGE_PATH:
            self.answer_update_package()
        else:
            self.send(404, page("Not found"))

    do_HEAD = do_GET

    # Updates: the release description and the package come from files the
    # test wrote; without them there is no update (204).
    def answer_update_check(self):
        with self.server.log_lock:
            stall, self.server.update_stall = self.server.update_stall, False
        if stall:
            # Holds the first check (one byte, then nothing) until the program
            # gives up on it; later checks find no update.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"{")
            self.wfile.flush()
            self.server.stop_event.wait()
            return
        if not self.server.update_release:
            self.send(204, b"", "application/json")
            return
        with open(self.server.update_release, "rb") as f:
            self.send(200, f.read(), "application/json")

    def answer_update_package(self):
        if not self.server.update_package or not os.path.exists(self.server.update_package):
            self.send(404, page("Not found"))
            return
        with open(self.server.update_package, "rb") as f:
            self.send(200, f.read(), "application/octet-stream")
        self.record_event("package-sent")

    def record_event(self, name):
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps({"method": "EVENT", "path": name, "user_agent": "", "cookie": ""}) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=4310)
    ap.add_argument("--log", required=True)
    ap.add_argument("--app-body", default="", help="HTML added to every /app page")
    ap.add_argument("--ready", help="file written once the server listens")
    ap.add_argument("--update-release", help="file whose content answers the update check")
    ap.add_argument("--update-package", help="file served as the update package")
    ap.add_argument("--update-stall", action="store_true",
                    help="the first update check never completes, later ones find no update")
    args = ap.parse_args()

    # Only one fixture may hold a port at a time, across test runs too.
    lock = open(os.path.join(LOCK_DIR, "zentrova-e2e-port-%d.lock" % args.port), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)

    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.app_body = args.app_body
    server.update_release = args.update_release
    server.update_package = args.update_package
    server.update_stall = args.update_stall
    server.stop_event = threading.Event()
    if args.ready:
        with open(args.ready, "w") as f:
            f.write(str(os.getpid()))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
