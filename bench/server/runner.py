"""The shared part of server_bench's rounds: starting and stopping the
programs (the fixture server, render_server, any helper process) so that
nothing outlives the run, the HTTP load with its timings, and the ratio
every figure is reported as."""

import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

from proc_tree import descendants, start_time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURE_SERVER = os.path.join(REPO, "tests", "fixtures", "server.py")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

START_TIMEOUT_S = 60  # a process's first line, a server's first healthy answer
REQUEST_TIMEOUT_S = 330  # one socket operation; the server times a page out at 60 s
STOP_TIMEOUT_S = 60  # SIGTERM to exit, then SIGKILL


class Problem(Exception):
    """Something could not be started or answered unexpectedly."""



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
    """render_server --hosts N (and any further `options`) on a port the
    kernel chooses, ready (its /health answers 200) when the constructor
    returns."""

    def __init__(self, program, hosts=1, options=()):
        super().__init__([program, "--listen", "127.0.0.1:0", "--hosts", str(hosts), "--quiet"] + list(options))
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

