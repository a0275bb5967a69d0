#!/usr/bin/env python3
"""The generated HAProxy configuration over two stand-in instances whose
behaviour the test sets: which failures are retried on the other instance,
that renders which send POST data to the site are never replayed, that
health checks take an instance out and put it back, and that the generator
refuses arguments that would not make a sound configuration.

    haproxy_retry.py --haproxy PATH --generator PATH --example deploy/haproxy.cfg
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from deploy_support import HAProxy, TestFailure, answers_health, check, http_get, wait_for

# Attempts HAProxy makes for one request: the first and "retries 3".
ATTEMPTS = 4


class StandIn(ThreadingHTTPServer):
    """An instance that answers /health with health_status and renders as
    render_mode says: "ok" (200 naming the instance), "503", or "drop"
    (reads the request and closes the connection without a byte, as an
    instance killed mid-render does)."""

    daemon_threads = True

    def __init__(self, name):
        super().__init__(("127.0.0.1", 0), StandInHandler)
        self.name = name
        self.render_mode = "ok"
        self.health_status = 200
        self.renders = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def address(self):
        return "127.0.0.1:%d" % self.server_address[1]

    def take_renders(self):
        with self.lock:
            n, self.renders = self.renders, 0
            return n

    def handle_error(self, request, client_address):
        pass  # HAProxy closing a connection is not news here


class StandInHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        server = self.server
        if self.path == "/health":
            self.reply(server.health_status, b'{"ready":true}\n')
            return
        with server.lock:
            server.renders += 1
        if server.render_mode == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif server.render_mode == "503":
            self.reply(503, b'{"error":"busy"}\n', [("Retry-After", "1")])
        else:
            self.reply(200, server.name.encode())

    def reply(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


GET_RENDER = ("GET", "/render.png?url=http%3A%2F%2F127.0.0.1%2Fpage", None)
GET_POSTING = ("GET", "/render.png?url=http%3A%2F%2F127.0.0.1%2Fform&post=a%3D1", None)
POST_RENDER = ("POST", "/render.json", json.dumps({"url": "http://127.0.0.1/page", "html": True}))
POST_POSTING = ("POST", "/render.json", json.dumps({"url": "http://127.0.0.1/form", "post": "a=1"}))


def send(proxy, request):
    method, path, body = request
    headers = {"Content-Type": "application/json"} if body else {}
    answer = http_get(proxy.port, path, timeout=30, method=method, body=body, headers=headers)
    check(answer is not None, "no HTTP answer from HAProxy for %s %s" % (method, path))
    return answer


def check_retries(proxy, a, b):
    # Both instances lose every render: the attempts show what is retried.
    a.render_mode = b.render_mode = "drop"
    for request, attempts in ((GET_RENDER, ATTEMPTS), (POST_RENDER, ATTEMPTS),
                              (GET_POSTING, 1), (POST_POSTING, 1)):
        a.take_renders(), b.take_renders()
        status, _, _ = send(proxy, request)
        seen = a.take_renders() + b.take_renders()
        check(status == 502, "%s %s: status %d when every instance drops it" % (request[0], request[1], status))
        check(seen == attempts, "%s %s (body %s): %d attempts, expected %d"
              % (request[0], request[1], request[2], seen, attempts))

    # One instance loses renders or refuses them: every answer comes from the other.
    for mode in ("drop", "503"):
        a.render_mode, b.render_mode = mode, "ok"
        for request in (GET_RENDER, POST_RENDER) * 4:
            status, headers, body = send(proxy, request)
            check((status, headers.get("X-Served-By"), body) == (200, "render2", b"b"),
                  "%s %s with render1 answering %s: %d from %s" % (request[0], request[1], mode, status,
                                                                   headers.get("X-Served-By")))
    a.render_mode = "ok"


def check_health(proxy, a, b):
    a.health_status = 503
    wait_for("render1 marked DOWN", lambda: "render_servers/render1 is DOWN" in proxy.read_log(), 20)
    a.take_renders()
    for _ in range(8):
        status, headers, _ = send(proxy, GET_RENDER)
        check((status, headers.get("X-Served-By")) == (200, "render2"),
              "with render1 DOWN: %d from %s" % (status, headers.get("X-Served-By")))
    check(a.take_renders() == 0, "a render reached render1 while it was DOWN")

    a.health_status = 200
    wait_for("render1 marked UP again", lambda: "render_servers/render1 is UP" in proxy.read_log(), 20)
    served = set()
    for _ in range(8):
        status, headers, _ = send(proxy, GET_RENDER)
        check(status == 200, "status %d with both instances up" % status)
        served.add(headers.get("X-Served-By"))
    check(served == {"render1", "render2"}, "with both instances up only %s answered" % sorted(served))


def settings(text):
    """The configuration's lines without comments and blank lines."""
    return [line.strip() for line in text.splitlines() if line.strip() and not line.strip().startswith("#")]


def check_generator(generator, haproxy, example, folder):
    # The commented example is what the generator writes for its two machines.
    with open(example) as f:
        documented = settings(f.read())
    generated = subprocess.run([generator, "*:8080", "16", "10.0.0.11:8050", "10.0.0.12:8050"],
                               capture_output=True, text=True, timeout=30, check=True).stdout
    check(documented == settings(generated), "%s differs from what the generator writes for it" % example)

    good = subprocess.run([generator, "--max-timeout", "600", "*:8050", "16", "10.0.0.1:8050", "10.0.0.2:8050=32",
                           "[::1]:8051"], capture_output=True, text=True, timeout=30)
    check(good.returncode == 0, "generator refused good arguments: %s" % good.stderr)
    text = good.stdout
    for line in ("bind *:8050", "server render1 10.0.0.1:8050 maxconn 16", "server render2 10.0.0.2:8050 maxconn 32",
                 "server render3 [::1]:8051 maxconn 16", "timeout server 610s"):
        check(re.search(r"^\s*%s$" % re.escape(line), text, re.M), "generated configuration lacks %r" % line)
    path = os.path.join(folder, "checked.cfg")
    with open(path, "w") as out:
        out.write(text)
    checked = subprocess.run([haproxy, "-c", "-f", path], capture_output=True, text=True, timeout=30)
    check(checked.returncode == 0, "haproxy -c: %s%s" % (checked.stdout, checked.stderr))

    for args in (["127.0.0.1:80", "0", "10.0.0.1:8050"],            # no capacity
                 ["127.0.0.1:80", "8"],                             # no instance
                 ["127.0.0.1:80", "8", "10.0.0.1:8050", "10.0.0.1:8050"],
                 ["127.0.0.1:80", "8", "10.0.0.1:8050 backup"],     # would add a server option
                 ["127.0.0.1:80", "8", "10.0.0.1:8050\n    server x 1.2.3.4:1"],
                 ["127.0.0.1:80", "8", "10.0.0.1:0"],
                 ["127.0.0.1", "8", "10.0.0.1:8050"],
                 ["127.0.0.1:80", "8", "10.0.0.1:8050=x"],
                 ["--max-timeout", "0", "127.0.0.1:80", "8", "10.0.0.1:8050"]):
        bad = subprocess.run([generator] + args, capture_output=True, text=True, timeout=30)
        check(bad.returncode == 2 and bad.stdout == "" and "error" in bad.stderr,
              "generator accepted %r (exit %d)" % (args, bad.returncode))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--haproxy", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--example", required=True)
    args = parser.parse_args()

    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="haproxy_retry-")
    a, b = StandIn("a"), StandIn("b")
    proxy = None
    try:
        check_generator(args.generator, args.haproxy, args.example, folder)
        proxy = HAProxy(args.haproxy, args.generator, folder, [a.address(), b.address()], 8)
        wait_for("/health through HAProxy", lambda: answers_health(proxy.port), 30)
        check_retries(proxy, a, b)
        check_health(proxy, a, b)
        code = proxy.stop()
        check(code == 0, "HAProxy exited %s after SIGUSR1" % code)
        print("haproxy_retry: passed in %.1f s" % (time.monotonic() - started))
        return 0
    except TestFailure as failure:
        print("haproxy_retry: FAILED: %s" % failure, file=sys.stderr)
        if proxy is not None:
            print("--- HAProxy log ---\n%s" % proxy.read_log(), file=sys.stderr)
        return 1
    finally:
        if proxy is not None:
            proxy.kill()
        for server in (a, b):
            server.shutdown()
            server.server_close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
