"""What one comparison costs: facematch beside what a user would otherwise
run, each doing the same two exchanges with the same bytes, against the
local HTTPS stand-in, over loopback inside the end-to-end tests' private
namespace and over delayed links to a second namespace (see link.py), and
beside the limit L3 the network allows.

usage: bench.py --binary FACEMATCH --host HOST [--smoke] [--out FILE]
                [--links loopback,40,100] [--sizes KIB,...] [--only NAME]
                [--before BINARY [--before-rev REV]]

Per link, contender and image size: median wall time and range (hyperfine,
after warm-up), CPU time (user + system, hyperfine's means) and, on
loopback, peak resident memory of the largest process (/usr/bin/time).
L3 = 3 round trips (TCP, TLS 1.3, the token request; ping's median) + the
face-match request's bytes uploaded raw on a fresh TCP connection to a sink
that answers once it has them all.
--out FILE: the tables in FILE (Markdown), the raw figures beside it
(results.json) and the picture (results.svg, see plot.py).
--before BINARY: the program as it was (built by bench/run --before REV) as
one more contender, "facematch (before)", checked like the others.
Every row also has facematch, the program before and the floor with a slow
encoder (a base64 stand-in first on PATH that waits 100 ms before the real
one), and each link the time curl takes for the token request alone.
--smoke: loopback (unless --links), one size, one run each, no timing;
checks only that every contender sent exactly the requests facematch sent
and that the sink took the whole upload.
"""

import argparse
import datetime
import json
import os
import random
import shutil
import socket
import ssl
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import cases  # noqa: E402
import certs  # noqa: E402
import link  # noqa: E402
import report  # noqa: E402
import sandbox  # noqa: E402
import standin  # noqa: E402

AK, SK = cases.AK, cases.SK
TOKEN = "tok-bench0123456789abcdef0123456789ABCDEF0123456789ghijklmnopqrstuvw"
REPLY = '{"error_code":0,"error_msg":"SUCCESS","result":{"score":50.0}}'
SCRIPT = {"token": {"body": json.dumps({"access_token": TOKEN, "expires_in": 86400})},
          "match": {"body": REPLY}}
SINK_PORT = 8000

KIB, MIB, FLOOR, NEXT, BEFORE = report.KIB, report.MIB, report.FLOOR, report.NEXT, report.BEFORE
size_label = report.size_label
# A phone's encoder: base64 taking report.SLOW_S longer for each image.
SLOW, SLOW_S = report.SLOW, report.SLOW_S
SIZES = [100 * KIB, 1 * MIB, 4 * MIB, 16 * MIB]
RUNS = {100 * KIB: 30, 1 * MIB: 20, 4 * MIB: 12, 16 * MIB: 8}
DELAYED_SIZES = [100 * KIB, 4 * MIB]
DELAYED_RUNS = 15
SLOW_ENCODER = os.path.join(HERE, "contenders", "slow-encoder")
TOKEN_RUNS = 10


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--links", help="loopback and round trips in ms, comma-separated "
                        "(default: loopback,40,100; with --smoke: loopback)")
    parser.add_argument("--sizes", help="image sizes in KiB, comma-separated (default: all)")
    parser.add_argument("--only", help="only the contenders whose name starts so, besides facematch")
    parser.add_argument("--before", help="the program as it was, as one more contender")
    parser.add_argument("--before-rev", help="the git revision --before was built from (for the tables)")
    parser.add_argument("--work", help=argparse.SUPPRESS)
    return parser.parse_args()


def contenders(binary, delayed, before=None):
    """Name and command of each contender; over a delayed link only those
    that bound what facematch can reach. BEFORE: the program as it was."""
    c = os.path.join(HERE, "contenders")
    every = [("facematch", [os.path.abspath(binary)], True),
             *([(BEFORE, [os.path.abspath(before)], True)] if before else []),
             ("shell: base64, curl, jq", [os.path.join(c, "pipeline.sh")], False),
             ("Python 3 + requests", ["/usr/bin/python3", os.path.join(c, "with_requests.py")], False),
             (FLOOR, [os.path.join(c, "floor.sh")], True),
             (NEXT, [os.path.join(c, "floor.sh"), "--next"], True)]
    chosen = [(name, command) for name, command, far in every if far or not delayed]
    return chosen + slow_encoder(chosen)


def slow_encoder(chosen):
    """Facematch, the program before and the floor of CHOSEN again, with the
    slow base64 first on PATH (set by env, which costs them an exec)."""
    path = f"PATH={SLOW_ENCODER}:{os.environ['PATH']}"
    return [(name + SLOW, ["/usr/bin/env", path, *command])
            for name, command in chosen if name in ("facematch", BEFORE, FLOOR)]


def token_exchange(host, env, runs):
    """Seconds the token request alone takes in curl (its time_total: name,
    TCP, TLS, request and reply), for each of RUNS runs."""
    url = (f"https://{host}/oauth/2.0/token?grant_type=client_credentials"
           f"&client_id={AK}&client_secret={SK}")
    return [float(subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", url],
                                 env=env, check=True, capture_output=True, text=True).stdout)
            for _ in range(runs)]


def make_images(work, size):
    directory = os.path.join(work, f"size-{size}")
    os.makedirs(directory, exist_ok=True)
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


def raw_request(request, body):
    """REQUEST (as the stand-in recorded it) as bytes, with BODY, framed by
    its length whatever framing it came with."""
    framing = ("content-length", "transfer-encoding")
    lines = [l for l in request.header_lines if l.split(":")[0].strip().lower() not in framing]
    head = [f"{request.method} {request.target} HTTP/1.1", *lines, f"Content-Length: {len(body)}"]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def measure(command, runs, warmup, env, work, peaks):
    export = os.path.join(work, "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                    "--export-json", export, " ".join(command)],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    with open(export) as f:
        result = json.load(f)["results"][0]
    rss = []
    for _ in range(peaks):
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env,
                              capture_output=True, text=True)
        rss.append(int(done.stderr.strip().splitlines()[-1]) * 1024)
    return {"times": result["times"], "cpu": result["user"] + result["system"],
            "rss": statistics.median(rss) if rss else None}


def point_host(work, host, address):
    """HOST at ADDRESS in the hosts file sandbox.py mounted over /etc/hosts
    (rewritten in place, so the mount shows it)."""
    with open(os.path.join(work, "hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n{address} {host}\n")


def tls_version(address, port, host, ca):
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection((address, port)) as raw:
        with context.wrap_socket(raw, server_hostname=host) as tls:
            return tls.version()


def run_link(args, port, rtt_ms, sizes, problems, fixed):
    """The rows of one link (loopback when RTT_MS is None); on loopback also
    FIXED, facematch's cost with two empty images, unless it is None."""
    host = args.host.split(":")[0]
    cert, key = certs.server_keys(args.work)["trusted"]
    with link.Link(args.work, rtt_ms) as net:
        point_host(args.work, host, net.address)
        with net.far():
            server = standin.StandIn((net.address, port), cert, key, SCRIPT, keep_bodies=False)
            sink = link.Sink((net.address, SINK_PORT), REPLY.encode())
        with server, sink:
            version = tls_version(net.address, port, host, os.path.join(args.work, "ca.pem"))
            if version != "TLSv1.3":
                sys.exit(f"bench: the stand-in speaks {version}, not TLSv1.3")
            print(f"{net.name}: ping {net.rtt * 1000:.2f} ms, {version}", file=sys.stderr, flush=True)
            env = {"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8", "HOME": args.work,
                   "FACEMATCH_AK": AK, "FACEMATCH_SK": SK}
            if fixed is not None and rtt_ms is None:
                images, _ = make_images(args.work, 0)
                fixed.update(measure(contenders(args.binary, False)[0][1] + images, 30, 2,
                                     env, args.work, 3))
            token = [] if args.smoke else token_exchange(args.host, env, TOKEN_RUNS)
            before = link.tcp_segments()
            rows = [run_size(args, net, server, sink, size, env, problems) for size in sizes]
            sent, retransmitted = (b - a for a, b in zip(before, link.tcp_segments()))
    return {"name": net.name, "rtt_ms": rtt_ms, "rtt": net.rtt, "rows": rows,
            "segments": sent, "retransmitted": retransmitted, "token": token}


def run_size(args, net, server, sink, size, env, problems):
    """One row: each contender checked, then timed (not with --smoke), and
    the raw upload of facematch's face-match request for L3."""
    images, body = make_images(args.work, size)
    env = dict(env, FACEMATCH_HOST=args.host, FLOOR_BODY=body, FLOOR_TOKEN=TOKEN)
    delayed = net.rtt_ms is not None
    runs = DELAYED_RUNS if delayed else RUNS.get(size, 10)
    expected = match = None
    measured, connections = {}, {}
    for name, command in contenders(args.binary, delayed, args.before):
        if args.only and name != "facematch" and not name.startswith(args.only):
            continue
        where = f"{net.name}, {size_label(size)}: {name}"
        command = command + images
        server.clear()
        done = subprocess.run(command, env=env, check=False, capture_output=True)
        sent = server.requests
        connections[name] = len({r.connection for r in sent})
        if done.stderr:
            problems.append(f"{where} complained:\n" + done.stderr.decode("utf-8", "replace")[-2000:])
        if expected is None:
            expected, match = wire(sent), (sent[-1] if sent else None)
            if len(sent) != 2:
                problems.append(f"{where} sent {len(sent)} requests, not 2")
        elif wire(sent) != expected:
            problems.append(f"{where} sent other requests than facematch:\n"
                            f"  {wire(sent)}\n  facematch: {expected}")
        if not args.smoke:
            measured[name] = measure(command, runs, 2, env, args.work, 0 if delayed else 3)
            server.clear()
            print(f"{net.name:>12} {size_label(size):>8}  {name:<32} "
                  f"{statistics.median(measured[name]['times']) * 1000:8.1f} ms",
                  file=sys.stderr, flush=True)
    upload = []
    if match is not None:
        with open(body, "rb") as f:
            request = raw_request(match, f.read())
        for _ in range(1 if args.smoke else runs):
            upload.append(link.upload_time((net.address, SINK_PORT), request))
        if sink.received[-1:] != [len(request)]:
            problems.append(f"{net.name}, {size_label(size)}: the sink took "
                            f"{sink.received[-1:]} bytes of {len(request)}")
    problems += [f"{net.name}: the stand-in saw {e}" for e in server.tls_errors]
    return {"size": size, "body": os.path.getsize(body), "measured": measured, "runs": runs,
            "connections": connections, "upload": upload}


def git(*argv):
    done = subprocess.run(["git", "-C", os.path.join(HERE, ".."), *argv], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "?"


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    return {"date": datetime.date.today().isoformat(), "cores": os.cpu_count(), "cpu": cpu,
            "load": os.getloadavg()[0], "commit": git("describe", "--always", "--dirty"),
            "program": git("log", "-1", "--format=%h (%cs)", "--", "src", "CMakeLists.txt")}


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work)
    links = args.links or ("loopback" if args.smoke else "loopback,40,100")
    sizes = [int(k) * KIB for k in args.sizes.split(",")] if args.sizes else None
    results = {"machine": machine(), "fixed": {}, "links": []}
    if not args.smoke:
        results["slow_encoder"] = slow_encoder_extra(args.work)
    problems = []
    for name in links.split(","):
        rtt_ms = None if name == "loopback" else int(name)
        chosen = sizes or (DELAYED_SIZES if rtt_ms else SIZES)
        results["links"].append(run_link(args, port, rtt_ms, chosen[:1] if args.smoke else chosen,
                                          problems, None if args.smoke else results["fixed"]))
    results["machine"]["load_after"] = os.getloadavg()[0]
    if args.before:
        results["machine"]["before"] = args.before_rev or args.before

    for problem in problems:
        print("FAIL " + problem)
    if args.smoke:
        print(f"bench smoke ({links}): the contenders sent the same requests and the sink "
              f"took the whole upload: {'no' if problems else 'yes'}")
        return 1 if problems else 0
    tables = report.table(results)
    print(tables)
    if args.out:
        with open(args.out, "w") as f:
            f.write(tables)
        raw = os.path.join(os.path.dirname(args.out), "results.json")
        with open(raw, "w") as f:
            json.dump(results, f, indent=1)
        import plot  # only here: the smoke needs no matplotlib
        plot.draw(results, os.path.join(os.path.dirname(args.out), "results.svg"))
    return 1 if problems else 0


def slow_encoder_extra(work):
    """Seconds the slow base64 adds to one encoding (of nothing), beside the
    real one."""
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"}
    times = [measure([encoder, "--", "/dev/null"], 30, 2, env, work, 0)["times"]
             for encoder in (os.path.join(SLOW_ENCODER, "base64"), "/usr/bin/base64")]
    return statistics.median(times[0]) - statistics.median(times[1])


def missing(args):
    """What this run needs that is not installed (bench/run installs it all)."""
    delayed = (args.links or ("loopback" if args.smoke else "40")) != "loopback"
    tools = ["base64", "curl", "jq", "ping", "unshare", "/usr/bin/python3"]
    tools += ([] if args.smoke else ["hyperfine", "/usr/bin/time"])
    tools += ["vde_switch", "wirefilter", "nsenter"] if delayed else []
    gone = [t for t in tools if shutil.which(t) is None]
    if "/usr/bin/python3" not in gone and subprocess.run(
            ["/usr/bin/python3", "-c", "import requests"], capture_output=True).returncode:
        gone.append("python3-requests")
    return gone


def main():
    args = parse_args()
    if not sandbox.inside():
        gone = missing(args)
        if gone:
            print(f"bench: skipped, not installed: {' '.join(gone)} (bench/run installs them)")
            return 77 if args.smoke else 1
    try:
        return sandbox.main(args, __file__, inside)
    except KeyboardInterrupt:
        return 130  # the link and the work directory are gone by now


if __name__ == "__main__":
    sys.exit(main())
