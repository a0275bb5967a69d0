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

The rounds are modules beside this script (round_docs.py, round_small.py,
round_proxy.py), each with its report lines; runner.py starts and stops
the programs and sends the load, proc_tree.py reads CPU time and memory
from /proc.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from round_docs import measure_docs, print_docs
from round_proxy import measure_proxy, print_proxy
from round_small import measure_small, print_small
from runner import REPO, FixtureServer, Problem


def print_report(figures):
    for name, report in (("docs", print_docs), ("small", print_small), ("proxy", print_proxy)):
        if figures.get(name):
            report(figures[name])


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
