"""Helpers shared by the HAProxy tests: free ports, polling, HTTP requests
and the /health probe, process stops, and an HAProxy started from
deploy/make-haproxy-cfg. Python standard library only."""

import http.client
import os
import signal
import socket
import subprocess
import time


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout, interval=0.1):
    """Polls predicate until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TestFailure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def http_get(port, path, timeout=10.0, method="GET", body=None, headers=None):
    """(status, headers, body) of one request on a new connection, or None
    when the connection fails."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()


def answers_health(port):
    """Whether /health on `port` answers 200 now."""
    return (http_get(port, "/health") or (0,))[0] == 200


def stop_process(process, sig=signal.SIGTERM, timeout=60.0):
    """Sends sig and waits; kills after timeout. Returns the exit code."""
    if process.poll() is None:
        try:
            process.send_signal(sig)
        except ProcessLookupError:
            pass
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise TestFailure("pid %d did not end within %.0f s of signal %d" % (process.pid, timeout, sig))


class HAProxy:
    """HAProxy in the foreground with a generated configuration; its log
    (one line per request, and server state changes) goes to log_path."""

    def __init__(self, haproxy, generator, folder, backends, maxconn, extra_args=()):
        self.config = os.path.join(folder, "haproxy.cfg")
        self.log_path = os.path.join(folder, "haproxy.log")
        self.log = None
        # The port is chosen before HAProxy binds it: one taken meanwhile by
        # another program is tried again with another.
        for attempt in range(3):
            self.port = free_port()
            text = subprocess.run([generator] + list(extra_args) + ["127.0.0.1:%d" % self.port, str(maxconn)]
                                  + backends, check=True, capture_output=True, text=True, timeout=30).stdout
            with open(self.config, "w") as out:
                out.write(text)
            checked = subprocess.run([haproxy, "-c", "-f", self.config], capture_output=True, text=True, timeout=30)
            check(checked.returncode == 0, "haproxy -c rejects the generated configuration:\n%s\n%s"
                  % (checked.stdout, checked.stderr))
            self.log = open(self.log_path, "w")
            self.process = subprocess.Popen([haproxy, "-f", self.config, "-db"], stdin=subprocess.DEVNULL,
                                            stdout=self.log, stderr=subprocess.STDOUT)
            try:
                wait_for("HAProxy to listen on port %d" % self.port, self._listening, 30)
                return
            except TestFailure:
                self.kill()
                if attempt == 2 or "cannot bind socket" not in self.read_log():
                    raise

    def _listening(self):
        check(self.process.poll() is None, "HAProxy ended with %s:\n%s" % (self.process.returncode, self.read_log()))
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def read_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """Soft stop (SIGUSR1): HAProxy finishes its connections and exits 0."""
        try:
            return stop_process(self.process, signal.SIGUSR1, 30)
        finally:
            self.log.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()
