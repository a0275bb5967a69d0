"""server_bench round 1, docs: the 20 documentation pages that peer_bench
renders, fetched as PNG from one render_server (--hosts 1, --in-flight at
once), against render_client --hosts 1 writing the same pages into a
folder. Both sides render, encode and deliver every image. The goal is set
on render_client's pages per second without its fixed cost (its wall time
on one small page, measured in the same round): server / client >= 0.9x."""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

from proc_tree import tree_cpu_seconds
from runner import Load, Process, RenderServer, png_path, ratio

TOOL_TIMEOUT_S = 1800  # one render_client run
GOAL_DOCS_RATIO = 0.9


def copy_documentation_pages(root):
    """Copies the 20 pages peer_bench renders (regular .html files of 4 KiB
    to 256 KiB below /usr/share/doc, in path order compared part by part
    as bytes, symbolic links to folders not followed) into `root` as
    doc0.html, doc1.html, ...; answers their names."""
    found = []
    for folder, _, files in os.walk("/usr/share/doc", followlinks=False):
        for name in files:
            path = os.path.join(folder, name)
            if not name.endswith(".html") or name == ".html":
                continue
            try:
                if os.path.isfile(path) and 4096 <= os.path.getsize(path) <= 262144:
                    found.append(path)
            except OSError:
                continue
    found.sort(key=lambda p: tuple(os.fsencode(part) for part in p.split("/")))
    names = []
    for path in found[:20]:
        name = "doc%d.html" % len(names)
        shutil.copyfile(path, os.path.join(root, name))
        names.append(name)
    return names


def run_client(client, urls, out):
    """render_client --hosts 1 (its defaults otherwise) on `urls` into
    `out`; answers (seconds, exit code, PNG files, PNG bytes, CPU seconds of
    render_client and its hosts)."""
    shutil.rmtree(out, ignore_errors=True)
    # The tool is the only child reaped between the two readings, and it
    # reaps its hosts: the difference is the CPU time of both.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    tool = Process([client, "--hosts", "1", "--quiet", "--out", out] + urls)
    begin = time.perf_counter()
    try:
        tool.proc.wait(TOOL_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pass
    seconds = time.perf_counter() - begin
    tool.stop()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    code = tool.proc.returncode
    pngs = [name for name in os.listdir(out) if name.endswith(".png")] if os.path.isdir(out) else []
    size = sum(os.path.getsize(os.path.join(out, name)) for name in pngs)
    if code != 0:
        print("  render_client: %s: %s" % (tool.ended, tool.tail()), file=sys.stderr)
    shutil.rmtree(out, ignore_errors=True)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return seconds, code, len(pngs), size, cpu


def measure_docs(args, fixture, scratch):
    names = copy_documentation_pages(fixture.root)
    if len(names) < 20:
        print("note: only %d documentation pages found" % len(names), file=sys.stderr)
    urls = [fixture.url("/files/" + name) for name in names]
    paths = [png_path(url) for url in urls]
    one_small = [fixture.url("/page")]
    out = os.path.join(scratch, "client-out")
    rounds = []
    server = RenderServer(args.render_server)
    try:
        for index in range(args.rounds):
            entry = {}

            def server_side():
                # One small page first, untimed: whatever the server's idle
                # spell (while the client ran) left to do on the first
                # request is not counted against the renders.
                warm = Load(server.port, [png_path(one_small[0])], 1, 1).run()
                entry["server_warmup_ms"] = warm.percentile_ms(0.5)
                entry["server_warmup_bad"] = warm.bad
                cpu = tree_cpu_seconds(server.pid)
                load = Load(server.port, paths, len(paths), args.in_flight).run()
                entry["server_cpu_per_page_ms"] = (tree_cpu_seconds(server.pid) - cpu) * 1000.0 / len(paths)
                entry["server_pages_per_second"] = load.pages_per_second()
                entry["server_bad"] = load.bad
                entry["server_png_bytes"] = load.bytes

            def client_side():
                seconds, code, files, size, cpu = run_client(args.render_client, urls, out)
                fixed, fixed_code, _, _, _ = run_client(args.render_client, one_small, out)
                entry["client_pages_per_second"] = len(urls) / seconds
                entry["client_fixed_seconds"] = fixed
                entry["client_steady_pages_per_second"] = len(urls) / max(seconds - fixed, 1e-3)
                entry["client_cpu_per_page_ms"] = cpu * 1000.0 / len(urls)
                entry["client_exit"] = code if code != 0 else fixed_code
                entry["client_pngs"] = files
                entry["client_png_bytes"] = size

            for side in (server_side, client_side) if index % 2 == 0 else (client_side, server_side):
                side()
            rounds.append(entry)
    finally:
        server.stop()

    def median(key):
        return statistics.median(entry[key] for entry in rounds)

    result = {
        "pages": len(urls),
        "rounds": rounds,
        "server_in_flight": args.in_flight,
        "server_pages_per_second": median("server_pages_per_second"),
        "client_pages_per_second": median("client_pages_per_second"),
        "client_steady_pages_per_second": median("client_steady_pages_per_second"),
        "client_fixed_seconds": median("client_fixed_seconds"),
        "server_png_bytes": median("server_png_bytes"),
        "client_png_bytes": median("client_png_bytes"),
        "server_cpu_per_page_ms": median("server_cpu_per_page_ms"),
        "client_cpu_per_page_ms": median("client_cpu_per_page_ms"),
        "server_warmup_ms": median("server_warmup_ms"),
        "server_stop": server.ended,
    }
    result["ratio"] = ratio(result["server_pages_per_second"], result["client_pages_per_second"])
    result["ratio_steady"] = ratio(result["server_pages_per_second"], result["client_steady_pages_per_second"])
    result["failures"] = sum(sum(entry["server_bad"].values()) for entry in rounds) + sum(
        sum(entry["server_warmup_bad"].values()) for entry in rounds) + sum(
        1 for entry in rounds if entry["client_exit"] != 0 or entry["client_pngs"] != len(urls))
    result["goal_met"] = (result["failures"] == 0 and result["ratio_steady"] >= GOAL_DOCS_RATIO
                          and server.ended == "exit 0")
    return result


def print_docs(docs):
    print("1. docs: %d documentation pages as PNG, median of %d rounds (ratio server / client)" % (
        docs["pages"], len(docs["rounds"])))
    print("   %-44s %8.2f pages/s   (first answer after idle: %.0f ms)" % (
        "render_server, %d in flight" % docs["server_in_flight"], docs["server_pages_per_second"],
        docs["server_warmup_ms"]))
    print("   %-44s %8.2f pages/s   ratio %.2fx" % ("render_client --hosts 1, whole run",
                                                    docs["client_pages_per_second"], docs["ratio"]))
    print("   %-44s %8.2f pages/s   ratio %.2fx (goal >= %.1fx)" % (
        "render_client without its fixed %.2f s" % docs["client_fixed_seconds"],
        docs["client_steady_pages_per_second"], docs["ratio_steady"], GOAL_DOCS_RATIO))
    print("   CPU per page (with the hosts): server %.0f ms, client %.0f ms (%.2fx)" % (
        docs["server_cpu_per_page_ms"], docs["client_cpu_per_page_ms"],
        ratio(docs["server_cpu_per_page_ms"], docs["client_cpu_per_page_ms"])))
    print("   PNG bytes: server %.1f MiB, client %.1f MiB (%.2fx); failures %d; server stop: %s" % (
        docs["server_png_bytes"] / 1048576.0, docs["client_png_bytes"] / 1048576.0,
        ratio(docs["server_png_bytes"], docs["client_png_bytes"]), docs["failures"], docs["server_stop"]))
