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

The processes are started and watched by failover_processes.py; the load,
and the checks of single answers, are in failover_load.py.
"""

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import uuid
from urllib.parse import quote

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from deploy_support import HAProxy, TestFailure, answers_health, check, http_get, stop_process, wait_for
from failover_load import REQUEST_TIMEOUT, Load, haproxy_lines, json_problem, plan, png_problem
from failover_processes import HOSTS, MARK_VARIABLE, FixtureSite, HostWatcher, Instance, marked_processes

PER_HOST = 8                   # render_server's default renders per host
# seconds for a killed instance's hosts to end: a host whose answer is
# waiting for a result channel that the killed instance held locked waits the
# 180 s lock time-out first
ORPHAN_TIMEOUT = 200

SHM_NAME = re.compile(r"^(?:sem\.)?Kuvo_(Client|Browser)_(\d+)_")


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
    wait_for("/health through HAProxy", lambda: answers_health(proxy.port), 30)

    begin = time.monotonic()
    requests = plan(site)
    load = Load(proxy.port, requests, one)
    load.run()
    summary["load seconds"] = time.monotonic() - begin
    check(load.kill_time is not None, "the victim was never killed")
    check(one.process.wait(timeout=30) == -signal.SIGKILL, "render1 did not die of SIGKILL")

    check_answers(requests, load, proxy, summary)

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

    check_access_logs(load, {"render1": one, "render2": two, "render1 again": again}, served_again, summary)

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


def check_answers(requests, load, proxy, summary):
    """Every request has an HTTP answer; only those in flight at the kill may
    fail, and HAProxy's log agrees with what the client got."""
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


def check_access_logs(load, instances, served_again, summary):
    """The access logs agree with HAProxy's header: every 200 HAProxy passed
    on is in the log of the instance it names. The killed instance may have
    logged an answer it could not send any more."""
    answered_200 = {}
    for r in load.results:
        if r[0] == 200:
            answered_200[r[1]] = answered_200.get(r[1], 0) + 1
    in_log = {name: inst.render_statuses().count(200) for name, inst in instances.items()}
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
