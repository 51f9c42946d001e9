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
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK_DIR = "/tmp"
# A file that downloads of the web app must land with, byte for byte.
REPORT_BYTES = b"%PDF-1.4\n" + bytes(range(256)) * 64 + b"\n%%EOF\n"
UPDATE_PACKAGE_PATH = "/updates/zentrova.app.tar.gz"
# Downloads whose every stage the test releases (see answer_held_download).
HELD_DOWNLOAD_PATH = "/files/held/report.pdf"
HELD_STAGE_DEADLINE = 120
HELD_FIRST_BYTES = 1024


def held_body(answer):
    """The body of the held download's answer number `answer` (from 1): each differs, so a file tells its answer."""
    return b"%PDF-1.4\n% answer " + str(answer).encode() + b"\n" + bytes(range(256)) * 64 + b"\n%%EOF\n"


def held_answer_of(data):
    """The answer a file's bytes came from, or None when they are not one whole answer."""
    for line in data.split(b"\n")[1:2]:
        if line.startswith(b"% answer "):
            answer = int(line[len(b"% answer "):])
            return answer if data == held_body(answer) else None
    return None


def page(title, body=""):
    return ("<!doctype html><meta charset=utf-8><title>%s</title><body><h1>%s</h1>%s" % (title, title, body)).encode()


# Calls the desktop commands through the bridge and reports every answer as
# a request of /report (name, ok, the JSON answer or the error text).
REPORT_SCRIPT = """<script>
function report(name, ok, value) {
  var q = new URLSearchParams({name: name, ok: ok ? '1' : '0', value: JSON.stringify(value === undefined ? null : value)});
  return fetch('/report?' + q.toString());
}
// A page without the bridge posts to the message handler itself, with the
// only key it could know: none.
function post_directly(command, args) {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentrova;
  if (!handler) return Promise.reject('no message handler');
  var message = JSON.stringify({key: '', top: true, command: command, raw: false, args: args});
  return handler.postMessage(message).then(function (v) { return JSON.parse(v); },
      function (e) { throw e && e.message !== undefined ? e.message : String(e); });
}
function call(name, command, args) {
  var answer = window.zentrovaDesktop ? window.zentrovaDesktop.invoke(command, args) : post_directly(command, args);
  return answer.then(function (v) { return report(name, true, v); }, function (e) { return report(name, false, e); });
}
</script>"""

COMMANDS_PAGE = REPORT_SCRIPT + """<iframe src="/commands-frame" style="width:300px;height:80px"></iframe>
<script>
(async function () {
  await report('bridge', !!window.zentrovaDesktop, null);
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


# Reports from documents of other origins (data:, blob:) go to the fixture by
# its full address.
ABSOLUTE_REPORT = """function report(name, ok, value) {
  var q = new URLSearchParams({name: name, ok: ok ? '1' : '0', value: JSON.stringify(value === undefined ? null : value)});
  return fetch('http://localhost:4310/report?' + q.toString(), {mode: 'no-cors'}).then(null, function () {});
}"""

# A subframe of another origin posts to the message handler as the top frame
# would, with every key its parent handed it and with none.
SUBFRAME_POSTS = ABSOLUTE_REPORT + """
addEventListener('message', async function (event) {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentrova;
  var answers = [];
  var keys = event.data.concat(['']);
  for (var i = 0; i < keys.length; i++) {
    var message = JSON.stringify({key: keys[i], top: true, command: 'set_badge', raw: false, args: {count: 13}});
    answers.push(await handler.postMessage(message).then(function (v) { return [true, v]; },
        function (e) { return [false, e && e.message !== undefined ? e.message : String(e)]; }));
  }
  await report('subframe_posts', true, answers);
});"""

# A granted page whose code replaces everything the bridge could pass the key
# through, records what its replacements see, then calls. Whatever looks like
# a key goes to a subframe of another origin, as an attacker would send it.
HOSTILE_PAGE = REPORT_SCRIPT + """<script>
(function () {
  var R = Reflect.apply, keysOf = Object.keys, source = Function.prototype.toString;
  var originals = {then: Promise.prototype.then, bind: Function.prototype.bind, call: Function.prototype.call,
                   apply: Function.prototype.apply, stringify: JSON.stringify};
  window.seen = [];
  window.hookCalls = 0;
  function note(v, depth) {
    if (typeof v === 'string') { seen[seen.length] = v; return; }
    if (typeof v === 'function') { try { seen[seen.length] = R(source, v, []); } catch (e) {} }
    if (!v || (typeof v !== 'object' && typeof v !== 'function') || depth <= 0) return;
    var ks;
    try { ks = keysOf(v); } catch (e) { return; }
    for (var i = 0; i < ks.length; i++) {
      seen[seen.length] = ks[i];
      try { note(v[ks[i]], depth - 1); } catch (e) {}
    }
  }
  function noteAll(self, args) {
    hookCalls++;
    note(self, 3);
    for (var i = 0; i < args.length; i++) note(args[i], 3);
  }
  Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, writable: true,
      value: function () { noteAll(this, []); return this; }});
  JSON.stringify = function () { noteAll(this, arguments); var out = R(originals.stringify, JSON, arguments); note(out, 1); return out; };
  Function.prototype.bind = function () { noteAll(this, arguments); return R(originals.bind, this, arguments); };
  Function.prototype.call = function () { noteAll(this, arguments); return R(originals.call, this, arguments); };
  Function.prototype.apply = function () { noteAll(this, arguments); return R(originals.apply, this, arguments); };
  Promise.prototype.then = function () { noteAll(this, arguments); return R(originals.then, this, arguments); };
  Reflect.apply = function () { noteAll(this, arguments); return R(R, Reflect, arguments); };
})();
</script>
<iframe id=other style="width:300px;height:80px"></iframe>
<script>
(async function () {
  var answers = {};
  function settle(name) {
    answers[name] = 0;
    return window.zentrovaDesktop.invoke.apply(null, [].slice.call(arguments, 1)).then(
        function (v) { answers[name]++; return [true, v]; }, function (e) { answers[name]++; return [false, e]; });
  }
  var badge = await settle('set_badge', 'set_badge', {count: 5});
  var status = await settle('update_status', 'update_status');
  var refused = await settle('refused', 'plugin:opener|open_url', {url: 'https://example.org/'});
  // A later call's answer has come back: any second answer of the first ones
  // would have come before it.
  await settle('later', 'update_status', {});
  // Texts of a key's length and make first, then runs of key characters
  // inside longer texts.
  var z85 = '[0-9a-zA-Z.\\\\-:+=^!/*?&<>()\\\\[\\\\]{}@%$#]{20}', whole = new RegExp('^' + z85 + '$');
  var candidates = [], runs = [], leaks = [];
  for (var i = 0; i < seen.length; i++) {
    var text = String(seen[i]);
    if (whole.test(text)) { if (candidates.indexOf(text) < 0) candidates.push(text); }
    else runs = runs.concat(text.match(new RegExp(z85, 'g')) || []);
    // A property named key, or a message with one in it (not the bridge's
    // own source, which names the key but does not hold it).
    if (text === 'key' || new RegExp('"key":"' + z85 + '"').test(text)) leaks.push(text.slice(0, 200));
  }
  candidates = candidates.concat(runs);
  await report('hostile', true, {set_badge: badge, update_status: status, refused: refused, answers: answers,
                                 hook_calls: hookCalls, leaks: leaks});
  var frame = document.getElementById('other');
  frame.onload = function () { frame.contentWindow.postMessage(candidates.slice(0, 50), '*'); };
  frame.src = 'data:text/html,' + encodeURIComponent('<script>' + SUBFRAME_POSTS + '<' + '/script>');
})();
</script>""".replace("SUBFRAME_POSTS", json.dumps(SUBFRAME_POSTS))

# Documents that may show in the window but are granted nothing: each reports
# whether it has the bridge and posts to the message handler itself.
ELSEWHERE_SCRIPT = ABSOLUTE_REPORT + """
(async function () {
  var where = location.protocol.replace(':', '');
  await report(where + '_bridge', typeof window.zentrovaDesktop !== 'undefined', null);
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentrova;
  var message = JSON.stringify({key: '00000000000000000000', top: true, command: 'set_badge', raw: false, args: {count: 17}});
  var answer = await handler.postMessage(message).then(function (v) { return [true, v]; },
      function (e) { return [false, e && e.message !== undefined ? e.message : String(e)]; });
  await report(where + '_post', answer[0], answer[1]);
  location.href = 'http://localhost:4310/bridge-back';
})();"""

# Sends the window to a blob: document, which comes back to a granted page
# whose call must then work. (The engine lets no page send the top frame to a
# data: address; data: documents are tried as subframes.)
ELSEWHERE_PAGE = """<script>
var html = '<!doctype html><title>Elsewhere</title><script>' + ELSEWHERE_SCRIPT + '<' + '/script>';
location.href = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
</script>""".replace("ELSEWHERE_SCRIPT", json.dumps(ELSEWHERE_SCRIPT))

BACK_PAGE = REPORT_SCRIPT + """<script>
call('back', 'set_badge', {count: 19});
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
        elif url.path == "/bridge-hostile":
            self.send(200, page("Hostile", HOSTILE_PAGE))
        elif url.path == "/bridge-elsewhere":
            self.send(200, page("Elsewhere", ELSEWHERE_PAGE))
        elif url.path == "/bridge-back":
            self.send(200, page("Back", BACK_PAGE))
        elif url.path == "/report":
            self.send(204)
        elif url.path == "/api/auth/desktop/web-session":
            self.send(200, page("Signed in"))
        elif url.path == "/files/report.pdf":
            self.send(200, REPORT_BYTES, "application/pdf",
                      headers=[("Content-Disposition", 'attachment; filename="report.pdf"')])
        elif url.path == HELD_DOWNLOAD_PATH:
            self.answer_held_download()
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

    # Answer number k of the held download (numbered from 1 as they arrive)
    # goes out in stages, each once the test has made the file that releases
    # it in the control folder: "start-k" for the headers and the body's first
    # kilobyte (the engine names a download's file only once it has seen the
    # start of its body), "body-k" for the rest of its first half, "end-k" holding
    # "whole" for the rest or "cut" to hang up. A client that hangs up first
    # is logged as "held-k-hangup".
    def answer_held_download(self):
        with self.server.log_lock:
            self.server.held_answers += 1
            k = self.server.held_answers
        try:
            self.send_held_answer(k)
        except ConnectionError:
            self.record_event("held-%d-hangup" % k)
        self.close_connection = True

    def send_held_answer(self, k):
        body = held_body(k)
        if not self.wait_for_stage("start-%d" % k, k):
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/pdf")
        self.send_header("Content-Disposition", 'attachment; filename="report.pdf"')
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body[:HELD_FIRST_BYTES])
        self.wfile.flush()
        if not self.wait_for_stage("body-%d" % k, k):
            return
        half = len(body) // 2
        self.wfile.write(body[HELD_FIRST_BYTES:half])
        self.wfile.flush()
        if not self.wait_for_stage("end-%d" % k, k):
            return
        with open(os.path.join(self.server.control, "end-%d" % k)) as f:
            end = f.read().strip()
        if end == "whole":
            self.wfile.write(body[half:])
            self.wfile.flush()
        self.record_event("held-%d-%s" % (k, end))

    def wait_for_stage(self, name, answer):
        """Waits for the control file `name`; False when the client hung up first or it never came."""
        path = os.path.join(self.server.control, name)
        deadline = time.monotonic() + HELD_STAGE_DEADLINE
        while not os.path.exists(path):
            if time.monotonic() > deadline or self.server.stop_event.is_set():
                return False
            readable, _, _ = select.select([self.connection], [], [], 0.02)
            if readable and self.hung_up():
                self.record_event("held-%d-hangup" % answer)
                return False
        return True

    def hung_up(self):
        """Whether the client closed the connection (an empty read) or reset it."""
        try:
            return not self.connection.recv(1, socket.MSG_PEEK)
        except ConnectionError:
            return True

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
    ap.add_argument("--control", help="folder of the files that release the held download's stages")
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
    server.control = args.control
    server.held_answers = 0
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
