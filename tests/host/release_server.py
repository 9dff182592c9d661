#!/usr/bin/env python3
"""Stand-in release server for the toolchain tests (standard library only).

Serves the files of --root on 127.0.0.1 (port 0, printed as "port N"). A file
NAME.redirect beside a path answers that path with a 302 to the address in
it. Every request line goes to --log. With --silent connections are accepted
and never answered."""
import argparse
import http.server
import os
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()
    lock = threading.Lock()

    def log(line):
        with lock, open(args.log, "a") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *unused):
            pass

        def answer(self, with_body):
            log(f"{self.command} {self.path}")
            if args.silent:
                time.sleep(3600)
                return
            rel = self.path.split("?", 1)[0].lstrip("/")
            root = os.path.abspath(args.root)
            path = os.path.normpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep):
                self.send_error(404)
                return
            if os.path.isfile(path + ".redirect"):
                with open(path + ".redirect") as f:
                    target = f.read().strip()
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if with_body:
                self.wfile.write(body)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
