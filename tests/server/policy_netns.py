#!/usr/bin/env python3
"""render_server's network policy against private and link-local addresses.

    python3 policy_netns.py --render-server PATH --fixture-server PATH

Everything runs inside a network namespace this script makes (unshare --net,
as root): loopback, and a dummy interface (or loopback) carrying 10.0.0.1 (a private
site), 169.254.169.254 (a metadata service), 10.0.0.2 (the server) and
10.0.0.3 (a site the server is told to allow). A policy that lets a request
through reaches only a fixture inside the namespace; nothing can leave it.
Without root, unshare or ip the script says why and exits 77 (skipped).

On both engines: the private and link-local documents are answered 403, so
is a redirect from the allowed site to the metadata service, and a page of
the allowed site that reaches for the private site with an image, a style
sheet, a frame, fetch, XMLHttpRequest and a WebSocket renders without any of
them arriving. A server given --allow-private renders the private site,
which shows that the policy, not the namespace, keeps the others out.
Standard library only; HTTP through urllib without any proxy.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
ADDRESSES = ["10.0.0.1", "10.0.0.2", "10.0.0.3", "169.254.169.254"]
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
START_TIMEOUT_S = 90


def outside(args):
    if os.geteuid() != 0:
        print("SKIPPED: a network namespace needs root")
        return SKIPPED
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is not installed" % tool)
            return SKIPPED
    if subprocess.run(["unshare", "--net", "true"]).returncode != 0:
        print("SKIPPED: unshare --net failed (no namespaces here)")
        return SKIPPED
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__), "--inside",
                           "--render-server", args.render_server, "--fixture-server", args.fixture_server]).returncode


def set_up_interfaces():
    """The addresses on a dummy interface, or on loopback where the kernel
    has no dummy driver (containers): either way only this namespace has
    them."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    device = "dummy0"
    if subprocess.run(["ip", "link", "add", device, "type", "dummy"], stderr=subprocess.DEVNULL).returncode != 0:
        device = "lo"
    for address in ADDRESSES:
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", device], check=True)
    subprocess.run(["ip", "link", "set", device, "up"], check=True)


def start_fixture(script, address):
    process = subprocess.Popen([sys.executable, script, "--bind", address], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    assert line and line[0] == "PORT", "the fixture on %s did not start" % address
    return process, "http://%s:%s" % (address, line[1])


def start_server(program, folder, extra):
    log = open(os.path.join(folder, "server-%d.log" % len(os.listdir(folder))), "w+")
    process = subprocess.Popen([program, "--listen", "10.0.0.2:0", "--engine", "webkit,mshtml", "--quiet"] + extra,
                               stdout=log, stderr=log)
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        log.seek(0)
        for line in log.read().splitlines():
            if "listening on 10.0.0.2:" in line:
                base = "http://" + line.rsplit(" ", 1)[1]
                if fetch(base + "/health")[0] == 200:
                    return process, base
        if process.poll() is not None:
            break
        time.sleep(0.2)
    process.kill()
    log.seek(0)
    raise RuntimeError("render_server did not become ready:\n" + log.read())


def fetch(url):
    try:
        with OPENER.open(url, timeout=120) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()
    except OSError as error:
        return 0, str(error).encode()


def render(server, engine, url, extra=""):
    status, body = fetch("%s/render.json?engine=%s&url=%s%s" % (server, engine, urllib.parse.quote(url, safe=""), extra))
    try:
        return status, json.loads(body)
    except ValueError:
        return status, {"body": body.decode("latin-1")}


def arrived(site, key):
    """Requests for `key` that reached `site` before this one."""
    body = fetch(site + "/counted?key=" + key)[1].decode()
    return int(body.split('<p id="hits">')[1].split("<")[0]) - 1


def inside(args):
    set_up_interfaces()
    failures = []

    def expect(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    fixtures = []
    servers = []
    with tempfile.TemporaryDirectory(prefix="policy_netns_") as folder:
        try:
            private, private_url = start_fixture(args.fixture_server, "10.0.0.1")
            metadata, metadata_url = start_fixture(args.fixture_server, "169.254.169.254")
            site, site_url = start_fixture(args.fixture_server, "10.0.0.3")
            fixtures += [private, metadata, site]
            server_process, server = start_server(args.render_server, folder, ["--allow", "10.0.0.3"])
            servers.append(server_process)
            for engine in ("webkit", "mshtml"):
                cases = [
                    ("private", private_url, private_url + "/counted?key=private-" + engine),
                    ("link-local", metadata_url, metadata_url + "/counted?key=metadata-" + engine),
                    ("redirect", metadata_url, site_url + "/redirect-to?url=" +
                     urllib.parse.quote(metadata_url + "/counted?key=redirect-" + engine, safe="")),
                ]
                for name, target, url in cases:
                    status, body = render(server, engine, url)
                    expect(status == 403 and body.get("error") == "blocked by network policy",
                           "%s: a %s document is 403 (%d %s)" % (engine, name, status, body))
                    key = {"private": "private-", "link-local": "metadata-", "redirect": "redirect-"}[name] + engine
                    expect(arrived(target, key) == 0, "%s: nothing reached the %s site" % (engine, name))
                key = "reach-" + engine
                status, body = render(server, engine, site_url + "/reach?to=" + urllib.parse.quote(
                    private_url + "/counted?key=" + key, safe=""), "&wait_for_selector=%23done")
                expect(status == 200, "%s: the allowed page renders (%d %s)" % (engine, status, body))
                for kind in ("img", "css", "frame", "fetch", "xhr", "ws"):
                    expect(arrived(private_url, key + "-" + kind) == 0,
                           "%s: its %s did not reach the private site" % (engine, kind))
            open_process, open_server = start_server(args.render_server, folder, ["--allow-private"])
            servers.append(open_process)
            for engine in ("webkit", "mshtml"):
                status, body = render(open_server, engine, private_url + "/counted?key=open-" + engine)
                expect(status == 200, "%s: with --allow-private the private site renders (%d)" % (engine, status))
        finally:
            for process in servers:
                process.terminate()
            for process in servers:
                try:
                    process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    process.kill()
            for process in fixtures:
                process.stdin.close()
                process.wait(timeout=10)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--render-server", required=True)
    parser.add_argument("--fixture-server", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    return inside(args) if args.inside else outside(args)


if __name__ == "__main__":
    sys.exit(main())
