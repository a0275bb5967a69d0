#!/usr/bin/env python3
"""render_server under load, in one run, with every figure a ratio against a
baseline measured in the same run.

    bench/server/server_bench.py [--build DIR] [--rounds N] [--requests N]
                                 [--proxy-requests N] [--in-flight N]
                                 [--json FILE] [--no-proxy]

1. docs: the 20 documentation pages that peer_bench renders (HTML files of
   4 KiB to 256 KiB under /usr/share/doc, by path order), served by the
   fixture server (tests/fixtures/server.py), fetched as PNG from one
   render_server (--hosts 1) with --in-flight requests at once, against
   render_client with its defaults for one host (--hosts 1, so 4 requests
   in flight) writing the same pages into a folder. The bench client reads
   every body whole and checks that it is a PNG, so both sides render,
   encode and deliver every image. render_server is started, ready and
   has answered one small page (untimed; its time is printed as the first
   answer after idle) before each timing begins. render_client is timed
   as a user runs it, and also without its fixed cost (its wall time on
   one small page, measured in the same round), which is the comparison
   the goal is set on: server / client >= 0.9x. Also printed: CPU time per page of each
   side with its hosts (/proc for the server's tree; the reaped children's
   rusage for render_client) and the PNG bytes of each. Median over
   --rounds rounds, the two sides in alternating order.
2. small: --requests requests (default 2000) for the fixture's /page as PNG
   through one render_server with --in-flight at once: answers other than
   200 with a PNG body (none allowed), p50 and p99 latency, pages per
   second, and the resident memory of render_server plus its hosts (VmRSS
   from /proc) right after the first 200 requests and after all of them,
   with no request in flight, and the peak sampled every 100 ms. Goal:
   after all <= 1.2x after 200.
3. proxy: one render_server (--hosts 1) against two (--hosts 1 each) behind
   HAProxy, with the configuration written by deploy/make-haproxy-cfg
   (per-server maxconn 8, the default renders per host) and run as
   `haproxy -f CFG -db`; --proxy-requests requests (default 500) of the
   small page, --in-flight at once. Each side is started afresh for each
   round and warmed up with 2 x --in-flight untimed requests just before
   its timing; median over the rounds. The ratio is proxy / single; it is
   the baseline for more machines.

Every render_server is stopped with SIGTERM and must exit 0 by itself
within 60 s; how each one ended is printed (one that needs a second SIGTERM
or SIGKILL counts as a failure).

Prints a table, and with --json FILE writes the figures as JSON. Exits 1
when an answer was not a 200 with a PNG, a tool failed, or a goal was
missed; 2 when something could not be started. Every process it starts
(fixture server, render_server and its hosts, render_client, haproxy) is
stopped on every exit path. Needs render_server, render_client and
render_host_webkit built in --build (default: build/) and, for part 3,
haproxy in PATH.
"""

import argparse
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURE_SERVER = os.path.join(REPO, "tests", "fixtures", "server.py")
HAPROXY_CFG = os.path.join(REPO, "deploy", "make-haproxy-cfg")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

START_TIMEOUT_S = 60  # a process's first line, a server's first healthy answer
REQUEST_TIMEOUT_S = 330  # one socket operation; the server times a page out at 60 s
STOP_TIMEOUT_S = 60  # SIGTERM to exit, then SIGKILL
TOOL_TIMEOUT_S = 1800  # one render_client run
MEMORY_SAMPLE_S = 0.1
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SMALL_CHECKPOINT = 200  # memory is compared against its value after this many
HAPROXY_MAXCONN = 8  # per server: render_server's default renders per host

GOAL_DOCS_RATIO = 0.9
GOAL_MEMORY_GROWTH = 1.2


class Problem(Exception):
    """Something could not be started or answered unexpectedly."""


# ---------------------------------------------------------------- pages


def copy_documentation_pages(root):
    """Copies the 20 pages peer_bench renders (regular .html files of 4 KiB
    to 256 KiB below /usr/share/doc, in path order compared part by part
    as bytes, symbolic links to folders not followed) into `root` as
    doc0.html, doc1.html, ...; answers their names."""
    found = []
    for folder, _, files in os.walk("/usr/share/doc", followlinks=False):
        for name in files:
            path = os.path.join(folder, name)
            if not name.endswith(".html") or name == ".html":
                continue
            try:
                if os.path.isfile(path) and 4096 <= os.path.getsize(path) <= 262144:
                    found.append(path)
            except OSError:
                continue
    found.sort(key=lambda p: tuple(os.fsencode(part) for part in p.split("/")))
    names = []
    for path in found[:20]:
        name = "doc%d.html" % len(names)
        shutil.copyfile(path, os.path.join(root, name))
        names.append(name)
    return names


# ---------------------------------------------------------------- processes


class Process:
    """A started program in its own session. Its standard error (and,
    unless kept, its output) is drained by a thread into the last lines
    kept in `lines`, so that it never blocks on a full pipe. stop() ends it
    and every process below it (see stop_all)."""

    def __init__(self, argv, stdin=subprocess.DEVNULL, keep_stdout=False, env=None):
        self.argv = argv
        self.lines = []
        self._lock = threading.Lock()
        self._line_seen = threading.Condition(self._lock)
        self.proc = subprocess.Popen(
            argv, stdin=stdin, stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True, env=env)
        self._drain = threading.Thread(target=self._read, args=(self.proc.stderr,), daemon=True)
        self._drain.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                del self.lines[:-200]
                self._line_seen.notify_all()
        with self._lock:
            self._line_seen.notify_all()

    def wait_for_line(self, prefix, timeout):
        """Answers the first standard-error line that starts with `prefix`."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                if self.proc.poll() is not None:
                    raise Problem("%s ended with %s before saying %r: %s" % (
                        os.path.basename(self.argv[0]), self.proc.returncode, prefix, self.tail()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Problem("%s did not say %r within %d s" % (
                        os.path.basename(self.argv[0]), prefix, timeout))
                self._line_seen.wait(min(left, 0.5))

    def tail(self, count=5):
        return " | ".join(self.lines[-count:])

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, graceful=True):
        """Ends the program (see stop_all); answers how it ended."""
        stop_all([self], graceful)
        return self.ended


def stop_all(processes, graceful=True):
    """Ends `processes` together: SIGTERM to each, then to those still
    running after STOP_TIMEOUT_S a second SIGTERM (a stop without grace),
    then SIGKILL after 10 s more; without `graceful`, SIGKILL at once.
    Processes they started that are still running afterwards (the hosts of
    a killed render_server) are killed too, by the ids and start times
    noted before the first signal. Sets each one's `ended`: "exit N",
    "exit N after a second SIGTERM", "killed" or "signal N"."""
    below = {process: descendants(process.pid, with_start=True) for process in processes}
    steps = [(signal.SIGTERM, STOP_TIMEOUT_S, ""), (signal.SIGTERM, 10, " after a second SIGTERM"),
             (signal.SIGKILL, 10, "")]
    if not graceful:
        steps = steps[2:]
    running = [process for process in processes if process.proc.poll() is None]
    for process in processes:
        process.ended = None if process in running else describe_exit(process.proc.returncode)
    for number, timeout, how in steps:
        for process in running:
            try:
                process.proc.send_signal(number)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        for process in running:
            try:
                process.proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                continue
            code = process.proc.returncode
            process.ended = "killed" if number == signal.SIGKILL and code == -signal.SIGKILL else (
                describe_exit(code) + how)
        running = [process for process in running if process.ended is None]
        if not running:
            break
    for process in processes:
        for pid, start in below[process]:
            if start_time(pid) == start:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        process._drain.join(5)


def describe_exit(code):
    return "exit %d" % code if code >= 0 else "signal %d" % -code


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (which may hold
    spaces and parentheses: they follow the last ')'), or None when the
    process is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            text = stat.read()
        return text[text.rindex(b")") + 2:].split()
    except (OSError, ValueError):
        return None


def parent_of(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if fields else None


def start_time(pid):
    fields = stat_fields(pid)
    return int(fields[19]) if fields else None


def cpu_seconds(pid):
    """User and system time of `pid` itself."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS if fields else 0.0


def descendants(root, with_start=False):
    """The processes below `root`; with `with_start`, (pid, start time)
    pairs, so that a later kill cannot hit a reused id."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    found = []
    pending = [root]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return [(pid, start_time(pid)) for pid in found] if with_start else found


def tree_cpu_seconds(root):
    """User and system time of `root` and every process below it."""
    return sum(cpu_seconds(pid) for pid in [root] + descendants(root))


def resident_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def tree_resident_mib(root):
    """VmRSS of `root` and every process below it, summed."""
    return sum(resident_mib(pid) for pid in [root] + descendants(root))


class PeakSampler:
    """Samples tree_resident_mib(root) every MEMORY_SAMPLE_S until stopped."""

    def __init__(self, root):
        self.root = root
        self.peak = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, tree_resident_mib(self.root))
            self._stop.wait(MEMORY_SAMPLE_S)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak


def free_port():
    """A port the kernel has just given out on 127.0.0.1 (for haproxy,
    which cannot report the port it bound)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class FixtureServer:
    """tests/fixtures/server.py on an ephemeral port; it ends when its
    standard input is closed."""

    def __init__(self, root):
        self.proc = subprocess.Popen([sys.executable, FIXTURE_SERVER, "--root", root], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, start_new_session=True)
        line = read_line(self.proc.stdout, 10)
        if not line.startswith(b"PORT "):
            self.stop()
            raise Problem("the fixture server did not report its port (got %r)" % line)
        self.port = int(line.split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(10)


def read_line(stream, timeout):
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return got[0] if got else b""


class RenderServer(Process):
    """render_server --hosts N on a port the kernel chooses, ready (its
    /health answers 200) when the constructor returns."""

    def __init__(self, program, hosts=1):
        super().__init__([program, "--listen", "127.0.0.1:0", "--hosts", str(hosts), "--quiet"])
        try:
            line = self.wait_for_line("render_server: listening on ", START_TIMEOUT_S)
            self.port = int(line.rsplit(":", 1)[1])
            wait_healthy(self.port, START_TIMEOUT_S, self)
        except BaseException:
            self.stop(graceful=False)
            raise


def wait_healthy(port, timeout, owner):
    deadline = time.monotonic() + timeout
    last = "no answer"
    while time.monotonic() < deadline:
        if owner.proc.poll() is not None:
            raise Problem("%s ended with %s: %s" % (os.path.basename(owner.argv[0]), owner.proc.returncode,
                                                    owner.tail()))
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request("GET", "/health")
            response = connection.getresponse()
            response.read()
            connection.close()
            if response.status == 200:
                return
            last = "status %d" % response.status
        except OSError as error:
            last = str(error)
        time.sleep(0.1)
    raise Problem("port %d was not healthy within %d s (%s)" % (port, timeout, last))


# ---------------------------------------------------------------- load


class Load:
    """Sends requests for `paths` (cycled until `count`) to 127.0.0.1:port,
    `in_flight` at once: one thread and one keep-alive connection each. An
    answer counts as good when it is 200 with a PNG body read whole."""

    def __init__(self, port, paths, count, in_flight):
        self.port = port
        self.paths = paths
        self.count = count
        self.in_flight = in_flight
        self.latencies = []
        self.bad = {}  # "status 503", "error ...", "not a PNG" -> count
        self.bytes = 0
        self.seconds = 0.0
        self._next = 0
        self._lock = threading.Lock()

    def _take(self):
        with self._lock:
            if self._next >= self.count:
                return None
            index = self._next
            self._next += 1
            return self.paths[index % len(self.paths)]

    def _note(self, latency, problem, size):
        with self._lock:
            self.latencies.append(latency)
            self.bytes += size
            if problem:
                self.bad[problem] = self.bad.get(problem, 0) + 1

    def _work(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT_S)
        try:
            while True:
                path = self._take()
                if path is None:
                    return
                begin = time.perf_counter()
                problem = None
                size = 0
                try:
                    connection.request("GET", path)
                    response = connection.getresponse()
                    body = response.read()
                    size = len(body)
                    if response.status != 200:
                        problem = "status %d" % response.status
                    elif not body.startswith(PNG_SIGNATURE):
                        problem = "200 without a PNG"
                except (OSError, http.client.HTTPException) as error:
                    problem = "error %s" % type(error).__name__
                    connection.close()  # the next request opens a new one
                self._note(time.perf_counter() - begin, problem, size)
        finally:
            connection.close()

    def run(self):
        workers = [threading.Thread(target=self._work, daemon=True) for _ in range(self.in_flight)]
        begin = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        self.seconds += time.perf_counter() - begin
        return self

    def more(self, count):
        """Sends `count` further requests with the same figures."""
        self.count += count
        return self.run()

    def bad_count(self):
        return sum(self.bad.values())

    def pages_per_second(self):
        return len(self.latencies) / self.seconds if self.seconds > 0 else 0.0

    def percentile_ms(self, fraction):
        ordered = sorted(self.latencies)
        if not ordered:
            return 0.0
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] * 1000.0


def png_path(url):
    return "/render.png?url=" + urllib.parse.quote(url, safe="")


def ratio(ours, baseline):
    return ours / baseline if baseline > 0 else 0.0


# ---------------------------------------------------------------- 1. docs


def run_client(client, urls, out):
    """render_client --hosts 1 (its defaults otherwise) on `urls` into
    `out`; answers (seconds, exit code, PNG files, PNG bytes, CPU seconds of
    render_client and its hosts)."""
    shutil.rmtree(out, ignore_errors=True)
    # The tool is the only child reaped between the two readings, and it
    # reaps its hosts: the difference is the CPU time of both.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    tool = Process([client, "--hosts", "1", "--quiet", "--out", out] + urls)
    begin = time.perf_counter()
    try:
        tool.proc.wait(TOOL_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pass
    seconds = time.perf_counter() - begin
    tool.stop()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    code = tool.proc.returncode
    pngs = [name for name in os.listdir(out) if name.endswith(".png")] if os.path.isdir(out) else []
    size = sum(os.path.getsize(os.path.join(out, name)) for name in pngs)
    if code != 0:
        print("  render_client: %s: %s" % (tool.ended, tool.tail()), file=sys.stderr)
    shutil.rmtree(out, ignore_errors=True)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return seconds, code, len(pngs), size, cpu


def measure_docs(args, fixture, scratch):
    names = copy_documentation_pages(fixture.root)
    if len(names) < 20:
        print("note: only %d documentation pages found" % len(names), file=sys.stderr)
    urls = [fixture.url("/files/" + name) for name in names]
    paths = [png_path(url) for url in urls]
    one_small = [fixture.url("/page")]
    out = os.path.join(scratch, "client-out")
    rounds = []
    server = RenderServer(args.render_server)
    try:
        for index in range(args.rounds):
            entry = {}

            def server_side():
                # One small page first, untimed: whatever the server's idle
                # spell (while the client ran) left to do on the first
                # request is not counted against the renders.
                warm = Load(server.port, [png_path(one_small[0])], 1, 1).run()
                entry["server_warmup_ms"] = warm.percentile_ms(0.5)
                entry["server_warmup_bad"] = warm.bad
                cpu = tree_cpu_seconds(server.pid)
                load = Load(server.port, paths, len(paths), args.in_flight).run()
                entry["server_cpu_per_page_ms"] = (tree_cpu_seconds(server.pid) - cpu) * 1000.0 / len(paths)
                entry["server_pages_per_second"] = load.pages_per_second()
                entry["server_bad"] = load.bad
                entry["server_png_bytes"] = load.bytes

            def client_side():
                seconds, code, files, size, cpu = run_client(args.render_client, urls, out)
                fixed, fixed_code, _, _, _ = run_client(args.render_client, one_small, out)
                entry["client_pages_per_second"] = len(urls) / seconds
                entry["client_fixed_seconds"] = fixed
                entry["client_steady_pages_per_second"] = len(urls) / max(seconds - fixed, 1e-3)
                entry["client_cpu_per_page_ms"] = cpu * 1000.0 / len(urls)
                entry["client_exit"] = code if code != 0 else fixed_code
                entry["client_pngs"] = files
                entry["client_png_bytes"] = size

            for side in (server_side, client_side) if index % 2 == 0 else (client_side, server_side):
                side()
            rounds.append(entry)
    finally:
        server.stop()

    def median(key):
        return statistics.median(entry[key] for entry in rounds)

    result = {
        "pages": len(urls),
        "rounds": rounds,
        "server_in_flight": args.in_flight,
        "server_pages_per_second": median("server_pages_per_second"),
        "client_pages_per_second": median("client_pages_per_second"),
        "client_steady_pages_per_second": median("client_steady_pages_per_second"),
        "client_fixed_seconds": median("client_fixed_seconds"),
        "server_png_bytes": median("server_png_bytes"),
        "client_png_bytes": median("client_png_bytes"),
        "server_cpu_per_page_ms": median("server_cpu_per_page_ms"),
        "client_cpu_per_page_ms": median("client_cpu_per_page_ms"),
        "server_warmup_ms": median("server_warmup_ms"),
        "server_stop": server.ended,
    }
    result["ratio"] = ratio(result["server_pages_per_second"], result["client_pages_per_second"])
    result["ratio_steady"] = ratio(result["server_pages_per_second"], result["client_steady_pages_per_second"])
    result["failures"] = sum(sum(entry["server_bad"].values()) for entry in rounds) + sum(
        sum(entry["server_warmup_bad"].values()) for entry in rounds) + sum(
        1 for entry in rounds if entry["client_exit"] != 0 or entry["client_pngs"] != len(urls))
    result["goal_met"] = (result["failures"] == 0 and result["ratio_steady"] >= GOAL_DOCS_RATIO
                          and server.ended == "exit 0")
    return result


# ---------------------------------------------------------------- 2. small


def measure_small(args, fixture):
    paths = [png_path(fixture.url("/page"))]
    server = RenderServer(args.render_server)
    try:
        sampler = PeakSampler(server.pid)
        first = min(SMALL_CHECKPOINT, args.requests)
        load = Load(server.port, paths, first, args.in_flight).run()
        after_first = tree_resident_mib(server.pid)
        load.more(args.requests - first)
        after_all = tree_resident_mib(server.pid)
        peak = sampler.stop()
        processes = 1 + len(descendants(server.pid))
    finally:
        server.stop()
    result = {
        "requests": len(load.latencies),
        "in_flight": args.in_flight,
        "bad": load.bad,
        "failures": load.bad_count(),
        "pages_per_second": load.pages_per_second(),
        "p50_ms": load.percentile_ms(0.50),
        "p99_ms": load.percentile_ms(0.99),
        "memory_after_first_mib": after_first,
        "memory_after_all_mib": after_all,
        "memory_peak_mib": peak,
        "memory_growth": ratio(after_all, after_first),
        "processes": processes,
        "server_stop": server.ended,
    }
    result["goal_met"] = (result["failures"] == 0 and result["memory_growth"] <= GOAL_MEMORY_GROWTH
                          and server.ended == "exit 0")
    return result


# ---------------------------------------------------------------- 3. proxy


def start_haproxy(backends, scratch):
    """HAProxy in front of `backends` (ports), configured by
    deploy/make-haproxy-cfg; answers (process, port). A port taken
    between its choice and haproxy's bind is tried again with another."""
    for _ in range(3):
        port = free_port()
        listen = "127.0.0.1:%d" % port
        made = subprocess.run(
            [HAPROXY_CFG, listen, str(HAPROXY_MAXCONN)] + ["127.0.0.1:%d" % backend for backend in backends],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if made.returncode != 0:
            raise Problem("make-haproxy-cfg exited with %d: %s" % (made.returncode,
                                                                    made.stderr.decode(errors="replace")))
        config = os.path.join(scratch, "haproxy.cfg")
        with open(config, "wb") as out:
            out.write(made.stdout)
        proxy = Process(["haproxy", "-f", config, "-db"])
        try:
            wait_healthy(port, 30, proxy)
            return proxy, port
        except Problem as problem:
            proxy.stop(graceful=False)
            last = problem
    raise Problem("haproxy did not start: %s; %s" % (last, proxy.tail()))


def measure_proxy(args, fixture, scratch):
    if not os.access(HAPROXY_CFG, os.X_OK):
        raise Problem("%s is missing" % HAPROXY_CFG)
    if shutil.which("haproxy") is None:
        raise Problem("haproxy is not installed (apt-get install haproxy)")
    paths = [png_path(fixture.url("/page"))]
    rounds = []
    stops = {}  # how each render_server ended -> count

    def start_single():
        return [RenderServer(args.render_server)], None

    def start_pair():
        started = []
        try:
            started.extend(RenderServer(args.render_server) for _ in range(2))
            proxy, port = start_haproxy([server.port for server in started], scratch)
            return started + [proxy], port
        except BaseException:
            stop_all(started)
            raise

    # Each side is started afresh for each of its runs and warmed up just
    # before it: an instance left idle between runs would be measured with
    # whatever its idle time did to it, not with the proxy's cost.
    for index in range(args.rounds):
        entry = {}
        order = [("single", start_single), ("proxy", start_pair)]
        for name, start in order if index % 2 == 0 else reversed(order):
            processes, port = start()
            try:
                port = port or processes[0].port
                Load(port, paths, 2 * args.in_flight, args.in_flight).run()
                load = Load(port, paths, args.proxy_requests, args.in_flight).run()
            finally:
                stop_all(processes)
                for process in processes:
                    if isinstance(process, RenderServer):
                        stops[process.ended] = stops.get(process.ended, 0) + 1
            entry[name + "_pages_per_second"] = load.pages_per_second()
            entry[name + "_p50_ms"] = load.percentile_ms(0.5)
            entry[name + "_p99_ms"] = load.percentile_ms(0.99)
            entry[name + "_bad"] = load.bad
        rounds.append(entry)

    def median(key):
        return statistics.median(entry[key] for entry in rounds)

    result = {"requests": args.proxy_requests, "in_flight": args.in_flight, "rounds": rounds,
              "server_stops": stops}
    for key in ("single_pages_per_second", "proxy_pages_per_second", "single_p50_ms", "proxy_p50_ms",
                "single_p99_ms", "proxy_p99_ms"):
        result[key] = median(key)
    result["ratio"] = ratio(result["proxy_pages_per_second"], result["single_pages_per_second"])
    result["failures"] = sum(sum(entry[side + "_bad"].values()) for entry in rounds for side in ("single", "proxy"))
    return result


# ---------------------------------------------------------------- report


def print_report(figures):
    docs = figures.get("docs")
    if docs:
        print("1. docs: %d documentation pages as PNG, median of %d rounds (ratio server / client)" % (
            docs["pages"], len(docs["rounds"])))
        print("   %-44s %8.2f pages/s   (first answer after idle: %.0f ms)" % (
            "render_server, %d in flight" % docs["server_in_flight"], docs["server_pages_per_second"],
            docs["server_warmup_ms"]))
        print("   %-44s %8.2f pages/s   ratio %.2fx" % ("render_client --hosts 1, whole run",
                                                        docs["client_pages_per_second"], docs["ratio"]))
        print("   %-44s %8.2f pages/s   ratio %.2fx (goal >= %.1fx)" % (
            "render_client without its fixed %.2f s" % docs["client_fixed_seconds"],
            docs["client_steady_pages_per_second"], docs["ratio_steady"], GOAL_DOCS_RATIO))
        print("   CPU per page (with the hosts): server %.0f ms, client %.0f ms (%.2fx)" % (
            docs["server_cpu_per_page_ms"], docs["client_cpu_per_page_ms"],
            ratio(docs["server_cpu_per_page_ms"], docs["client_cpu_per_page_ms"])))
        print("   PNG bytes: server %.1f MiB, client %.1f MiB (%.2fx); failures %d; server stop: %s" % (
            docs["server_png_bytes"] / 1048576.0, docs["client_png_bytes"] / 1048576.0,
            ratio(docs["server_png_bytes"], docs["client_png_bytes"]), docs["failures"], docs["server_stop"]))
    small = figures.get("small")
    if small:
        print("2. small: %d requests of /page as PNG, %d in flight, one host" % (small["requests"],
                                                                               small["in_flight"]))
        print("   %.1f pages/s, p50 %.1f ms, p99 %.1f ms, not 200 with a PNG: %d %s" % (
            small["pages_per_second"], small["p50_ms"], small["p99_ms"], small["failures"],
            json.dumps(small["bad"]) if small["bad"] else ""))
        print("   memory (render_server and hosts, %d processes): after %d %.0f MiB, after all %.0f MiB "
              "(%.2fx, goal <= %.1fx), peak %.0f MiB; stop: %s" % (
                  small["processes"], SMALL_CHECKPOINT, small["memory_after_first_mib"],
                  small["memory_after_all_mib"], small["memory_growth"], GOAL_MEMORY_GROWTH,
                  small["memory_peak_mib"], small["server_stop"]))
    proxy = figures.get("proxy")
    if proxy:
        if "problem" in proxy:
            print("3. proxy: not measured: %s" % proxy["problem"])
        else:
            print("3. proxy: %d requests of /page, %d in flight, median of %d rounds (ratio proxy / single)" % (
                proxy["requests"], proxy["in_flight"], len(proxy["rounds"])))
            print("   %-44s %8.1f pages/s  p50 %6.1f ms  p99 %6.1f ms" % (
                "one render_server --hosts 1", proxy["single_pages_per_second"], proxy["single_p50_ms"],
                proxy["single_p99_ms"]))
            print("   %-44s %8.1f pages/s  p50 %6.1f ms  p99 %6.1f ms  ratio %.2fx" % (
                "two behind haproxy", proxy["proxy_pages_per_second"], proxy["proxy_p50_ms"],
                proxy["proxy_p99_ms"], proxy["ratio"]))
            print("   failures %d; render_server stops: %s (%d cores: the baseline for more machines)" % (
                proxy["failures"], ", ".join("%d %s" % (count, how) for how, count in
                                             sorted(proxy["server_stops"].items())), os.cpu_count() or 0))


def interrupt(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build/)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of parts 1 and 3 (default: 3)")
    parser.add_argument("--requests", type=int, default=2000, help="requests of part 2 (default: 2000)")
    parser.add_argument("--proxy-requests", type=int, default=500, help="requests per side and round of part 3")
    parser.add_argument("--in-flight", type=int, default=8, help="requests at once to render_server (default: 8)")
    parser.add_argument("--json", metavar="FILE", help="write the figures as JSON to FILE")
    parser.add_argument("--no-proxy", action="store_true", help="leave out part 3 (HAProxy)")
    args = parser.parse_args()
    for name in ("rounds", "requests", "proxy_requests", "in_flight"):
        if getattr(args, name) < 1:
            parser.error("--%s must be at least 1" % name.replace("_", "-"))
    args.render_server = os.path.join(args.build, "server", "render_server")
    args.render_client = os.path.join(args.build, "client", "tool", "render_client")
    for program in (args.render_server, args.render_client):
        if not os.access(program, os.X_OK):
            parser.error("%s is not built (ninja -C %s render_server render_client render_host_webkit)" % (
                program, args.build))

    # The hosts render off screen unless a display is set, as in the other benches.
    if not any(os.environ.get(name) for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")):
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    # SIGTERM unwinds like Ctrl-C, so that everything started is stopped.
    signal.signal(signal.SIGTERM, interrupt)

    scratch = tempfile.mkdtemp(prefix="kuvo-server-bench-")
    figures = {"cores": os.cpu_count(), "in_flight": args.in_flight}
    fixture = None
    try:
        root = os.path.join(scratch, "site")
        os.mkdir(root)
        fixture = FixtureServer(root)
        fixture.root = root
        figures["docs"] = measure_docs(args, fixture, scratch)
        figures["small"] = measure_small(args, fixture)
        if not args.no_proxy:
            try:
                figures["proxy"] = measure_proxy(args, fixture, scratch)
            except Problem as problem:
                figures["proxy"] = {"problem": str(problem)}
    except Problem as problem:
        print("server_bench: %s" % problem, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("server_bench: stopped", file=sys.stderr)
        return 130
    finally:
        if fixture is not None:
            fixture.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print_report(figures)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2, sort_keys=True)
            out.write("\n")
    good = figures["docs"]["goal_met"] and figures["small"]["goal_met"]
    proxy = figures.get("proxy", {})
    good = good and "problem" not in proxy and proxy.get("failures", 0) == 0 and all(
        how == "exit 0" for how in proxy.get("server_stops", {}))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
