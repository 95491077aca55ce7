#!/usr/bin/env python3
"""The real facematch run N at once against the real service, as a batch
from one machine meets it: every run should get a comparison with the right
verdict, however many come at once. In a private namespace as
tests/e2e/live.py runs it (the compiled-in host on 127.0.0.1, a throwaway
CA trusted).

usage: batch.py --binary FACEMATCH [--host HOST] [--service DIR]
                [--batches SPEC] [--rate-seconds S] [--idle-seconds I]
                [--service-log FILE]

SPEC is a comma-separated list of N or N/WORKERS (default "64,200,32/1":
64 and 200 runs at once at the service's defaults, then 32 with one
worker). For each: how many runs got a comparison with the right verdict,
how many a wrong one and how many none; the slowest run; the service's
memory summed over its process tree (it starts itself again) before, at
its peak and FACE_SERVICE_IDLE_SECONDS + 30 s after (I, default the
service's own 60, given to it as that setting); the comparisons a
second of the batch against those of 8 clients running the program again
and again for S seconds (default 20) on the same service. Half the runs
compare one woman in two photos, half two people (bin/sample-pairs.js).
"""

import collections
import concurrent.futures
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(SERVICE), "tests", "e2e"))

import live  # noqa: E402
import re  # noqa: E402

BUSY_LINE = re.compile(r"the service is busy(?: \(\d+\))?; trying again in \d+ s\s*$")
import sandbox  # noqa: E402


def tree(pid):
    """PID and every process under it."""
    found, at = [pid], 0
    while at < len(found):
        try:
            for task in os.listdir(f"/proc/{found[at]}/task"):
                with open(f"/proc/{found[at]}/task/{task}/children") as f:
                    found.extend(int(p) for p in f.read().split())
        except OSError:
            pass
        at += 1
    return found


def tree_mb(pid, field="VmRSS"):
    """FIELD (VmRSS, or VmHWM: each process's own peak) summed over the
    tree of PID, in MiB."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


class Sampler:
    """The tree's resident memory every 50 ms, its highest."""

    def __init__(self, pid):
        self.pid, self.peak, self.stopping = pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, tree_mb(self.pid))
            self.stopping.wait(0.05)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.peak


def run_once(binary, service, work, number, pair, photos):
    """facematch on copies of PAIR's photos of its own: (pair, outcome, seconds)."""
    copies = live.own_copies(work, number, photos[pair])
    done, seconds = live.compare(binary, service, *copies)
    stdout = done.stdout.decode("utf-8", "replace")
    stderr = done.stderr.decode("utf-8", "replace")
    problems = live.problems_of(done, copies, pair == "same")
    # A run told the service is busy says so on standard error as it waits
    # and tries again: its verdict still counts, as the program's own wait.
    if problems == ["standard error is not empty"] and all(
            BUSY_LINE.match(line) for line in stderr.replace("\r", "\n").split("\n") if line.strip()):
        problems = []
    if '"SUCCESS"' not in stdout:
        outcome = "no comparison"
    elif problems:
        outcome = "wrong"
    else:
        outcome = "right"
    shutil.rmtree(os.path.dirname(copies[0]), ignore_errors=True)
    return pair, outcome, seconds, (stdout + "\nstderr: " + stderr) if outcome != "right" else ""


class Counter:
    def __init__(self):
        self.lock, self.next = threading.Lock(), 0

    def take(self):
        with self.lock:
            self.next += 1
            return self.next


def batch(binary, service, work, photos, count, numbers):
    """COUNT runs at once: their results and the wall time."""
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        results = list(pool.map(lambda n: run_once(binary, service, work, numbers.take(),
                                                   ("same", "different")[n % 2], photos), range(count)))
    return results, time.monotonic() - started


def steady_rate(binary, service, work, photos, seconds, numbers, clients=8):
    """CLIENTS running the program again and again: comparisons a second
    answered right, over SECONDS."""
    until = time.monotonic() + seconds
    right = [0] * clients

    def client(i):
        n = 0
        while time.monotonic() < until:
            _, outcome, _, _ = run_once(binary, service, work, numbers.take(), ("same", "different")[n % 2], photos)
            right[i] += outcome == "right"
            n += 1

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        list(pool.map(client, range(clients)))
    return sum(right) / (time.monotonic() - started)


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    binary = os.path.abspath(args.binary)
    photos = live.sample_photos(args.service, args.work)
    numbers = Counter()
    print(f"batch: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} before", flush=True)
    rows = []
    for spec in args.batches.split(","):
        count, _, workers = spec.partition("/")
        count = int(count)
        # The defaults unless WORKERS is given: live.py's own default of one
        # worker left out (an empty setting is one not set).
        env = {"FACE_SERVICE_WORKERS": workers, "FACE_SERVICE_IDLE_SECONDS": str(args.idle_seconds)}
        service = live.Service(args.service, args.work, port, "batch", extra_env=env)
        try:
            pid = service.process.pid
            # A first comparison, then the pool back at rest.
            run_once(binary, service, args.work, numbers.take(), "same", photos)
            before = tree_mb(pid)
            sampler = Sampler(pid)
            results, wall = batch(binary, service, args.work, photos, count, numbers)
            peak = sampler.stop()
            outcomes = collections.Counter(outcome for _, outcome, _, _ in results)
            slowest = max(seconds for _, _, seconds, _ in results)
            batch_rate = outcomes["right"] / wall
            print(f"batch: {count} at once: right {outcomes['right']}, wrong {outcomes['wrong']}, "
                  f"no comparison {outcomes['no comparison']}; slowest {slowest:.1f} s, all done in {wall:.1f} s", flush=True)
            time.sleep(args.idle_seconds + 30)
            settled = tree_mb(pid)
            rate = steady_rate(binary, service, args.work, photos, args.rate_seconds, numbers)
            queue = [line for line in service.log if "queue" in line.lower()][:3]
            print(f"batch: {count} at once{f', {workers} worker' if workers else ', defaults'}: "
                  f"right {outcomes['right']}, wrong {outcomes['wrong']}, no comparison {outcomes['no comparison']}; "
                  f"slowest {slowest:.1f} s, all done in {wall:.1f} s; "
                  f"tree memory before {before:.0f} MiB, peak {peak:.0f} MiB, {args.idle_seconds + 30} s after {settled:.0f} MiB; "
                  f"batch {batch_rate:.2f} comparisons/s against {rate:.2f} with 8 clients "
                  f"({batch_rate / rate:.2f}×); load average {os.getloadavg()[0]:.1f}", flush=True)
            for _, outcome, _, stdout in results:
                if outcome != "right":
                    print(f"batch: a run {outcome}: {stdout!r}"[:400], flush=True)
                    break
            if queue:
                print("batch: log: " + " | ".join(queue))
            rows.append((count, workers or "defaults", outcomes, slowest, before, peak, settled, batch_rate, rate))
        finally:
            service.stop()
            if args.service_log:
                with open(args.service_log, "a") as f:
                    f.write("\n".join(service.log) + "\n")
    print("\n| runs at once | right / wrong / none | slowest run | tree memory before / peak / settled | batch against 8 clients |")
    print("|---|---|---|---|---|")
    for count, workers, outcomes, slowest, before, peak, settled, batch_rate, rate in rows:
        print(f"| {count} ({workers}) | {outcomes['right']} / {outcomes['wrong']} / {outcomes['no comparison']} | "
              f"{slowest:.1f} s | {before:.0f} / {peak:.0f} / {settled:.0f} MiB | "
              f"{batch_rate:.2f} / {rate:.2f} comparisons/s ({batch_rate / rate:.2f}×) |")
    return 0


def main():
    parser = sandbox.arguments("facematch-service.test", SERVICE)
    parser.add_argument("--batches", default="64,200,32/1")
    parser.add_argument("--rate-seconds", type=float, default=20)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--service-log", help="append the service's log to this file after each batch")
    args = parser.parse_args()
    if not sandbox.inside():
        sandbox.pass_ca_bundle(args, "batch")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
