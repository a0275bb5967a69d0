"""server_bench round 2, small: --requests requests for the fixture's /page
as PNG through one render_server, --in-flight at once: answers other than
a 200 with a PNG (none allowed), p50 and p99 latency, pages per second, and
the resident memory of render_server with its hosts after the first
SMALL_CHECKPOINT requests and after all of them (goal: at most 1.2x), and
its peak."""

import json

from proc_tree import PeakSampler, descendants, tree_resident_mib
from runner import Load, RenderServer, png_path, ratio

SMALL_CHECKPOINT = 200  # memory is compared against its value after this many
GOAL_MEMORY_GROWTH = 1.2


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


def print_small(small):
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
