"""The load of the failover test and how its answers are judged: the
planned requests, the workers that send them and kill the victim instance
mid-run, the checks of PNG and JSON bodies, and HAProxy's log lines. Python
standard library only."""

import http.client
import json
import os
import re
import signal
import struct
import threading
import time
import zlib
from urllib.parse import quote

from deploy_support import check

TOTAL = 300
IN_FLIGHT = 8
KILL_AFTER = 100
VIEWPORT = (800, 600)          # the hosts' default viewport
REQUEST_TIMEOUT = 120          # seconds for one answer through HAProxy

# ... render render_servers/render2 0/0/0/52/52 200 9512 - - ---- 8/8/7/4/+1 0/0 "GET /render.png?url=...%3Fn%3D17 HTTP/1.1"
HAPROXY_LINE = re.compile(r' render_servers/(\S+) \S+ (\d{3}) .* \d+/\d+/\d+/\d+/\+?(\d+) \d+/\d+ '
                          r'"GET /render\.\w+\?url=\S*n%3D(\d+) HTTP/1\.[01]"$')


def png_problem(data):
    """None for a whole PNG of the viewport's size, else what is wrong."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "no PNG signature"
    pos, idat, header = 8, [], None
    while pos + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if len(chunk) != length or pos + 12 + length > len(data):
            return "chunk %r cut short" % kind
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + chunk) != crc:
            return "bad CRC in chunk %r" % kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat.append(chunk)
        elif kind == b"IEND":
            break
        pos += 12 + length
    else:
        return "no IEND chunk"
    if header is None:
        return "no IHDR chunk"
    width, height, depth, colour, _, _, interlace = header
    if (width, height) != VIEWPORT:
        return "size %dx%d, expected %dx%d" % ((width, height) + VIEWPORT)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if channels is None or depth != 8 or interlace != 0:
        return "unexpected colour type %d, depth %d, interlace %d" % (colour, depth, interlace)
    try:
        pixels = zlib.decompress(b"".join(idat))
    except zlib.error as error:
        return "image data does not inflate: %s" % error
    if len(pixels) != height * (1 + width * channels):
        return "image data holds %d bytes, expected %d" % (len(pixels), height * (1 + width * channels))
    return None


def json_problem(data, url):
    try:
        about = json.loads(data)
    except ValueError as error:
        return "not JSON: %s" % error
    if about.get("url") != url or about.get("finalUrl") != url or about.get("kind") != "page":
        return "unexpected url/finalUrl/kind: %r" % {k: about.get(k) for k in ("url", "finalUrl", "kind")}
    return None


def plan(site):
    """The requests: (method, path, body, kind, page URL). Each page URL
    carries the request's number, so that HAProxy's log line for a GET
    (which shows the query) can be matched to it. The requests around the
    kill are GETs for that reason."""
    pages = [("GET", "png", "/page"), ("GET", "json", "/boxes"), ("GET", "png", "/boxes"),
             ("GET", "json", "/page"), ("POST", "json", "/page")]
    requests = []
    for i in range(TOTAL):
        method, kind, page = ("GET", "png", "/slow?ms=300") if i % 20 == 7 else pages[i % len(pages)]
        if method == "POST" and KILL_AFTER - 10 <= i < KILL_AFTER + 30:
            method = "GET"
        url = site.url("%s%sn=%d" % (page, "&" if "?" in page else "?", i))
        if method == "POST":
            requests.append((method, "/render.json", json.dumps({"url": url}), kind, url))
        else:
            requests.append((method, "/render.%s?url=%s" % (kind, quote(url, safe="")), None, kind, url))
    return requests


def haproxy_lines(log):
    """Request number -> (server, status, retries) from HAProxy's log lines
    of GET renders."""
    lines = {}
    for m in map(HAPROXY_LINE.search, log.splitlines()):
        if m:
            lines[int(m.group(4))] = (m.group(1), int(m.group(2)), int(m.group(3)))
    return lines


class Load:
    """Sends the planned requests IN_FLIGHT at a time over kept-alive
    connections; the KILL_AFTER-th answer kills the victim."""

    def __init__(self, port, requests, victim):
        self.port = port
        self.requests = requests
        self.victim = victim
        self.results = [None] * len(requests)
        self.lock = threading.Lock()
        self.next = 0
        self.answered = 0
        self.kill_time = None
        self.in_flight_at_kill = set()
        self.started = {}

    def run(self):
        workers = [threading.Thread(target=self.work, daemon=True) for _ in range(IN_FLIGHT)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(REQUEST_TIMEOUT * 3)
            check(not w.is_alive(), "a load worker is stuck")

    def work(self):
        connection = None
        while True:
            with self.lock:
                if self.next >= len(self.requests):
                    break
                index = self.next
                self.next += 1
                self.started[index] = time.monotonic()
            method, path, body, _, _ = self.requests[index]
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
            try:
                headers = {"Content-Type": "application/json"} if body else {}
                connection.request(method, path, body=body, headers=headers)
                response = connection.getresponse()
                result = (response.status, response.getheader("X-Served-By"), response.read(), None)
                if response.will_close:
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as error:
                result = (None, None, b"", "%s: %s" % (type(error).__name__, error))
                connection.close()
                connection = None
            with self.lock:
                self.results[index] = result + (self.started[index],)
                del self.started[index]
                self.answered += 1
                if self.answered == KILL_AFTER:
                    self.in_flight_at_kill = set(self.started)
                    os.kill(self.victim.pid, signal.SIGKILL)
                    self.kill_time = time.monotonic()
        if connection is not None:
            connection.close()
