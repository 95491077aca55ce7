#!/usr/bin/env python3
"""The real facematch run N at once from one address through the nginx
block of doc/service.md ("Several instances behind nginx"), before three
instances started with that page's settings, in a private namespace as
tests/e2e/balancer.py runs it (the compiled-in host resolves to nginx, a
throwaway CA vouches for it).

usage: batch_balancer.py --binary FACEMATCH [--host HOST] [--service DIR]
                         [--runs N] [--rounds R]

Each round (R, default 2) starts the instances and nginx afresh and runs N
(default 200) at once, half on one woman in two photos and half on two
people. It reports how many runs got a comparison with the right verdict,
how many a wrong one and how many none, how many printed "giving up" and
how many were told to wait at all; the wall time and the slowest run; each
instance's share of the tokens and comparisons (from its metrics); and the
peak resident memory of each instance's process tree and of nginx's
(master and workers), sampled every 50 ms. Each instance plans its memory
for a third of the host, as the page's memory step sets it.
"""

import collections
import concurrent.futures
import os
import re
import secrets
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(SERVICE), "tests", "e2e"))

import balancer  # noqa: E402
import live  # noqa: E402
import sandbox  # noqa: E402
from batch import Sampler  # noqa: E402

BUSY = re.compile(r"the service is busy \((\d+)\); (trying again in \d+ s|giving up)")


def host_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def run_once(binary, client, work, number, pair, photos):
    """facematch on its own copies of PAIR: (outcome, seconds, waits, gave up, stderr)."""
    copies = live.own_copies(work, number, photos[pair])
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
           "FACEMATCH_AK": client[0], "FACEMATCH_SK": client[1]}
    started = time.monotonic()
    done = subprocess.run([binary, *copies], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=600)
    seconds = time.monotonic() - started
    stdout = done.stdout.decode("utf-8", "replace")
    stderr = done.stderr.decode("utf-8", "replace")
    said = BUSY.findall(stderr)
    # The waits are the program's own lines; the rest is judged as live.py does.
    clean = subprocess.CompletedProcess(done.args, done.returncode, done.stdout,
                                             "".join(l for l in stderr.splitlines(True) if not BUSY.search(l)).encode())
    if '"SUCCESS"' not in stdout:
        outcome = "none"
    elif live.problems_of(clean, copies, pair == "same"):
        outcome = "wrong"
    else:
        outcome = "right"
    shutil.rmtree(os.path.dirname(copies[0]), ignore_errors=True)
    return outcome, seconds, len(said), any(w == "giving up" for _, w in said), stderr


def share(instances):
    """Each instance's tokens issued and comparisons answered with a score."""
    found = []
    for service in instances:
        text = balancer.scrape(service) or ""
        found.append((balancer.series(text, "face_service_tokens_issued_total") or 0,
                      balancer.series(text, 'face_service_comparisons_total{code="0"}') or 0))
    return found


def one_round(args, port, binary, photos, round_number):
    client = ("batch-" + secrets.token_hex(8), secrets.token_hex(24))
    ports = [8441 + i for i in range(3)]
    work = args.work
    key = os.path.join(work, f"token-{round_number}.key")
    with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(secrets.token_bytes(32))
    memory = str(host_memory() // 3 // 2)
    instances = balancer.start_instances(args.service, work, ports, client, key, "batch",
                                         {"FACE_SERVICE_ADMIN_PORT": "0", "FACE_SERVICE_WORKERS": "",
                                          "FACE_SERVICE_MEMORY": memory})
    nginx = None
    try:
        nginx = balancer.Nginx(work, f"127.0.0.1:{port}", ports, args.host)
        samplers = [Sampler(s.process.pid) for s in instances] + [Sampler(nginx.process.pid)]
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(args.runs) as pool:
            results = list(pool.map(lambda n: run_once(binary, client, work, n, ("same", "different")[n % 2], photos),
                                    range(args.runs)))
        wall = time.monotonic() - started
        peaks = [s.stop() for s in samplers]
        shares = share(instances)
        first_line = next((l for l in instances[0].log if "listening on" in l), "")
    finally:
        if nginx:
            nginx.stop()
        for service in instances:
            service.stop()
    outcomes = collections.Counter(r[0] for r in results)
    gave_up = sum(r[3] for r in results)
    waited = sum(1 for r in results if r[2])
    statuses = collections.Counter(s for r in results for s, _ in BUSY.findall(r[4]))
    print(f"batch_balancer: round {round_number}: {args.runs} at once through nginx: right {outcomes['right']}, "
          f"wrong {outcomes['wrong']}, none {outcomes['none']}; gave up {gave_up}; told to wait {waited} "
          f"(statuses {dict(statuses)}); all done in {wall:.1f} s, slowest {max(r[1] for r in results):.1f} s; "
          f"tokens / comparisons by instance {' '.join(f'{int(t)}/{int(c)}' for t, c in shares)}; "
          f"peak memory by instance {' '.join(f'{p:.0f}' for p in peaks[:3])} MiB, nginx {peaks[3]:.0f} MiB; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    print(f"batch_balancer: an instance's first line: {first_line}", flush=True)
    for r in results:
        if r[0] != "right":
            print(f"batch_balancer: a run {r[0]}: {r[4][-300:]!r}", flush=True)
            break
    return outcomes, gave_up, wall, shares, peaks


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    binary = os.path.abspath(args.binary)
    photos = live.sample_photos(args.service, args.work)
    print(f"batch_balancer: {os.cpu_count()} cores, {host_memory() / 2**30:.1f} GiB, "
          f"load average {os.getloadavg()[0]:.1f} before", flush=True)
    rows = [one_round(args, port, binary, photos, r + 1) for r in range(args.rounds)]
    print("\n| round | right / wrong / none | gave up | wall time | tokens / comparisons by instance "
          "| peak memory by instance | nginx's peak |")
    print("|---|---|---|---|---|---|---|")
    for i, (outcomes, gave_up, wall, shares, peaks) in enumerate(rows):
        print(f"| {i + 1} | {outcomes['right']} / {outcomes['wrong']} / {outcomes['none']} | {gave_up} | {wall:.1f} s | "
              f"{' · '.join(f'{int(t)} / {int(c)}' for t, c in shares)} | "
              f"{' · '.join(f'{p:,.0f}' for p in peaks[:3])} MiB | {peaks[3]:,.0f} MiB |")
    return 0 if all(o["right"] == args.runs for o, *_ in rows) else 1


def main():
    parser = sandbox.arguments("facematch-service.test", SERVICE)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    if not sandbox.inside():
        if not balancer.nginx_binary():
            sys.exit("batch_balancer: nginx is not installed (Debian: apt-get install nginx-light)")
        sandbox.pass_ca_bundle(args, "batch_balancer")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
