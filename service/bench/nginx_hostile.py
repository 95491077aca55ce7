#!/usr/bin/env python3
"""nginx of doc/service.md ("Several instances behind nginx") under hostile
callers, before three instances started with that page's settings, in a
private namespace as tests/e2e/balancer.py runs it; a normal caller (the
real facematch, from 127.0.0.1) runs again and again meanwhile.

usage: nginx_hostile.py --binary FACEMATCH [--host HOST] [--service DIR]
                        [--seconds S] [--only NAME,...]

The attacks, each for S seconds (default 90):
  bodies-none   100 connections from 127.0.0.2-6 (20 each), each a POST
                declaring 20 MiB with no token that sends 19 MiB and then
                a byte every 30 s, opened again when closed;
  bodies-bad    the same with a bad access_token in the query;
  bodies-good   the same with a good token (from the token endpoint);
                KIND:N for N connections in place of 100 (bodies-good:600,
                past the block's 512 in flight, is the costliest for nginx);
  headers       slowhttptest (Debian's) slow headers, -H -c 4000, from
                127.0.0.1.
For each: the normal caller's runs (right, and the median and slowest
time), nginx's resident memory over its process tree (master and workers)
before, at its peak (sampled every 50 ms) and at the end, the instances'
peak, and how the attackers fared (bytes sent, connections opened,
replies). Every address is on loopback inside the namespace; the run ends
by itself.
"""

import collections
import os
import re
import secrets
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(SERVICE), "tests", "e2e"))

import balancer  # noqa: E402
import live  # noqa: E402
import sandbox  # noqa: E402
from batch import Sampler, tree_mb  # noqa: E402

ATTACKERS = [f"127.0.0.{i}" for i in range(2, 7)]
CONNECTIONS = 100
DECLARED = 20 << 20
SENT = 19 << 20


class Slow:
    """One hostile connection kept up until STOP: a POST declaring 20 MiB
    of which 19 MiB are sent at once and then a byte every 30 s; when
    nginx closes it, another."""

    def __init__(self, source, port, name, context, target, stop, tally):
        self.args = source, port, name, context, target, stop, tally
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        source, port, name, context, target, stop, tally = self.args
        chunk = b" " * 65536
        while not stop.is_set():
            try:
                with socket.create_connection((name, port), 30, source_address=(source, 0)) as raw, \
                        context.wrap_socket(raw, server_hostname=name) as tls:
                    tally["opened"] += 1
                    tls.sendall(f"POST {target} HTTP/1.1\r\nHost: {name}\r\nContent-Type: application/json\r\n"
                                f"Content-Length: {DECLARED}\r\n\r\n".encode())
                    sent = 0
                    tls.settimeout(30)
                    while sent < SENT and not stop.is_set():
                        tls.sendall(chunk)
                        sent += len(chunk)
                        tally["bytes"] += len(chunk)
                    while not stop.is_set():
                        if stop.wait(30):
                            break
                        tls.sendall(b" ")
                        tally["bytes"] += 1
            except (OSError, ssl.SSLError) as error:
                tally[f"ended: {type(error).__name__}"] += 1
                stop.wait(0.5)


BUSY = re.compile(r"[^\n]*: the service is busy \(\d+\); trying again in \d+ s\n")


def normal_runs(binary, client, work, photos, stop, failed, waited):
    """The real program again and again until STOP: (right, [seconds]);
    what the first run that went wrong said goes into FAILED."""
    right, times, n = 0, [], 0
    while not stop.is_set():
        pair = ("same", "different")[n % 2]
        copies = live.own_copies(work, f"normal-{secrets.token_hex(4)}", photos[pair])
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
               "FACEMATCH_AK": client[0], "FACEMATCH_SK": client[1]}
        started = time.monotonic()
        done = subprocess.run([binary, *copies], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        times.append(time.monotonic() - started)
        # The program's own waits (told 429 or 503) are no fault of the run.
        stderr = done.stderr.decode("utf-8", "replace")
        clean = subprocess.CompletedProcess(done.args, done.returncode, done.stdout,
                                            BUSY.sub("", stderr).encode())
        waited[0] += bool(BUSY.search(stderr))
        ok = not live.problems_of(clean, copies, pair == "same")
        right += ok
        if not ok and not failed:
            failed.append(done.stderr.decode("utf-8", "replace")[-300:] or done.stdout.decode("utf-8", "replace")[-300:])
        shutil.rmtree(os.path.dirname(copies[0]), ignore_errors=True)
        n += 1
        stop.wait(1)
    return right, times


def get_token(work, name, port, client):
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    import http.client
    import json
    connection = http.client.HTTPSConnection(name, port, context=context, timeout=30)
    connection.request("GET", f"/oauth/2.0/token?grant_type=client_credentials&client_id={client[0]}"
                       f"&client_secret={client[1]}")
    token = json.loads(connection.getresponse().read())["access_token"]
    connection.close()
    return token


def attack(kind, args, port, nginx, instances, binary, client, photos):
    name = args.host.split(":")[0]
    kind, _, count = kind.partition(":")
    count = int(count or CONNECTIONS)
    stop = threading.Event()
    tally = collections.Counter()
    before = tree_mb(nginx.process.pid)
    samplers = [Sampler(nginx.process.pid)] + [Sampler(s.process.pid) for s in instances]
    outcome, failed, waited = {}, [], [0]
    normal = threading.Thread(target=lambda: outcome.setdefault("runs", normal_runs(binary, client, args.work,
                                                                                    photos, stop, failed, waited)),
                              daemon=True)
    slow = None
    if kind == "headers":
        slow = subprocess.Popen(["slowhttptest", "-H", "-c", "4000", "-r", "400", "-i", "10", "-x", "24",
                                 "-l", str(int(args.seconds)), "-u", f"https://{name}/oauth/2.0/token",
                                 "-p", "10", "-g", "-o", os.path.join(args.work, "slowhttptest")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    else:
        context = ssl.create_default_context(cafile=os.path.join(args.work, "ca.pem"))
        target = {"bodies-none": "/rest/2.0/face/v3/match",
                  "bodies-bad": "/rest/2.0/face/v3/match?access_token=x",
                  "bodies-good": f"/rest/2.0/face/v3/match?access_token={get_token(args.work, name, port, client)}"}[kind]
        for i in range(count):
            Slow(ATTACKERS[i % len(ATTACKERS)], port, name, context, target, stop, tally)
    time.sleep(2)
    normal.start()
    time.sleep(args.seconds)
    stop.set()
    normal.join(600)
    end = tree_mb(nginx.process.pid)
    peaks = [s.stop() for s in samplers]
    said = ""
    if slow:
        slow.terminate()
        said = re.sub(r"\x1b\[[0-9;]*m", "", slow.communicate(timeout=30)[0])
        last = [l for l in said.splitlines() if re.search(r"(pending|connected|closed|error|service available)", l)]
        said = "slowhttptest's last report: " + ", ".join(re.sub(r"\s+", " ", l.strip()) for l in last[-5:])
    right, times = outcome.get("runs", (0, []))
    kind = f"{kind}, {count} connections" if kind != "headers" else kind
    line = (f"nginx_hostile: {kind}: normal caller right {right} of {len(times)} ({waited[0]} told to wait), median "
            f"{statistics.median(times) if times else 0:.2f} s, slowest {max(times) if times else 0:.2f} s; "
            f"nginx memory before {before:.0f} MiB, peak {peaks[0]:.0f} MiB, end {end:.0f} MiB; "
            f"instances' peaks {' '.join(f'{p:.0f}' for p in peaks[1:])} MiB; "
            f"attackers {dict(tally) if tally else said}; load average {os.getloadavg()[0]:.1f}")
    print(line, flush=True)
    if failed:
        print(f"nginx_hostile: {kind}: the normal caller's first run that went wrong said: {failed[0]!r}", flush=True)
    time.sleep(12)  # the connections nginx still holds time out
    return kind, right, times, before, peaks, end


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    binary = os.path.abspath(args.binary)
    photos = live.sample_photos(args.service, args.work)
    client = ("hostile-" + secrets.token_hex(8), secrets.token_hex(24))
    ports = [8441 + i for i in range(3)]
    # Two workers each: the attacks are on nginx, and the machine is shared.
    instances = balancer.start_instances(args.service, args.work, ports, client, balancer.write_key(args.work),
                                         "nginx_hostile", {"FACE_SERVICE_WORKERS": "2"})
    nginx = None
    rows = []
    try:
        nginx = balancer.Nginx(args.work, f"127.0.0.1:{port}", ports, args.host)
        print(f"nginx_hostile: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; nginx "
              f"{tree_mb(nginx.process.pid):.0f} MiB at start", flush=True)
        for kind in args.only.split(","):
            rows.append(attack(kind, args, port, nginx, instances, binary, client, photos))
    finally:
        if nginx:
            nginx.stop()
        for service in instances:
            service.stop()
    print("\n| attack | normal caller right | its median / slowest | nginx before / peak / end | instances' peaks |")
    print("|---|---|---|---|---|")
    for kind, right, times, before, peaks, end in rows:
        print(f"| {kind} | {right} of {len(times)} | {statistics.median(times) if times else 0:.2f} / "
              f"{max(times) if times else 0:.2f} s | {before:.0f} / {peaks[0]:.0f} / {end:.0f} MiB | "
              f"{' · '.join(f'{p:,.0f}' for p in peaks[1:])} MiB |")
    return 0


def main():
    parser = sandbox.arguments("facematch-service.test", SERVICE)
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--only", default="bodies-none,bodies-bad,bodies-good,headers,bodies-good:600")
    args = parser.parse_args()
    if not sandbox.inside():
        for tool in ("nginx", "slowhttptest"):
            if not (shutil.which(tool) or shutil.which(tool, path="/usr/sbin")):
                sys.exit(f"nginx_hostile: {tool} is not installed (Debian: apt-get install nginx-light slowhttptest)")
        sandbox.pass_ca_bundle(args, "nginx_hostile")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
