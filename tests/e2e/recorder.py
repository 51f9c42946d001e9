#!/usr/bin/env python3
"""The default browser during the end-to-end tests: it writes down every
address it is asked to open and, like a browser, loads http addresses on
loopback (following redirects), so a sign-in can run its course."""
import json
import os
import sys
import urllib.request
from urllib.parse import urlsplit


def main():
    log = os.environ["ZENTROVA_RECORDER_LOG"]
    for url in sys.argv[1:]:
        entry = {"url": url}
        parts = urlsplit(url)
        if parts.scheme == "http" and parts.hostname in ("127.0.0.1", "localhost"):
            try:
                with urllib.request.urlopen(url, timeout=10) as r:
                    entry["final_url"] = r.geturl()
                    entry["status"] = r.status
                    entry["body"] = r.read().decode("utf-8", "replace")
            except Exception as e:  # recorded, the test decides
                entry["error"] = str(e)
        with open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")


if __name__ == "__main__":
    main()
