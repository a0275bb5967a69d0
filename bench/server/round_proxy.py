"""server_bench round 3, proxy: one render_server (--hosts 1) against two
behind HAProxy configured by deploy/make-haproxy-cfg, each side started
afresh and warmed up for each round; the ratio proxy / single is the
baseline for more machines."""

import os
import shutil
import statistics
import subprocess

from runner import REPO, Load, Problem, Process, RenderServer, free_port, png_path, ratio, stop_all, wait_healthy

HAPROXY_CFG = os.path.join(REPO, "deploy", "make-haproxy-cfg")
HAPROXY_MAXCONN = 8  # per server: render_server's default renders per host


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


def print_proxy(proxy):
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
