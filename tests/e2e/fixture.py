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
UPDATE_PACKAGE_PATH = "/updates/zentrova.app.tar.gz"


def page(title, body=""):
    return ("<!doctype html><meta charset=utf-8><title>%s</title><body><h1>%s</h1>%s" % (title, title, body)).encode()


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
        elif url.path == "/api/auth/desktop/web-session":
            self.send(200, page("Signed in"))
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
        if self.server.update_stall:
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
    ap.add_argument("--update-stall", action="store_true", help="the update check never completes")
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
