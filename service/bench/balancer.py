#!/usr/bin/env python3
"""Comparisons a second through nginx (tests/e2e/balancer.py's setup): one
instance of the service pinned to a third of the cores, then three
instances each pinned to a third of their own (taskset), in one run, with
the same clients and load.

usage: balancer.py [--seconds S] [--clients N] [--workers W] [--threads T] [--rounds R]

Each client keeps one connection to nginx open, takes one token and then
posts the crop pair of the same woman (sample-pairs.js) again and again;
only comparisons answered with a score in the measured window count (after
a warm-up of a few seconds). nginx and the clients run on any core. Every
address is 127.0.0.1; the run ends by itself.
"""

import argparse
import base64
import concurrent.futures
import http.client
import json
import os
import re
import secrets
import shutil
import socket
import statistics
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(SERVICE), "tests", "e2e"))

import balancer  # noqa: E402
import certs  # noqa: E402

HOST = "facematch-service.test"
WARM_UP = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    """User and system time of the processes PIDS so far (all their threads)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / tick
    return total


def workers_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def thirds(cores):
    size = len(cores) // 3
    return [cores[i * size:(i + 1) * size] for i in range(3)]


def client(port, context, credentials, body, until, window):
    """One client: comparisons answered with a score within WINDOW, and
    any other answers."""
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=120)
    scored, other = 0, 0
    try:
        query = f"grant_type=client_credentials&client_id={credentials[0]}&client_secret={credentials[1]}"
        connection.request("GET", f"/oauth/2.0/token?{query}")
        token = json.loads(connection.getresponse().read())["access_token"]
        while time.monotonic() < until:
            connection.request("POST", f"/rest/2.0/face/v3/match?access_token={token}", body,
                               {"Content-Type": "application/json;charset=UTF-8"})
            reply = connection.getresponse()
            text = reply.read()
            ended = time.monotonic()
            if window[0] <= ended <= window[1]:
                if reply.status == 200 and b'"SUCCESS"' in text:
                    scored += 1
                else:
                    other += 1
    finally:
        connection.close()
    return scored, other


def measure(args, work, cpu_sets, key_file, body):
    """Instances pinned to CPU_SETS behind nginx under the load: their
    comparisons a second."""
    credentials = ("bench-" + secrets.token_hex(8), secrets.token_urlsafe(24))
    settings = {"FACE_SERVICE_PORT": "0", "FACE_SERVICE_WORKERS": str(args.workers),
                "FACE_SERVICE_THREADS": str(args.threads), "FACE_SERVICE_MAX_WAITING": str(args.clients + 8)}
    prefixes = [["taskset", "-c", ",".join(map(str, cpus))] for cpus in cpu_sets]
    instances = balancer.start_instances(SERVICE, work, [0] * len(cpu_sets), credentials, key_file, "bench",
                                         settings, prefixes)
    nginx = None
    try:
        ports = [int(re.search(r"listening on https://127\.0\.0\.1:(\d+)", "\n".join(s.log))[1]) for s in instances]
        listen = free_port()
        nginx = balancer.Nginx(work, f"127.0.0.1:{listen}", ports, HOST)
        context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
        context.check_hostname = False  # the certificate names HOST; the address is 127.0.0.1
        started = time.monotonic()
        window = (started + WARM_UP, started + WARM_UP + args.seconds)
        pids = [s.process.pid for s in instances]
        with concurrent.futures.ThreadPoolExecutor(args.clients + 1) as pool:
            results = [pool.submit(client, listen, context, credentials, body, window[1], window)
                       for _ in range(args.clients)]
            # The cores the instances kept busy in the measured window, and
            # those nginx and the clients (this process) took.
            front = [nginx.process.pid, *workers_of(nginx.process.pid), os.getpid()]
            time.sleep(max(0, window[0] - time.monotonic()))
            cpu, front_cpu = cpu_seconds(pids), cpu_seconds(front)
            time.sleep(max(0, window[1] - time.monotonic()))
            cores_busy = (cpu_seconds(pids) - cpu) / args.seconds
            front_busy = (cpu_seconds(front) - front_cpu) / args.seconds
            results = [r.result() for r in results]
        scored = sum(r[0] for r in results)
        other = sum(r[1] for r in results)
        return scored / args.seconds, other, cores_busy, front_busy
    finally:
        if nginx:
            nginx.stop()
        for service in instances:
            service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30, help="measured seconds per setup")
    parser.add_argument("--clients", type=int, help="default: 4 for each comparison thread of an instance")
    parser.add_argument("--workers", type=int, help="comparison threads per instance (default: a third of the cores)")
    parser.add_argument("--threads", type=int, default=1, help="wasm threads per comparison thread")
    parser.add_argument("--rounds", type=int, default=2, help="each setup measured this many times, alternated")
    args = parser.parse_args()
    if not balancer.nginx_binary():
        sys.exit("balancer bench: nginx is not installed (Debian: apt-get install nginx-light)")
    if not shutil.which("taskset"):
        sys.exit("balancer bench: taskset is not installed (util-linux)")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 3:
        sys.exit(f"balancer bench: needs at least 3 cores; this process may use {len(cores)}")
    sets = thirds(cores)
    args.workers = args.workers or len(sets[0])
    args.clients = args.clients or 4 * args.workers
    # Every client comes from 127.0.0.1: past the doc's limit per client
    # address, nginx would refuse some of them.
    limit = re.search(r"limit_conn faces_clients (\d+);", balancer.doc_block())
    if limit and args.clients > int(limit[1]):
        sys.exit(f"balancer bench: {args.clients} clients from 127.0.0.1 are past the limit_conn of {limit[1]} "
                 "per client address in doc/service.md: give --clients")
    work = tempfile.mkdtemp(prefix="face-service-bench-")
    try:
        os.chmod(work, 0o755)
        certs.make(work, HOST)
        key_file = balancer.write_key(work)
        photos = os.path.join(work, "photos")
        os.mkdir(photos)
        subprocess.run(["node", os.path.join(SERVICE, "bin", "sample-pairs.js"), photos], check=True)
        images = []
        for i in (1, 2):
            with open(os.path.join(photos, f"same-{i}.jpg"), "rb") as f:
                images.append({"image": base64.b64encode(f.read()).decode(), "image_type": "BASE64"})
        body = json.dumps(images).encode()
        print(f"{len(cores)} cores, thirds of {len(sets[0])}; per instance {args.workers} comparison threads "
              f"of {args.threads} wasm threads; {args.clients} clients; {args.seconds:g} s measured after "
              f"{WARM_UP} s; load average before: {os.getloadavg()[0]:.1f}")
        # Alternated, so that a change in what else runs on the machine
        # weighs on both alike.
        figures = {"one instance": [], "three instances": []}
        for round_ in range(args.rounds):
            for name, cpu_sets in (("one instance", sets[:1]), ("three instances", sets)):
                rate, other, busy, front = measure(args, work, cpu_sets, key_file, body)
                figures[name].append(rate)
                print(f"round {round_ + 1}: {name:15} on cores {' / '.join(f'{s[0]}-{s[-1]}' for s in cpu_sets)}: "
                      f"{rate:.2f} comparisons a second, {busy:.1f} cores busy in the instances "
                      f"({rate / busy:.2f} a core-second), {front:.2f} in nginx and the clients, "
                      f"{other} other answers; "
                      f"load average {os.getloadavg()[0]:.1f}", flush=True)
        one, three = (statistics.median(figures[k]) for k in ("one instance", "three instances"))
        print(f"medians: one instance {one:.2f}, three instances {three:.2f} comparisons a second: "
              f"three against one {three / one:.2f}×")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
