"""The processes of the failover test: the fixture site, render_server
instances with their logs in files, and the watch over every host process
the test caused (found by a mark in their environment). Python standard
library only."""

import os
import re
import select
import subprocess
import sys
import threading

from deploy_support import answers_health, check, wait_for

HOSTS = 1
START_TIMEOUT = 90             # seconds for an instance to be healthy
MARK_VARIABLE = "KUVO_FAILOVER_RUN"  # inherited by the hosts: finds every process the test caused

ACCESS_LINE = re.compile(r'"(?:GET|POST) /render\.\w+\S* HTTP/1\.[01]" (\d{3}) ')


class FixtureSite:
    """The fixture server; it serves until its standard input ends."""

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
        wait_for("%s /health 200" % name, lambda: answers_health(self.port), START_TIMEOUT)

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
