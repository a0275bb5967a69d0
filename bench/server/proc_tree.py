"""What server_bench reads from /proc about a process and the processes
below it: parents, start times, CPU time and resident memory, and a
sampler of a tree's peak memory. Linux only, standard library only."""

import os
import threading

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
MEMORY_SAMPLE_S = 0.1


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
    """Samples tree_resident_mib(root) every `interval` seconds (default
    MEMORY_SAMPLE_S) until stopped."""

    def __init__(self, root, interval=MEMORY_SAMPLE_S):
        self.root = root
        self.interval = interval
        self.peak = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, tree_resident_mib(self.root))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak
