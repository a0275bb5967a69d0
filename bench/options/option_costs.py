#!/usr/bin/env python3
"""The cost of the request options that have one: render_client --hosts 1
on the 20 documentation pages that peer_bench renders, without options
(the baseline) and with each option, on each engine; rounds alternate the
runs, and each figure is the median wall time of a run as a ratio to the
baseline's of the same engine and round set. Pages are local files, served
to the host by the tool's loopback server."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "bench", "server"))
from round_docs import copy_documentation_pages  # noqa: E402

OPTIONS = [
    ("network_idle=500", ["--network-idle", "500"]),
    ("wait_for_selector=body", ["--wait-for-selector", "body"]),
    ("wait_for=document.readyState=='complete'", ["--wait-for", "document.readyState == 'complete'"]),
    ("block_types=image,font,media", ["--block-types", "image,font,media"]),
    ("block=*.png,*.css", ["--block", "*.png,*.css"]),
    ("full_page=0", ["--no-full-page"]),
    ("selector=body", ["--selector", "body"]),
    ("scale=2", ["--scale", "2"]),
    # Every connection through the policy proxy (the pages' own server is
    # the one endpoint it lets through).
    ("network policy (--deny-private)", ["--deny-private"]),
]
RUN_TIMEOUT_S = 900


def run(client, engine, extra, urls, out):
    """Seconds of one render_client run; raises when a page failed."""
    begin = time.perf_counter()
    done = subprocess.run([client, "--engine", engine, "--hosts", "1", "--quiet", "--delay", "0", "--out", out]
                          + extra + urls, timeout=RUN_TIMEOUT_S, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - begin
    if done.returncode != 0:
        raise RuntimeError("%s %s: exit %d: %s" % (engine, " ".join(extra), done.returncode, done.stderr[-500:]))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build/)")
    parser.add_argument("--rounds", type=int, default=2, help="rounds (default: 2)")
    parser.add_argument("--engines", default="webkit,mshtml", help="engines (default: webkit,mshtml)")
    parser.add_argument("--only", help="measure only the options whose name contains this text")
    args = parser.parse_args()
    options = [entry for entry in OPTIONS if not args.only or args.only in entry[0]]
    client = os.path.join(args.build, "client", "tool", "render_client")
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    with tempfile.TemporaryDirectory(prefix="option_costs_") as work:
        pages = os.path.join(work, "pages")
        os.mkdir(pages)
        urls = [os.path.join(pages, name) for name in copy_documentation_pages(pages)]
        out = os.path.join(work, "out")
        print("%d documentation pages, render_client --hosts 1, %d rounds" % (len(urls), args.rounds))
        for engine in args.engines.split(","):
            times = {"baseline": []}
            for name, _ in options:
                times[name] = []
            for _ in range(args.rounds):
                times["baseline"].append(run(client, engine, [], urls, out))
                for name, extra in options:
                    times[name].append(run(client, engine, extra, urls, out))
            base = statistics.median(times["baseline"])
            print("%s: baseline %.2f s (%.2f pages/s)" % (engine, base, len(urls) / base))
            for name, _ in options:
                median = statistics.median(times[name])
                print("  %-44s %6.2f s  %.2fx of the baseline" % (name, median, median / base))


if __name__ == "__main__":
    main()
