#!/usr/bin/env python3
"""Two render_server instances behind HAProxy, one killed mid-run.

    haproxy_failover.py --render-server PATH --fixture-server PATH
                        --haproxy PATH --generator PATH [--server-arg ARG ...]

Starts the fixture site, two render_server instances (one host each) and
HAProxy with the configuration deploy/make-haproxy-cfg writes, then sends
300 renders of fixture pages, 8 at a time. After 100 answers one instance
is killed with SIGKILL; it is started again on its port after the run, as a
supervisor would, and must be taken back by HAProxy. Checked:

  - every request gets an HTTP answer: 200, or HAProxy's 502/503 (or an
    answer cut short) only for a request that was in flight when the
    instance died, and at least one render lost with it is answered by the
    other instance;
  - every request sent after the kill is answered 200 by the survivor;
  - images are whole PNGs of the viewport's size, JSON answers name the page;
  - each instance's access log agrees with the X-Served-By header HAProxy adds;
  - HAProxy (SIGUSR1) and the instances (SIGTERM) exit 0, no host process
    the test caused remains, and /dev/shm holds no object of any of their pids.
"""

import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from deploy_support import HAProxy, TestFailure, check, http_get, stop_process, wait_for

TOTAL = 300
IN_FLIGHT = 8
KILL_AFTER = 100
HOSTS = 1
PER_HOST = 8                   # render_server's default renders per host
VIEWPORT = (800, 600)          # the hosts' default viewport
REQUEST_TIMEOUT = 120          # seconds for one answer through HAProxy
START_TIMEOUT = 90             # seconds for an instance to be healthy
# seconds for a killed instance's hosts to end: a host whose answer is
# waiting for a result channel that the killed instance held locked waits the
# 180 s lock time-out first
ORPHAN_TIMEOUT = 200
MARK_VARIABLE = "KUVO_FAILOVER_RUN"  # inherited by the hosts: finds every process the test caused

SHM_NAME = re.compile(r"^(?:sem\.)?Kuvo_(Client|Browser)_(\d+)_")
ACCESS_LINE = re.compile(r'"(?:GET|POST) /render\.\w+\S* HTTP/1\.[01]" (\d{3}) ')
# ... render render_servers/render2 0/0/0/52/52 200 9512 - - ---- 8/8/7/4/+1 0/0 "GET /render.png?url=...%3Fn%3D17 HTTP/1.1"
HAPROXY_LINE = re.compile(r' render_servers/(\S+) \S+ (\d{3}) .* \d+/\d+/\d+/\d+/\+?(\d+) \d+/\d+ '
                          r'"GET /render\.\w+\?url=\S*n%3D(\d+) HTTP/1\.[01]"$')


# ---- processes -------------------------------------------------------------

class FixtureSite:
    def __init__(self, script):
        self.process = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline() if ready else ""
        check(line.startswith("PORT "), "the fixture server did not say its port (%r)" % line)
        self.port = int(line.split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # it serves until standard input ends
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Instance:
    """One render_server; its access log (standard output) and standard
    error go to files, and its temporary files to a folder of its own."""

    def __init__(self, name, binary, folder, env, extra_args, port=0):
        self.name = name
        self.folder = folder
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp)
        self.access_path = os.path.join(folder, "access.log")
        self.error_path = os.path.join(folder, "stderr.log")
        env = dict(env, TMPDIR=self.tmp)
        with open(self.access_path, "w") as out, open(self.error_path, "w") as err:
            self.process = subprocess.Popen(
                [binary, "--listen", "127.0.0.1:%d" % port, "--hosts", str(HOSTS)] + extra_args,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        self.pid = self.process.pid
        self.port = wait_for("%s to listen" % name, self._bound_port, START_TIMEOUT)
        wait_for("%s /health 200" % name, lambda: (http_get(self.port, "/health") or (0,))[0] == 200, START_TIMEOUT)

    def _bound_port(self):
        check(self.process.poll() is None, "%s ended with %s:\n%s" % (self.name, self.process.returncode, self.errors()))
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.errors())
        return int(found.group(1)) if found else None

    def errors(self):
        with open(self.error_path, errors="replace") as f:
            return f.read()

    def render_statuses(self):
        with open(self.access_path, errors="replace") as f:
            return [int(m.group(1)) for m in map(ACCESS_LINE.search, f) if m]

    def address(self):
        return "127.0.0.1:%d" % self.port


def marked_processes(mark):
    """pid -> program name of every process whose environment carries mark."""
    found = {}
    needle = ("%s=%s" % (MARK_VARIABLE, mark)).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/comm" % entry) as f:
                found[int(entry)] = f.read().strip()
        except OSError:
            pass  # gone, or not ours to read
    return found


class HostWatcher(threading.Thread):
    """Records every host process the instances start, replacements included."""

    def __init__(self, mark):
        super().__init__(daemon=True)
        self.mark = mark
        self.hosts = set()
        self.stopping = threading.Event()

    def scan(self):
        for pid, name in marked_processes(self.mark).items():
            if name.startswith("render_host"):
                self.hosts.add(pid)

    def run(self):
        while not self.stopping.wait(0.2):
            self.scan()


# ---- answers ---------------------------------------------------------------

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


# ---- the run ---------------------------------------------------------------

def run(args, root, started_processes, watcher, summary):
    env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
    env[MARK_VARIABLE] = watcher.mark

    site = FixtureSite(args.fixture_server)
    started_processes["site"] = site
    one = Instance("render1", args.render_server, os.path.join(root, "render1"), env, args.server_arg)
    started_processes["render1"] = one
    two = Instance("render2", args.render_server, os.path.join(root, "render2"), env, args.server_arg)
    started_processes["render2"] = two
    server_pids = {one.pid, two.pid}

    proxy = HAProxy(args.haproxy, args.generator, root, [one.address(), two.address()], HOSTS * PER_HOST)
    started_processes["haproxy"] = proxy
    wait_for("/health through HAProxy", lambda: (http_get(proxy.port, "/health") or (0,))[0] == 200, 30)

    begin = time.monotonic()
    requests = plan(site)
    load = Load(proxy.port, requests, one)
    load.run()
    summary["load seconds"] = time.monotonic() - begin
    check(load.kill_time is not None, "the victim was never killed")
    check(one.process.wait(timeout=30) == -signal.SIGKILL, "render1 did not die of SIGKILL")

    # Every request has an HTTP answer; only those in flight at the kill may
    # fail, and HAProxy's log agrees with what the client got.
    answered_gets = {i for i, (r, q) in enumerate(zip(load.results, requests)) if q[0] == "GET" and r[0] == 200}
    logged = wait_for("HAProxy's log lines of every GET answered",
                      lambda: (lambda lines: lines if answered_gets <= set(lines) else None)(
                          haproxy_lines(proxy.read_log())), 10)
    by_status, by_instance, problems, saved = {}, {}, [], 0
    for index, ((method, path, _, kind, url), result) in enumerate(zip(requests, load.results)):
        check(result is not None, "request %d was never sent" % index)
        status, served, body, error, sent = result
        by_status[status] = by_status.get(status, 0) + 1
        by_instance[served] = by_instance.get(served, 0) + 1
        what = "request %d (%s %s)" % (index, method, path)
        if method == "GET" and status == 200 and logged[index][:2] != (served, status):
            problems.append("%s: HAProxy logged %s, the client got %s from %s" % (what, logged.get(index), status, served))
        if index in load.in_flight_at_kill:
            if status in (502, 503) or (error or "").startswith("IncompleteRead"):
                continue  # lost with the killed instance (not retried, or its answer was cut short)
            if status == 200 and method == "GET" and logged[index][2] > 0:
                saved += 1  # lost with the killed instance, and answered by the other
        if status is None:
            problems.append("%s got no HTTP answer: %s" % (what, error))
            continue
        if status != 200:
            problems.append("%s: status %d from %s: %r" % (what, status, served, body[:200]))
            continue
        if sent > load.kill_time and served != "render2":
            problems.append("%s was sent after the kill but answered by %s" % (what, served))
        problem = png_problem(body) if kind == "png" else json_problem(body, url)
        if problem:
            problems.append("%s from %s: %s" % (what, served, problem))
    check(not problems, "%d bad answers:\n  %s" % (len(problems), "\n  ".join(problems[:20])))
    check(by_instance.get("render1", 0) > 0, "render1 answered nothing before it was killed")
    check(saved > 0, "no render in flight on render1 at its death was retried and answered by render2")
    summary["answers by status"] = by_status
    summary["answers by instance"] = by_instance
    summary["in flight at the kill"] = len(load.in_flight_at_kill)
    summary["of those answered 200"] = sum(1 for i in load.in_flight_at_kill if load.results[i][0] == 200)
    summary["of those retried by HAProxy"] = saved
    summary["sent after the kill"] = sum(1 for r in load.results if r[4] > load.kill_time)

    # The supervisor starts the killed instance again on its port; HAProxy
    # takes it back once a health check passes.
    again = Instance("render1 again", args.render_server, os.path.join(root, "render1-again"), env,
                     args.server_arg, port=one.port)
    started_processes["render1 again"] = again
    server_pids.add(again.pid)

    def came_back():
        log = proxy.read_log()
        down = log.rfind("render_servers/render1 is DOWN")
        return down >= 0 and log.find("render_servers/render1 is UP", down) >= 0

    check("render_servers/render1 is DOWN" in proxy.read_log(), "HAProxy never marked render1 DOWN")
    wait_for("HAProxy to mark render1 UP again", came_back, 30)
    served_again = {}
    page = "/render.png?url=%s" % quote(site.url("/page"), safe="")
    deadline = time.monotonic() + 60
    while served_again.get("render1", 0) == 0:
        check(time.monotonic() < deadline, "render1 got no request after it came back: %s" % served_again)
        answer = http_get(proxy.port, page, timeout=REQUEST_TIMEOUT)
        check(answer is not None and answer[0] == 200, "after the restart: %r" % (answer and answer[:2],))
        check(png_problem(answer[2]) is None, "after the restart: %s" % png_problem(answer[2]))
        served = answer[1].get("X-Served-By")
        served_again[served] = served_again.get(served, 0) + 1
    summary["after the restart"] = served_again

    # The access logs agree with HAProxy's header: every 200 HAProxy passed
    # on is in the log of the instance it names. The killed instance may
    # have logged an answer it could not send any more.
    answered_200 = {}
    for r in load.results:
        if r[0] == 200:
            answered_200[r[1]] = answered_200.get(r[1], 0) + 1
    in_log = {name: inst.render_statuses().count(200) for name, inst in (("render1", one), ("render2", two),
                                                                          ("render1 again", again))}
    check(in_log["render2"] == answered_200.get("render2", 0) + served_again.get("render2", 0),
          "render2 logged %d renders with 200, HAProxy passed on %d"
          % (in_log["render2"], answered_200.get("render2", 0) + served_again.get("render2", 0)))
    check(in_log["render1 again"] == served_again["render1"],
          "render1 (again) logged %d renders with 200, HAProxy passed on %d"
          % (in_log["render1 again"], served_again["render1"]))
    check(in_log["render1"] >= answered_200.get("render1", 0),
          "render1 logged %d renders with 200 but HAProxy passed on %d"
          % (in_log["render1"], answered_200.get("render1", 0)))
    summary["access log 200 lines"] = in_log

    summary["requests HAProxy retried"] = sum(1 for line in haproxy_lines(proxy.read_log()).values() if line[2])

    # Orderly stop: HAProxy first, then the instances, each exiting 0.
    check(proxy.stop() == 0, "HAProxy did not exit 0 after SIGUSR1")
    for inst in (two, again):
        code = stop_process(inst.process, signal.SIGTERM, 90)
        check(code == 0, "%s exited %s after SIGTERM:\n%s" % (inst.name, code, inst.errors()))
    site.stop()

    # The killed instance's hosts end by themselves once idle.
    wait_for("every host the test caused to end", lambda: not marked_processes(watcher.mark), ORPHAN_TIMEOUT, 0.5)
    watcher.stopping.set()
    watcher.join()
    summary["host processes seen"] = len(watcher.hosts)
    check(len(watcher.hosts) >= 3, "only %d host processes were seen" % len(watcher.hosts))

    pids = {"Client": server_pids, "Browser": watcher.hosts}
    left = [name for name in os.listdir("/dev/shm")
            if SHM_NAME.match(name) and int(SHM_NAME.match(name).group(2)) in pids[SHM_NAME.match(name).group(1)]]
    check(not left, "left in /dev/shm: %s" % sorted(left))
    for inst in (two, again):
        check(not os.listdir(inst.tmp), "%s left %s in its TMPDIR" % (inst.name, os.listdir(inst.tmp)))
    summary["left in the killed instance's TMPDIR"] = sorted(os.listdir(one.tmp))


def clean_up(started_processes, watcher):
    """Stops whatever is still running, then removes /dev/shm objects of
    the test's processes that are gone."""
    proxy = started_processes.get("haproxy")
    if proxy is not None:
        proxy.kill()
    for name, item in started_processes.items():
        if isinstance(item, Instance) and item.process.poll() is None:
            try:
                stop_process(item.process, signal.SIGTERM, 60)
            except TestFailure as failure:
                print("haproxy_failover: %s" % failure, file=sys.stderr)
    site = started_processes.get("site")
    if site is not None:
        site.stop()
    watcher.stopping.set()
    watcher.scan()
    for pid in marked_processes(watcher.mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        wait_for("killed hosts to end", lambda: not marked_processes(watcher.mark), 30, 0.2)
    except TestFailure as failure:
        print("haproxy_failover: %s" % failure, file=sys.stderr)
    pids = {inst.pid for inst in started_processes.values() if isinstance(inst, Instance)} | watcher.hosts
    for name in os.listdir("/dev/shm"):
        match = SHM_NAME.match(name)
        if match and int(match.group(2)) in pids:
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--render-server", required=True)
    parser.add_argument("--fixture-server", required=True)
    parser.add_argument("--haproxy", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--server-arg", action="append", default=[], help="passed on to render_server")
    args = parser.parse_args()

    begin = time.monotonic()
    root = tempfile.mkdtemp(prefix="haproxy_failover-")
    watcher = HostWatcher(uuid.uuid4().hex)
    watcher.start()
    started_processes = {}
    summary = {}
    try:
        run(args, root, started_processes, watcher, summary)
        summary["seconds"] = round(time.monotonic() - begin, 1)
        for key, value in summary.items():
            print("%-40s %s" % (key + ":", round(value, 1) if isinstance(value, float) else value))
        print("haproxy_failover: passed")
        return 0
    except TestFailure as failure:
        print("haproxy_failover: FAILED: %s" % failure, file=sys.stderr)
        print("summary so far: %s" % summary, file=sys.stderr)
        proxy = started_processes.get("haproxy")
        if proxy is not None:
            print("--- last lines of the HAProxy log ---\n%s" % "\n".join(proxy.read_log().splitlines()[-40:]),
                  file=sys.stderr)
        for item in started_processes.values():
            if isinstance(item, Instance):
                print("--- %s standard error ---\n%s" % (item.name, item.errors()[-3000:]), file=sys.stderr)
        return 1
    finally:
        clean_up(started_processes, watcher)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
