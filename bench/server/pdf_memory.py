#!/usr/bin/env python3
"""render_server's memory while it prints a short and a long document as
PDF, per engine, with the long one's peak set against the short one's.

    bench/server/pdf_memory.py [--build DIR] [--engine LIST] [--rounds N]
                               [--json FILE]

Two documents are written into a scratch folder and served by the fixture
server (tests/fixtures/server.py) on loopback: one of 10 and one of 200
printed pages (a section of a heading and paragraphs of text per page,
each section after the first starting a new page). For each engine of
--engine (default webkit,mshtml) and each of --rounds rounds (default 3;
the two documents alternate), a fresh render_server --engine E --hosts 1
is started and, once healthy, asked once for

    GET /render.pdf?url=DOC&engine=E&pdf_paper=A4&timeout=300

(A4, the default margins, no background) while the resident memory of the
server's whole process tree (the server, its host and, for mshtml, its
Chromium; VmRSS summed from /proc) is sampled every 20 ms from its start
until the answer has been read. The answer must be a 200 of type
application/pdf whose body begins with "%PDF-"; its size and its number of
page objects are noted. The server is then stopped with SIGTERM and must
exit 0 by itself.

Printed per engine (medians over the rounds): each document's peak, time
and PDF size, and

    peak(200) / (peak(10) + PDF size of the 200-page document)

with its goal, at most 1.3: the long document may cost what its PDF weighs
on top of the short one's peak, and little more. Exits 1 when an answer
was not a PDF or a server did not stop cleanly (a missed goal is printed
as MISS and does not change the exit status); 2 when something could not
be started. Needs render_server and both hosts built
in --build (default: build/).
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from proc_tree import PeakSampler
from runner import REPO, REQUEST_TIMEOUT_S, FixtureServer, Problem, RenderServer, ratio

SIZES = (10, 200)
SAMPLE_S = 0.02
GOAL_RATIO = 1.3
PARAGRAPHS_PER_PAGE = 4
WORDS_PER_PARAGRAPH = 70
WORDS = ("the page is printed on paper with text that flows across lines and margins every word keeps its "
         "place between headings while a long document runs over many sheets of output in order").split()
PAGE_OBJECT = re.compile(rb"/Type\s*/Page(?![A-Za-z])")


def write_document(root, pages):
    """Writes doc<pages>.html into `root`: `pages` sections that each fill
    part of an A4 page, the second and later starting a new page; answers
    its name."""
    state = pages
    parts = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%d pages</title>\n"
             "<style>section + section { page-break-before: always; break-before: page; }</style>\n"
             "</head><body>\n" % pages]
    for page in range(pages):
        parts.append("<section><h1>Page %d</h1>\n" % (page + 1))
        for _ in range(PARAGRAPHS_PER_PAGE):
            words = []
            for _ in range(WORDS_PER_PARAGRAPH):
                state = (state * 1103515245 + 12345) % 2 ** 32
                words.append(WORDS[(state >> 16) % len(WORDS)])
            parts.append("<p>%s.</p>\n" % " ".join(words))
        parts.append("</section>\n")
    parts.append("</body></html>\n")
    name = "doc%d.html" % pages
    with open(os.path.join(root, name), "w") as out:
        out.write("".join(parts))
    return name


def fetch_pdf(port, url, engine):
    """GET /render.pdf for `url` on `engine`; answers (body, problem), the
    problem None for a 200 application/pdf body that begins with %PDF-."""
    query = urllib.parse.urlencode({"url": url, "engine": engine, "pdf_paper": "A4", "timeout": 300})
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT_S)
    try:
        connection.request("GET", "/render.pdf?" + query)
        response = connection.getresponse()
        body = response.read()
        kind = response.getheader("Content-Type", "")
    except (OSError, http.client.HTTPException) as error:
        return b"", "error %s: %s" % (type(error).__name__, error)
    finally:
        connection.close()
    if response.status != 200:
        return body, "status %d: %s" % (response.status, body[:300].decode("utf-8", "replace").strip())
    if not kind.startswith("application/pdf"):
        return body, "200 of type %r" % kind
    if not body.startswith(b"%PDF-"):
        return body, "200 whose body does not begin with %PDF-"
    return body, None


def measure_one(args, engine, url):
    """One fresh render_server printing `url` once; answers its figures."""
    server = RenderServer(args.render_server, options=["--engine", engine])
    try:
        sampler = PeakSampler(server.pid, SAMPLE_S)
        begin = time.perf_counter()
        body, problem = fetch_pdf(server.port, url, engine)
        seconds = time.perf_counter() - begin
        peak = sampler.stop()
    finally:
        server.stop()
    return {"peak_mib": peak, "seconds": seconds, "pdf_bytes": len(body) if problem is None else 0,
            "pdf_pages": len(PAGE_OBJECT.findall(body)) if problem is None else 0, "problem": problem,
            "server_stop": server.ended}


def measure_engine(args, engine, urls):
    """--rounds rounds of both documents on `engine`, alternating."""
    runs = {pages: [] for pages in SIZES}
    for _ in range(args.rounds):
        for pages in SIZES:
            runs[pages].append(measure_one(args, engine, urls[pages]))
    result = {"runs": {str(pages): runs[pages] for pages in SIZES}}
    for pages in SIZES:
        good = [run for run in runs[pages] if run["problem"] is None]
        for name in ("peak_mib", "seconds", "pdf_bytes", "pdf_pages"):
            result["%s_%d" % (name, pages)] = statistics.median(run[name] for run in good) if good else 0
    short_peak, long_peak = result["peak_mib_10"], result["peak_mib_200"]
    long_pdf_mib = result["pdf_bytes_200"] / 1048576.0
    result["ratio"] = ratio(long_peak, short_peak + long_pdf_mib) if short_peak > 0 and long_peak > 0 else 0.0
    result["failures"] = sum(1 for pages in SIZES for run in runs[pages]
                             if run["problem"] is not None or run["server_stop"] != "exit 0")
    result["goal_met"] = result["failures"] == 0 and 0 < result["ratio"] <= GOAL_RATIO
    return result


def print_engine(engine, figures, rounds):
    print("%s (medians of %d rounds, a fresh render_server each):" % (engine, rounds))
    for pages in SIZES:
        print("  %3d pages: peak %.0f MiB, %.2f s, PDF %.2f MiB (%d page objects)" % (
            pages, figures["peak_mib_%d" % pages], figures["seconds_%d" % pages],
            figures["pdf_bytes_%d" % pages] / 1048576.0, figures["pdf_pages_%d" % pages]))
    print("  peak(200) / (peak(10) + PDF(200)) = %.2f (goal <= %.1f)  %s" % (
        figures["ratio"], GOAL_RATIO, "PASS" if figures["goal_met"] else "MISS"))
    for pages in SIZES:
        for number, run in enumerate(figures["runs"][str(pages)], 1):
            if run["problem"] is not None:
                print("  %d pages, round %d: %s" % (pages, number, run["problem"]))
            if run["server_stop"] != "exit 0":
                print("  %d pages, round %d: render_server stop: %s" % (pages, number, run["server_stop"]))


def interrupt(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build/)")
    parser.add_argument("--engine", default="webkit,mshtml", help="engines, by commas (default: webkit,mshtml)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per engine (default: 3)")
    parser.add_argument("--json", metavar="FILE", help="write the figures as JSON to FILE")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    engines = [engine for engine in args.engine.split(",") if engine]
    if not engines or any(engine not in ("webkit", "mshtml") for engine in engines):
        parser.error("--engine takes webkit and mshtml, by commas")
    args.render_server = os.path.join(args.build, "server", "render_server")
    if not os.access(args.render_server, os.X_OK):
        parser.error("%s is not built (ninja -C %s render_server render_host_webkit render_host_mshtml)" % (
            args.render_server, args.build))

    # The hosts render off screen unless a display is set, as in the other benches.
    if not any(os.environ.get(name) for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")):
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    # SIGTERM unwinds like Ctrl-C, so that everything started is stopped.
    signal.signal(signal.SIGTERM, interrupt)

    scratch = tempfile.mkdtemp(prefix="kuvo-pdf-memory-")
    figures = {}
    fixture = None
    try:
        fixture = FixtureServer(scratch)
        urls = {pages: fixture.url("/files/" + write_document(scratch, pages)) for pages in SIZES}
        for engine in engines:
            figures[engine] = measure_engine(args, engine, urls)
    except Problem as problem:
        print("pdf_memory: %s" % problem, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("pdf_memory: stopped", file=sys.stderr)
        return 130
    finally:
        if fixture is not None:
            fixture.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    for engine in engines:
        print_engine(engine, figures[engine], args.rounds)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2, sort_keys=True)
            out.write("\n")
    return 0 if all(figures[engine]["failures"] == 0 for engine in engines) else 1


if __name__ == "__main__":
    sys.exit(main())
