#!/usr/bin/env python3
"""What one comparison costs: facematch beside what a user would otherwise
run, each doing the same two exchanges with the same bytes, against the
local HTTPS stand-in inside the end-to-end tests' private namespace.

usage: bench.py --binary FACEMATCH --host HOST [--smoke] [--out FILE]

Per contender and image size: median wall time (hyperfine, after warm-up),
CPU time (user + system, hyperfine's means), peak resident memory of the
largest process (/usr/bin/time), each also as a ratio to facematch's.
--smoke: one size, one run each, no warm-up; checks only that every
contender sent exactly the requests facematch sent.
"""

import argparse
import datetime
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import cases  # noqa: E402
import certs  # noqa: E402
import sandbox  # noqa: E402
import standin  # noqa: E402

AK, SK = cases.AK, cases.SK
TOKEN = "24.bench0123456789abcdef0123456789.2592000.1485512949.282335-8574074"
REPLY = '{"error_code":0,"error_msg":"SUCCESS","result":{"score":50.0}}'

KIB = 1024
MIB = 1024 * KIB
SIZES = [100 * KIB, 1 * MIB, 4 * MIB, 16 * MIB]
RUNS = {100 * KIB: 30, 1 * MIB: 20, 4 * MIB: 12, 16 * MIB: 8}


def runs_for(size):
    return RUNS.get(size, 10)


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--sizes", help="image sizes in KiB, comma-separated (default: all)")
    parser.add_argument("--only", help="only the contenders whose name starts so, besides facematch")
    parser.add_argument("--work", help=argparse.SUPPRESS)
    return parser.parse_args()


def contenders(binary):
    c = os.path.join(HERE, "contenders")
    return [("facematch", [os.path.abspath(binary)]),
            ("shell: base64, curl, jq", [os.path.join(c, "pipeline.sh")]),
            ("Python 3 + requests", ["/usr/bin/python3", os.path.join(c, "with_requests.py")]),
            ("floor: base64 + 2 × curl", [os.path.join(c, "floor.sh")])]


def make_images(work, size):
    directory = os.path.join(work, f"size-{size}")
    os.mkdir(directory)
    rng = random.Random(size)
    paths = []
    for name in ("a.jpg", "b.jpg"):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        paths.append(path)
    texts = [subprocess.run(["base64", "--", p], capture_output=True, check=True).stdout
             for p in paths]
    body = os.path.join(directory, "body.json")
    with open(body, "wb") as f:
        f.write(cases.body(*texts))
    return paths, body


def wire(requests):
    """What identifies the exchanges: method, target, content type and body."""
    return [(r.method, r.target, tuple(v.strip() for v in r.header("Content-Type")), r.body)
            for r in requests]


def measure(command, runs, warmup, env, work):
    export = os.path.join(work, "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                    "--export-json", export, " ".join(command)],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    with open(export) as f:
        result = json.load(f)["results"][0]
    peaks = []
    for _ in range(3 if runs > 1 else 1):
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env,
                              capture_output=True, text=True)
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
    return {"wall": statistics.median(result["times"]), "cpu": result["user"] + result["system"],
            "rss": statistics.median(peaks) * 1024}


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work)
    cert, key = certs.server_keys(args.work)["trusted"]
    script = {"token": {"body": json.dumps({"access_token": TOKEN, "expires_in": 2592000})},
              "match": {"body": REPLY}}
    sizes = SIZES[:1] if args.smoke else SIZES
    if args.sizes:
        sizes = [int(k) * KIB for k in args.sizes.split(",")]
    rows = []
    problems = []
    fixed = None
    with standin.StandIn(("127.0.0.1", port), cert, key, script, keep_bodies=False) as server:
        if not args.smoke:
            # What facematch costs whatever the images: two empty ones.
            images, body = make_images(args.work, 0)
            env = {"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8", "HOME": args.work,
                   "FACEMATCH_AK": AK, "FACEMATCH_SK": SK}
            fixed = measure(contenders(args.binary)[0][1] + images, 30, 2, env, args.work)
            server.clear()
        for size in sizes:
            images, body = make_images(args.work, size)
            env = {"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8", "HOME": args.work,
                   "FACEMATCH_AK": AK, "FACEMATCH_SK": SK, "FACEMATCH_HOST": args.host,
                   "FLOOR_BODY": body, "FLOOR_TOKEN": TOKEN}
            expected = None
            measured = {}
            for name, command in contenders(args.binary):
                if args.only and name != "facematch" and not name.startswith(args.only):
                    continue
                command = command + images
                server.clear()
                done = subprocess.run(command, env=env, check=False, capture_output=True)
                sent = wire(server.requests)
                if done.stderr:
                    problems.append(f"{size // KIB} KiB: {name} complained:\n"
                                    + done.stderr.decode("utf-8", "replace")[-2000:])
                if expected is None:
                    expected = sent
                    if len(sent) != 2:
                        problems.append(f"{name} sent {len(sent)} requests, not 2")
                elif sent != expected:
                    problems.append(f"{size // KIB} KiB: {name} sent other requests than facematch:\n"
                                    f"  {sent}\n  facematch: {expected}")
                if args.smoke:
                    continue
                measured[name] = measure(command, runs_for(size), 2, env, args.work)
                server.clear()
                print(f"{size // KIB:>6} KiB  {name:<26} {measured[name]['wall'] * 1000:8.1f} ms",
                      file=sys.stderr, flush=True)
            rows.append((size, os.path.getsize(body), measured))

    for problem in problems:
        print("FAIL " + problem)
    if args.smoke:
        print(f"bench smoke: the {len(contenders(args.binary))} contenders sent the same "
              f"requests: {'no' if problems else 'yes'}")
        return 1 if problems else 0
    report = table(rows, fixed)
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    return 1 if problems else 0


NOTES = """
## Reading the figures

- Memory: the target (peak at most 2.5 × body + 8 MiB) is met from 4 MiB
  on and missed at 100 KiB and 1 MiB by the fixed cost alone: loading
  libcurl with its three dozen shared libraries and OpenSSL's start-up
  take about 13 MiB of resident memory before any image is read (the
  floor's curl takes about as much). Above the fixed cost facematch holds
  about one body: the side files' texts stream straight into the body,
  which is sized once.
- The step in facematch's and curl's times from 100 KiB to 1 MiB images is
  libcurl's Expect: 100-continue exchange for bodies over 1 MiB (wait for
  the server's go-ahead before sending the body; a round trip, about 40 ms
  here with delayed acknowledgement). Python's requests does not ask.
"""


def table(rows, fixed):
    cores = os.cpu_count()
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    lines = ["# One comparison: facematch and the alternatives", "",
             f"Measured {datetime.date.today().isoformat()} on {cores} cores"
             + (f" ({cpu})" if cpu else "") + " by `bench/run`: a whole comparison (token request, both",
             "side files, face-match request, verdict) against the local HTTPS stand-in, each",
             "contender sending the same two requests byte for byte (checked). Images: random",
             "bytes, both of the size shown. Wall: median (hyperfine, 2 warm-up runs). CPU: user +",
             "system, mean. Peak: largest resident set of any one process (median of 3). Ratios",
             "are to facematch in the same run. Noisy: read medians and ratios, not single figures.",
             "",
             "| image | body | contender | wall ms | × | CPU ms | × | peak MiB | × |",
             "|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    checks = []
    for size, body, measured in rows:
        base = measured["facematch"]
        for name, m in measured.items():
            lines.append(f"| {size // KIB} KiB | {body / MIB:.2f} MiB | {name} | {m['wall'] * 1000:.1f} | "
                         f"{m['wall'] / base['wall']:.2f} | {m['cpu'] * 1000:.1f} | {m['cpu'] / base['cpu']:.2f} | "
                         f"{m['rss'] / MIB:.1f} | {m['rss'] / base['rss']:.2f} |")
        names = [name for name, _ in contenders("")]
        faster = all(base["wall"] < measured[n]["wall"] for n in names[1:3] if n in measured)
        floor = base["wall"] / measured[names[3]]["wall"] if names[3] in measured else float("nan")
        limit = 2.5 * body + 8 * MIB
        checks.append(f"- {size // KIB} KiB: faster than the shell and Python contenders: "
                      f"{'yes' if faster else 'NO'}; wall time {floor:.2f} × the floor"
                      + (f" (target ≤ 1.15: {'met' if floor <= 1.15 else 'MISSED'})" if size >= 4 * MIB else "")
                      + f"; peak {base['rss'] / MIB:.1f} MiB, limit 2.5 × body + 8 MiB = {limit / MIB:.1f} MiB: "
                      + ("met" if base["rss"] <= limit else "MISSED")
                      + f" ({(base['rss'] - fixed['rss']) / body:.2f} × body above the fixed cost)")
    growth = []
    for size, body, measured in rows:
        m = measured["facematch"]
        images = 2 * size / MIB
        growth.append(f"| {size // KIB} KiB | {(m['wall'] - fixed['wall']) * 1000:.1f} | "
                      f"{(m['wall'] - fixed['wall']) * 1000 / images:.1f} | "
                      f"{(m['rss'] - fixed['rss']) / MIB:.1f} | {(m['rss'] - fixed['rss']) / MIB / images:.2f} |")
    lines += ["", "## Targets", ""] + checks + [
        "", "## Growth of facematch",
        "", f"Fixed cost (two empty images): {fixed['wall'] * 1000:.1f} ms wall, {fixed['cpu'] * 1000:.1f} ms CPU, "
        f"{fixed['rss'] / MIB:.1f} MiB peak (most of it the shared libraries libcurl loads). Above it:", "",
        "| images | wall ms | ms per MiB of images | peak MiB | peak MiB per MiB of images |",
        "|---:|---:|---:|---:|---:|", *growth, NOTES]
    return "\n".join(lines)


def main():
    return sandbox.main(parse_args(), __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
