#!/usr/bin/env python3
"""Three instances of the local face service with one token key behind
Debian's nginx (the TLS front and a round-robin balancer), and the real
facematch run through it many times, in the private namespace of live.py:
the compiled-in host resolves to nginx and a throwaway CA vouches for it.

First runs one at a time: from nginx's log, each run's token request and
comparison (one client connection) and the instance each went to; runs
whose token came from one instance and whose comparison ran on another
must get the right verdict like any other. Then runs side by side, and one
instance killed (SIGKILL) in the middle: every run gets the right verdict
or an answer that is an error (never a wrong score), the comparisons that
were on the killed instance are those errors, and every run started after
the kill gets the right verdict.

usage: balancer.py --binary FACEMATCH --host HOST --service DIR [--runs N]

Exit status 0 passed, 1 failed, 77 skipped (no nginx here).
"""

import collections
import concurrent.futures
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import live  # noqa: E402
import sandbox  # noqa: E402

SKIP = 77
INSTANCES = 3

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "service.md")
SECTION = "### Several instances behind nginx"
# The access log's lines, in the doc's format: the client connection (a
# run's two requests share it), the path only, and the instances tried,
# the last being the one that answered.
LOG_LINE = re.compile(r"conn=(\d+) (\S+) (\S+) (\d+) upstream=\[([^\]]*)\] upstream_status=\[([^\]]*)\]")
UNAVAILABLE = '{"error_code":4,"error_msg":"the service did not answer; try again later"}'


def nginx_binary():
    """nginx, also where /usr/sbin is not on PATH; None if not installed."""
    return shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")


def doc_section():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    at = text.index(SECTION)
    return text[at:text.index("\n### ", at + len(SECTION))]


def doc_block():
    """The nginx configuration doc/service.md tells operators to copy."""
    found = re.search(r"```nginx\n(.*?)```", doc_section(), re.S)
    if not found:
        sys.exit(f"balancer: {DOC}: no nginx block under {SECTION!r}")
    return found[1]


def instance_settings():
    """The settings doc/service.md gives each instance behind nginx."""
    found = dict(re.findall(r"`(FACE_SERVICE_[A-Z_]+)=([0-9.,:/]+)`", doc_section()))
    for name in ("FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS", "FACE_SERVICE_FAILURE_BURST",
                 "FACE_SERVICE_TRUSTED_PROXIES"):
        if name not in found:
            sys.exit(f"balancer: {DOC}: no {name} for the instances under {SECTION!r}")
    return found


def worker_settings():
    """worker_connections and worker_rlimit_nofile as the page's step sets
    them in nginx.conf."""
    section = doc_section()
    found = {}
    for name in ("worker_connections", "worker_rlimit_nofile"):
        m = re.search(name + r"[^\n]*?(\d+);", section)
        if not m:
            sys.exit(f"balancer: {DOC}: no {name} in the step before the nginx block")
        found[name] = int(m[1])
    return found


def replace(text, pattern, replacement, what):
    """TEXT with PATTERN replaced, which must be there: the doc's block
    cannot change under the test unseen."""
    changed, count = re.subn(pattern, replacement, text, flags=re.M)
    if count == 0:
        sys.exit(f"balancer: the nginx block of {DOC} has no {what} ({pattern})")
    return changed


def nginx_config(work, listen, ports, cert, key, ca, host):
    """nginx.conf for the doc's block, its TLS front on LISTEN passing
    every request to the instances on PORTS in turn (a port of 127.0.0.1,
    or an "ADDRESS:PORT"), over TLS checked against CA for HOST, its logs
    in WORK."""
    block = doc_block()
    name = re.search(r"^\s*server_name (\S+);", block, re.M)
    if not name:
        sys.exit(f"balancer: the nginx block of {DOC} has no server_name")
    block = block.replace(name[1], host)
    upstream = re.search(r"^(\s*)server 127\.0\.0\.1:\d+ (.*);$", block, re.M)
    if not upstream:
        sys.exit(f"balancer: the nginx block of {DOC} has no upstream server line")
    servers = "\n".join(f"{upstream[1]}server {port if isinstance(port, str) else f'127.0.0.1:{port}'} {upstream[2]};"
                        for port in ports)
    block = re.sub(r"^\s*server 127\.0\.0\.1:\d+ .*;\n", "", block, flags=re.M)
    block = replace(block, r"^(\s*upstream faces \{\n)", lambda m: m[1] + servers + "\n", "upstream faces")
    block = replace(block, r"^(\s*listen )443( .*;)$", lambda m: f"{m[1]}{listen}{m[2]}", "listen 443")
    block = replace(block, r"^(\s*ssl_certificate )\S+;", lambda m: f"{m[1]}{cert};", "ssl_certificate")
    block = replace(block, r"^(\s*ssl_certificate_key )\S+;", lambda m: f"{m[1]}{key};", "ssl_certificate_key")
    block = replace(block, r"^(\s*proxy_ssl_trusted_certificate )\S+;", lambda m: f"{m[1]}{ca};",
                    "proxy_ssl_trusted_certificate")
    block = replace(block, r"/var/log/nginx/", f"{work}/nginx-", "log under /var/log/nginx")
    temp = "\n".join(f"    {kind}_temp_path {work}/nginx-{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    body = "\n".join(f"    {line}" if line else "" for line in block.split("\n"))
    workers = worker_settings()
    return f"""\
user root;
worker_processes 2;
worker_rlimit_nofile {workers["worker_rlimit_nofile"]};
pid {work}/nginx.pid;
error_log {work}/nginx-main-error.log notice;
events {{ worker_connections {workers["worker_connections"]}; }}
http {{
{temp}
{body}
}}
"""


class Nginx:
    """nginx with the configuration above, running in the foreground."""

    def __init__(self, work, listen, ports, host):
        self.work = work
        cert, key = certs.server_keys(work)["trusted"]
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(work, listen, ports, cert, key, os.path.join(work, "ca.pem"), host.split(":")[0]))
        self.access_log = os.path.join(work, "nginx-faces-access.log")
        self.process = subprocess.Popen([nginx_binary(), "-p", work, "-c", conf, "-g", "daemon off;"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        address, port = listen.rsplit(":", 1)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection((address, int(port)), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit(f"balancer: nginx did not start: {self.process.stderr.read()}{self.error_log()}")

    def error_log(self):
        text = ""
        for name in ("nginx-main-error.log", "nginx-faces-error.log"):
            try:
                with open(os.path.join(self.work, name)) as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def logs(self):
        """Every log nginx wrote: {file name: its text}."""
        found = {}
        for name in sorted(os.listdir(self.work)):
            if name.startswith("nginx-") and name.endswith(".log"):
                with open(os.path.join(self.work, name), encoding="utf-8", errors="replace") as f:
                    found[name] = f.read()
        return found

    def lines(self):
        """The access log so far as (connection, method, path, status,
        [instances tried], [their statuses])."""
        found = []
        with open(self.access_log) as f:
            for line in f:
                m = LOG_LINE.search(line)
                if m:
                    found.append((int(m[1]), m[2], m[3], int(m[4]),
                                  [a.strip() for a in m[5].split(",") if a.strip()],
                                  [s.strip() for s in m[6].split(",") if s.strip()]))
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_instances(service_dir, work, ports, client, key_file, name, extra_env=None, prefixes=None):
    """The instances on PORTS, all with CLIENT and the token key in
    KEY_FILE, started side by side; PREFIXES (one per port) run each
    through taskset or the like."""
    # The allocator's threshold set as the unit sets it: each instance is
    # then one process, the one killed and the one whose time is counted.
    env = dict(FACE_SERVICE_TOKEN_KEY_FILE=key_file, MALLOC_MMAP_THRESHOLD_="131072", **instance_settings(),
               **(extra_env or {}))
    with concurrent.futures.ThreadPoolExecutor(len(ports)) as pool:
        futures = [pool.submit(live.Service, service_dir, work, port, name, client, env,
                               prefixes[i] if prefixes else ())
                   for i, port in enumerate(ports)]
        started, failed = [], []
        for future in futures:
            try:
                started.append(future.result())
            except SystemExit as error:
                failed.append(str(error))
    if failed:
        for service in started:
            service.stop()
        sys.exit("\n".join(failed))
    return started


def open_connections(port):
    """The established TCP connections to 127.0.0.1:PORT in this namespace,
    each by the address it came from."""
    with open("/proc/net/tcp") as f:
        next(f)
        return {line.split()[2] for line in f
                if line.split()[1] == f"0100007F:{port:04X}" and line.split()[3] == "01"}


def write_key(work):
    path = os.path.join(work, "token.key")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(secrets.token_bytes(32))
    return path


Run = collections.namedtuple("Run", "number pair photos started ended done")


# What the program says when the balancer answers 503 (an instance gone
# mid-comparison) and it asks again.
BUSY_WAIT = re.compile(r"face-match request: the service is busy \(503\); trying again in \d+ s\n")


def waits(run):
    """How many times RUN was told to come back and asked again."""
    return len(BUSY_WAIT.findall(run.done.stderr.decode("utf-8", "replace")))


def outcome(run, similar):
    """"right", "error" (the balancer's refusal: no score, so the program
    prints it and falls back to not similar), "other error" or "WRONG"."""
    stdout = run.done.stdout.decode("utf-8", "replace")
    if '"SUCCESS"' not in stdout:
        return "error" if '"the service did not answer; try again later"' in stdout else "other error"
    # A score: the right verdict, status, side files and nothing on
    # standard error but the waits, as in live.py.
    done = subprocess.CompletedProcess(run.done.args, run.done.returncode, run.done.stdout,
                                       BUSY_WAIT.sub("", run.done.stderr.decode("utf-8", "replace")).encode())
    return "WRONG" if live.problems_of(done, run.photos, similar) else "right"


def run_once(binary, client, work, number, pair, photos):
    """facematch on a copy of PAIR's photos of its own (its side files are
    written beside them)."""
    copies = live.own_copies(work, number, photos[pair])
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
           "FACEMATCH_AK": client[0], "FACEMATCH_SK": client[1]}
    started = time.monotonic()
    done = subprocess.run([binary, *copies], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return Run(number, pair, copies, started, time.monotonic(), done)


def refused_early(work, host, port, count, size, target="/rest/2.0/face/v3/match?access_token=x"):
    """COUNT POSTs of SIZE bytes to TARGET through nginx, one after another,
    that the service refuses before it reads their bodies (a bad token):
    their statuses."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    body = b"[" + b" " * size + b"]"
    statuses = []
    for _ in range(count):
        connection = http.client.HTTPSConnection(host.split(":")[0], port, context=context, timeout=60)
        connection.request("POST", target, body=body, headers={"Content-Type": "application/json"})
        statuses.append(connection.getresponse().status)
        connection.close()
    return statuses


def refused_at_headers(work, host, port, head):
    """A POST through nginx whose headers (HEAD: the request line's target
    and extra header lines) declare a 19 MiB body of which nothing is sent:
    nginx's reply (status, headers, body) read before any body byte, or
    None when it waits for the body (10 s)."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    name = host.split(":")[0]
    with socket.create_connection((name, port), 30) as raw, \
            context.wrap_socket(raw, server_hostname=name) as tls:
        target, extra = head
        tls.sendall(f"POST {target} HTTP/1.1\r\nHost: {name}\r\nContent-Type: application/json\r\n{extra}"
                    f"Content-Length: {19 << 20}\r\n\r\n".encode())
        tls.settimeout(10)
        reply = b""
        try:
            while b"\r\n\r\n" not in reply or len(reply.split(b"\r\n\r\n", 1)[1]) < 10:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            return None
    head_text, _, body = reply.decode("utf-8", "replace").partition("\r\n\r\n")
    lines = head_text.split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return int(lines[0].split()[1]), headers, body


def nginx_refusals_of_strangers(work, host, port, nginx):
    """Comparisons with no token at all are refused by nginx from their
    headers, before any body byte, in the service's form; those with a
    token in the query or an Authorization header are not (they wait for
    their body); no instance sees the refused ones."""
    problems = []
    cases = [  # (what, (target, header lines), refused by nginx at the headers)
        ("no token", ("/rest/2.0/face/v3/match", ""), True),
        ("an empty access_token", ("/rest/2.0/face/v3/match?access_token=", ""), True),
        ("another parameter only", ("/rest/2.0/face/v3/match?token=x", ""), True),
        ("an access_token", ("/rest/2.0/face/v3/match?access_token=x", ""), False),
        ("an Authorization header", ("/rest/2.0/face/v3/match", "Authorization: Bearer x\r\n"), False),
    ]
    at_nginx = 0
    for what, head, refused in cases:
        before = len(nginx.lines())
        got = refused_at_headers(work, host, port, head)
        # nginx logs a request once it is done: its reply, or the body's wait cut.
        deadline = time.monotonic() + 15
        while len(nginx.lines()) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        logged = nginx.lines()[before:]
        answered_here = bool(logged) and logged[0][4] in ([], ["-"])
        at_nginx += answered_here
        if refused and (got is None or got[0] != 401 or json.loads(got[2]).get("error_code") != 1 or
                        not got[1].get("WWW-Authenticate", "").startswith("Bearer ") or not answered_here):
            problems.append(f"a comparison with {what}, its body not sent: {got}, logged {logged}; "
                            "not nginx's own 401 code 1")
        if not refused and answered_here:
            problems.append(f"a comparison with {what} was answered by nginx, not passed on: {got}, logged {logged}")
    print(f"balancer: comparisons declaring 19 MiB, no body sent: "
          + ", ".join(f"{what} {'refused by nginx' if refused else 'passed on'}" for what, _, refused in cases)
          + f"; answered by nginx without an instance: {at_nginx}")
    return problems


def slow_headers_cut(work, host, port, limit=20):
    """A caller that sends its request's headers a byte a second and never
    ends them is cut by nginx within the page's header timeout (10 s), not
    held for nginx's default minute, while its connection and its worker's
    place pile up with the others'; the problems (none, or one)."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    name = host.split(":")[0]
    started = time.monotonic()
    cut = None
    with socket.create_connection((name, port), 30) as raw, \
            context.wrap_socket(raw, server_hostname=name) as tls:
        tls.sendall(f"GET /oauth/2.0/token HTTP/1.1\r\nHost: {name}\r\nX-Trickle: ".encode())
        tls.settimeout(1)
        # Bounded: past LIMIT + 10 s it is held, whatever comes.
        while cut is None and time.monotonic() - started < limit + 10:
            try:
                tls.sendall(b"x")
                if tls.recv(4096) == b"":
                    cut = time.monotonic() - started
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                cut = time.monotonic() - started
    print(f"balancer: headers trickled a byte a second: "
          + (f"cut by nginx after {cut:.1f} s" if cut is not None else f"still held after {limit + 10} s"))
    if cut is None or cut > limit:
        return [f"headers trickled a byte a second were held {'past ' if cut is None else ''}"
                f"{cut or limit + 10:.0f} s, not cut within {limit} s"]
    return []


def token_answers(work, host, port, client, count):
    """COUNT token requests through nginx, one after another: their
    statuses."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    statuses = []
    for _ in range(count):
        connection = http.client.HTTPSConnection(host.split(":")[0], port, context=context, timeout=60)
        connection.request("GET", f"/oauth/2.0/token?grant_type=client_credentials&client_id={client[0]}"
                           f"&client_secret={client[1]}")
        statuses.append(connection.getresponse().status)
        connection.close()
    return statuses


def by_connection(lines):
    """Each client connection's token and match lines, in order of first
    appearance."""
    connections = collections.OrderedDict()
    for line in lines:
        connections.setdefault(line[0], []).append(line)
    return connections


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    binary = os.path.abspath(args.binary)
    photos = live.sample_photos(args.service, args.work)
    similar = {"same": True, "different": False}
    # Secrets of the length the service demands (at least 16 characters).
    client = ("balanced-" + secrets.token_hex(8), secrets.token_urlsafe(24))
    ports = [8441 + i for i in range(INSTANCES)]
    instances = start_instances(args.service, args.work, ports, client, write_key(args.work), "balancer",
                                {"FACE_SERVICE_ADMIN_PORT": "0"})
    addresses = {f"127.0.0.1:{p}": i for i, p in enumerate(ports)}
    nginx = None
    problems = []
    try:
        nginx = Nginx(args.work, f"127.0.0.1:{port}", ports, args.host)
        print(f"balancer: nginx on https://{args.host}/ before {INSTANCES} instances ({', '.join(addresses)})")

        # One at a time: the log's connections are the runs, in order.
        sequential = args.runs // 3
        runs = [run_once(binary, client, args.work, n, ("same", "different")[n % 2], photos)
                for n in range(sequential)]
        connections = list(by_connection(nginx.lines()).values())
        if len(connections) != len(runs):
            problems.append(f"nginx logged {len(connections)} client connections for {len(runs)} runs")
        cross = 0
        for run, lines in zip(runs, connections):
            requests = {(method, path): (status, tried) for _, method, path, status, tried, _ in lines}
            token = requests.get(("GET", "/oauth/2.0/token"))
            compare = requests.get(("POST", "/rest/2.0/face/v3/match"))
            got = outcome(run, similar[run.pair])
            if not token or not compare or token[0] != 200 or compare[0] != 200 or got != "right":
                problems.append(f"run {run.number} ({run.pair}): {got}, nginx log {lines}")
                continue
            cross += token[1][-1] != compare[1][-1]
        print(f"balancer: {len(runs)} runs one at a time, all right: "
              f"{len(runs) - len(problems)}; token from one instance and comparison on another: {cross}")
        if cross == 0:
            problems.append("no run had its token from one instance and its comparison on another")

        problems += nginx_refusals_of_strangers(args.work, args.host, port, nginx)
        problems += slow_headers_cut(args.work, args.host, port)

        # POSTs refused before their bodies are read (a bad token), 8 MB each,
        # two an instance: nginx speaks HTTP/1.0 to the instances and counts
        # an instance whose connection breaks while it sends as failed
        # (max_fails=1). Each must be answered 401, and every instance must
        # still take its turn afterwards.
        before = len(nginx.lines())
        refused = refused_early(args.work, args.host, port, 2 * INSTANCES, 8 << 20)
        tokens = token_answers(args.work, args.host, port, client, 3 * INSTANCES)
        lines = nginx.lines()[before:]
        served_by = collections.Counter(line[4][-1] for line in lines if line[2] == "/oauth/2.0/token" and line[4])
        print(f"balancer: {len(refused)} POSTs of 8 MB with a bad token: {dict(collections.Counter(refused))}; "
              f"then {len(tokens)} token requests: {dict(collections.Counter(tokens))}, by instance {dict(served_by)}")
        if refused != [401] * len(refused):
            problems.append(f"POSTs with a bad token answered {refused}, not all 401")
        if tokens != [200] * len(tokens) or sorted(served_by) != sorted(addresses) or \
                any(len(line[4]) != 1 for line in lines):
            problems.append(f"after the refused POSTs, not every instance took its turn: {lines}")
        for failed in ("Broken pipe", "upstream server temporarily disabled", "Connection reset"):
            if failed in nginx.error_log():
                problems.append(f"nginx logged \"{failed}\" after the refused POSTs")

        # Side by side, one instance killed once a third of them are done.
        before = len(nginx.lines())
        wide = INSTANCES * 3
        total = args.runs - sequential
        victim = 1
        done = threading.Semaphore(0)
        killed_at = []

        def kill_when_busy():
            # A third of the runs done, then the moment nginx has a request
            # open on the victim (nginx keeps no idle connections to the
            # instances: one open is one request in flight).
            for _ in range(total // 3):
                if not done.acquire(timeout=600):
                    return
            # One connection open for 80 ms: a token is answered in a few
            # ms, a comparison takes hundreds, so a comparison is cut off.
            deadline = time.monotonic() + 30
            first_seen = {}
            while time.monotonic() < deadline:
                now = time.monotonic()
                first_seen = {c: first_seen.get(c, now) for c in open_connections(ports[victim])}
                if any(now - since >= 0.08 for since in first_seen.values()):
                    break
                time.sleep(0.005)
            instances[victim].process.kill()
            killed_at.append(time.monotonic())

        def one(n):
            run = run_once(binary, client, args.work, sequential + n, ("same", "different")[n % 2], photos)
            done.release()
            return run

        killer = threading.Thread(target=kill_when_busy, daemon=True)
        killer.start()
        with concurrent.futures.ThreadPoolExecutor(wide) as pool:
            side_by_side = list(pool.map(one, range(total)))
        killer.join(60)
        if not killed_at:
            sys.exit("balancer: the runs ended before an instance could be killed")
        outcomes = collections.Counter()
        after_kill = collections.Counter()
        for run in side_by_side:
            got = outcome(run, similar[run.pair])
            outcomes[got] += 1
            if run.started > killed_at[0]:
                after_kill[got] += 1
            if got == "WRONG":
                problems.append(f"run {run.number} ({run.pair}): a WRONG verdict: {run.done.stdout!r}")
        lines = nginx.lines()[before:]
        victim_address = f"127.0.0.1:{ports[victim]}"
        cut_off = [line for line in lines if line[2].endswith("/match") and line[3] != 200]
        on_victim = [line for line in cut_off if line[4] and line[4][-1] == victim_address]
        cross = sum(1 for group in by_connection(lines).values()
                    if len({line[4][-1] for line in group if line[4]}) > 1)
        print(f"balancer: {total} runs, {wide} at a time, instance {victim + 1} killed after {total // 3} "
              f"while it compared: "
              f"right {outcomes['right']}, error {outcomes['error']}, wrong {outcomes['WRONG']}; "
              f"started after the kill: {sum(after_kill.values())}, right {after_kill['right']}; "
              f"comparisons answered with an error by nginx: {len(cut_off)} (on the killed instance: {len(on_victim)}), "
              f"asked again: {sum(waits(run) for run in side_by_side)}; "
              f"token from one instance and comparison on another: {cross}")
        if after_kill["right"] != sum(after_kill.values()) or not after_kill:
            problems.append("runs started after the kill did not all get the right verdict")
        if not on_victim:
            problems.append("no comparison was in flight on the killed instance (nothing was tested)")
        if outcomes["other error"]:
            problems.append(f"{outcomes['other error']} runs got an error other than the balancer's refusal")
        # Each comparison cut off was asked again by its run (or, past the
        # program's patience, shown as the refusal).
        asked_again = sum(waits(run) for run in side_by_side)
        if len(cut_off) != len(on_victim) or outcomes["error"] + asked_again != len(cut_off):
            problems.append(f"errors other than the killed instance's comparisons: {cut_off}; "
                            f"asked again {asked_again}, shown {outcomes['error']}")
        for run in side_by_side:
            if outcome(run, similar[run.pair]) == "error":
                print(f"balancer: run {run.number} ({run.pair}) answered with an error, exit status "
                      f"{run.done.returncode}; standard output {run.done.stdout.decode('utf-8', 'replace')!r}, "
                      f"standard error {run.done.stderr.decode('utf-8', 'replace')!r}")
                break
        problems += counted_by_instances(instances, victim, nginx.lines(), addresses)
        problems += refusals_at_nginx(args.work, port, args.host, client)
    finally:
        if nginx:
            nginx.stop()
        for service in instances:
            service.stop()
    if nginx:
        logs = nginx.logs()
        problems += secrets_in_logs(logs, client[1])
        access = logs.get("nginx-faces-access.log", "").splitlines()
        cut = [line for line in access if "/match 503 " in line]
        print("balancer: nginx's access log, the first run and a comparison cut off:\n  " + "\n  ".join(access[:2] + cut[:1]))
        problems += forwarded_for(args.work, port, args.host)
    if problems:
        print("balancer: FAILED:\n  " + "\n  ".join(problems))
        if nginx:
            print("nginx error log:\n" + nginx.error_log())
        for i, service in enumerate(instances):
            print(f"instance {i + 1} log:\n" + "\n".join(service.log[-20:]))
        return 1
    print("balancer: passed")
    return 0


class HeaderEcho:
    """A TLS server in nginx's upstream's place that answers every request
    with the X-Forwarded-For lines it got, as JSON."""

    def __init__(self, work):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certs.server_keys(work)["trusted"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = context
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(raw,), daemon=True).start()

    def answer(self, raw):
        try:
            with self.context.wrap_socket(raw, server_side=True) as tls:
                tls.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")[1:]
                fields = [l.split(":", 1) for l in lines if ":" in l]
                length = next((int(v) for k, v in fields if k.lower() == "content-length"), 0)
                while len(rest) < length:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                body = json.dumps([v.strip() for k, v in fields if k.lower() == "x-forwarded-for"]).encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.listener.close()


def forwarded_for(work, port, host):
    """The block's nginx before an upstream that echoes X-Forwarded-For:
    the instance is told the address the client connected from, once,
    whatever X-Forwarded-For the client sent itself (a forged one is
    replaced, never passed on or added to)."""
    echo = HeaderEcho(work)
    nginx = Nginx(work, f"127.0.0.1:{port}", [echo.port], host)
    problems = []
    name = host.split(":")[0]
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    cases = [  # (client address, target, what the client sends as X-Forwarded-For)
        ("127.0.0.5", "/oauth/2.0/token?grant_type=client_credentials", None),
        ("127.0.0.6", "/oauth/2.0/token?grant_type=client_credentials", "10.1.2.3"),
        ("127.0.0.7", "/rest/2.0/face/v3/match?access_token=x", "127.0.0.1, 10.1.2.3"),
    ]
    try:
        for source, target, forged in cases:
            connection = http.client.HTTPSConnection(name, port, context=context, timeout=30,
                                                     source_address=(source, 0))
            headers = {"Content-Type": "application/json"}
            if forged:
                headers["X-Forwarded-For"] = forged
            connection.request("POST" if "match" in target else "GET", target,
                               body=b"[]" if "match" in target else None, headers=headers)
            reply = connection.getresponse()
            got = reply.read().decode("utf-8", "replace")
            connection.close()
            if reply.status != 200 or json.loads(got) != [source]:
                problems.append(f"from {source}, sending X-Forwarded-For {forged!r}: the instance was told {got}")
        print(f"balancer: X-Forwarded-For as the instances get it, from {len(cases)} client addresses, "
              f"two of them sending their own: {'the client address, once' if not problems else 'NOT the client address'}")
    finally:
        nginx.stop()
        echo.close()
    return problems


def refusals_at_nginx(work, port, host, client):
    """nginx's own refusal of a body past the limit, in the service's form
    (code 3), and token requests past limit_req's burst queued, not
    refused. Last, as they empty the token bucket of 127.0.0.1."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    name = host.split(":")[0]  # resolves to nginx here

    def ask(method, target, body=None):
        connection = http.client.HTTPSConnection(name, port, context=context, timeout=60)
        try:
            connection.request(method, target, body=body, headers={"Content-Type": "application/json"})
            reply = connection.getresponse()
            return reply.status, reply.getheader("Retry-After"), reply.read().decode("utf-8", "replace")
        finally:
            connection.close()

    problems = []
    status, _, text = ask("POST", "/rest/2.0/face/v3/match?access_token=x", b"[" * (22 << 20))
    if status != 413 or json.loads(text).get("error_code") != 3:
        problems.append(f"a body past nginx's limit: {status} {text[:200]}")
    # Three times limit_req's burst at once from one address: those past
    # it wait their turn, none is refused (the old block's nodelay refused
    # all past its burst).
    target = f"/oauth/2.0/token?grant_type=client_credentials&client_id={client[0]}&client_secret={client[1]}"
    with concurrent.futures.ThreadPoolExecutor(60) as pool:
        replies = list(pool.map(lambda _: ask("GET", target), range(60)))
    if any(r[0] != 200 for r in replies):
        problems.append(f"token requests past limit_req's burst: {collections.Counter(r[0] for r in replies)}, "
                        f"{[r for r in replies if r[0] != 200][:1]}")
    print(f"balancer: at nginx, a 22 MiB body: {status}; 60 token requests at once: "
          f"{dict(collections.Counter(r[0] for r in replies))}")
    return problems


TOKEN = re.compile(r"\b\d{13}\.[A-Za-z0-9_-]{43}\b")


def secrets_in_logs(logs, secret):
    """What of the client secret and of tokens the logs LOGS hold."""
    found = []
    for name, text in logs.items():
        for line in text.splitlines():
            if secret in line or TOKEN.search(line) or "client_secret=" in line or "access_token=" in line:
                found.append(f"{name}: {line}")
    print(f"balancer: nginx's logs ({', '.join(f'{n} {len(t.splitlines())} lines' for n, t in logs.items())}): "
          f"{len(found)} lines with the client secret or a token")
    return [f"a secret in nginx's logs: {line}" for line in found[:5]]


def scrape(service):
    """The /metrics of SERVICE's admin listener."""
    port = re.search(r"admin on http://127\.0\.0\.1:(\d+) ", "\n".join(service.log))
    if not port:
        return None
    with socket.create_connection(("127.0.0.1", int(port[1])), 10) as connection:
        connection.sendall(b"GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n")
        reply = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.decode("utf-8").split("\r\n\r\n", 1)[1]


def series(text, name):
    line = next((l for l in text.splitlines() if l.startswith(name + " ")), None)
    return None if line is None else float(line.split()[-1])


def counted_by_instances(instances, victim, lines, addresses):
    """Each instance still running counts, in its metrics, the tokens it
    issued and the comparisons it answered with a score that nginx logged
    as answered by it."""
    problems = []
    for address, i in addresses.items():
        if i == victim:
            continue
        text = scrape(instances[i])
        if text is None:
            problems.append(f"instance {i + 1}: no admin listener in its log")
            continue
        logged = {
            'face_service_comparisons_total{code="0"}':
                sum(1 for l in lines if l[2].endswith("/match") and l[3] == 200 and l[4][-1:] == [address]),
            "face_service_tokens_issued_total":
                sum(1 for l in lines if l[2].endswith("/token") and l[3] == 200 and l[4][-1:] == [address]),
        }
        for name, count in logged.items():
            if series(text, name) != count:
                problems.append(f"instance {i + 1}: {name} is {series(text, name)}; nginx logged {count}")
        shown = [l for l in text.splitlines() if l.startswith(("face_service_requests_total", "face_service_comparisons_total",
                 "face_service_comparison_seconds_count", "face_service_tokens_issued_total",
                 "face_service_workers{", "face_service_resident_bytes"))]
        print(f"balancer: instance {i + 1}'s metrics:\n  " + "\n  ".join(shown))
    return problems


def parse_args():
    parser = sandbox.arguments()
    parser.add_argument("--runs", type=int, default=48, help="runs in all (a third of them one at a time)")
    args = parser.parse_args()
    if args.runs < 12:
        parser.error("--runs: at least 12")
    return args


def main():
    args = parse_args()
    if not sandbox.inside():
        if not nginx_binary():
            print("balancer: SKIPPED: nginx is not installed (Debian: apt-get install nginx-light)")
            return SKIP
        live.before_sandbox(args, "balancer", "the services run")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
