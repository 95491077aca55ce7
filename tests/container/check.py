#!/usr/bin/env python3
"""The local face service's image (service/Containerfile, built by
scripts/container-image) run with podman, and its Kubernetes Deployment
(deploy/kubernetes) played by `podman kube play`, with the real facematch
through them, in a private mount and network namespace (as live.py's):
the compiled-in host resolves to 127.0.0.1, where the container's port is
published, and a throwaway CA vouches for it; the pods' addresses exist
only in that namespace.

Rows, each "ok NAME", "FAIL NAME: WHY" or "skip NAME (WHY)", then
"N passed, N failed, N skipped":
  the image built by scripts/container-image (its size and layers): its
    user, stop signal and labels, and no copy of the build's CA bundle in it;
  a container, read-only, as its user, every capability dropped, --memory
    2g: ready (the time it took); the program's two verdicts on the
    sample pairs through it; 16 comparisons of 2 MP photos at once, all
    answered, no OOM kill (the cgroup's peak);
  podman stop while comparisons run: they are answered, it exits 0;
  the Deployment played with 3 replicas: every pod ready (the time it
    took), a token from one pod accepted by the others;
  the program through the guide's nginx (doc/service.md) in front of the
    pods: both verdicts.

usage: check.py --binary FACEMATCH --host HOST --service DIR [--image IMAGE]

Without --image it builds the image first (scripts/container-image
--from-archive: no registry needed). Exit status 0 passed, 1 failed, 77
skipped (podman cannot run a container here, or no namespace).
"""

import argparse
import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import secrets
import shutil
import ssl
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import balancer  # noqa: E402
import certs  # noqa: E402
import live  # noqa: E402
import sandbox  # noqa: E402

SKIP = 77
IMAGE = "localhost/face-service:latest"
USER = 10001  # the image's user (service/Containerfile)
SECRETS = "/run/secrets/face-service"
ADMIN = 9464
REPLICAS = 3
TOKEN_PATH = "/oauth/2.0/token"


class Rows:
    """The rows' outcomes, printed as they come."""

    def __init__(self):
        self.counts = {"ok": 0, "FAIL": 0, "skip": 0}
        self.last = "the start"

    def ok(self, name, figures=""):
        self.counts["ok"] += 1
        self.last = name
        print(f"ok   {name}{': ' + figures if figures else ''}", flush=True)

    def fail(self, name, why):
        self.counts["FAIL"] += 1
        self.last = name
        print(f"FAIL {name}: {why}", flush=True)

    def skip(self, name, why):
        self.counts["skip"] += 1
        print(f"skip {name} ({why})", flush=True)

    def check(self, name, problems, figures=""):
        if problems:
            self.fail(name, "; ".join(problems))
        else:
            self.ok(name, figures)
        return not problems

    def summary(self):
        print(f"\ncontainer: {self.counts['ok']} passed, {self.counts['FAIL']} failed, {self.counts['skip']} skipped")
        return 1 if self.counts["FAIL"] else 0


def podman(*args, check=True, timeout=300):
    done = subprocess.run(["podman", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"podman {' '.join(args[:3])}: {done.stderr.strip() or done.stdout.strip()}")
    return done.stdout


def write_secrets(work, client_secret):
    """The four files the image reads, in WORK/secrets, only its user's to
    read: the test certificate and key for the compiled-in host, the
    client secret and a token key."""
    folder = os.path.join(work, "secrets")
    os.mkdir(folder, 0o755)
    cert, key = certs.server_keys(work)["trusted"]
    shutil.copyfile(cert, os.path.join(folder, "cert"))
    shutil.copyfile(key, os.path.join(folder, "key"))
    with open(os.path.join(folder, "client-secret"), "w") as f:
        f.write(client_secret + "\n")
    with open(os.path.join(folder, "token-key"), "wb") as f:
        f.write(secrets.token_bytes(32))
    for name in os.listdir(folder):
        os.chown(os.path.join(folder, name), USER, USER)
        os.chmod(os.path.join(folder, name), 0o400)
    return folder


def admin_get(address, path, timeout=2):
    """GET PATH of the admin listener at ADDRESS: (status, text), or
    (None, why) when it does not answer."""
    try:
        connection = http.client.HTTPConnection(address, ADMIN, timeout=timeout)
        connection.request("GET", path)
        reply = connection.getresponse()
        return reply.status, reply.read().decode("utf-8", "replace")
    except OSError as error:
        return None, str(error)


def wait_ready(address, started, seconds=120, alive=lambda: True):
    """Seconds from STARTED until /readyz at ADDRESS answers 200, or None."""
    while time.monotonic() - started < seconds and alive():
        if admin_get(address, "/readyz", 1)[0] == 200:
            return time.monotonic() - started
        time.sleep(0.05)
    return None


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


class Container:
    """The image run with podman, locked down, its memory limited to
    MEMORY, its TLS port published on 127.0.0.1:PORT and its admin port on
    127.0.0.1:9464, ENV ("NAME=VALUE") added."""

    def __init__(self, image, name, port, folder, client_id, memory="2g", env=()):
        self.name = name
        podman("rm", "--force", "--ignore", name, check=False)
        self.started = time.monotonic()
        podman("run", "--detach", "--name", name, "--read-only", "--cap-drop", "all",
               "--security-opt", "no-new-privileges", "--memory", memory, "--memory-swap", memory,
               "--stop-timeout", "60", "--publish", f"127.0.0.1:{port}:8443",
               "--publish", f"127.0.0.1:{ADMIN}:{ADMIN}", "--env", f"FACE_SERVICE_CLIENT_ID={client_id}",
               *[f"--env={e}" for e in env], "--volume", f"{folder}:{SECRETS}:ro", image)

    def state(self):
        return json.loads(podman("inspect", "--format", "{{json .State}}", self.name))

    def running(self):
        return self.state().get("Running", False)

    def log(self):
        done = subprocess.run(["podman", "logs", self.name], capture_output=True, text=True)
        return done.stdout + done.stderr

    def read(self, *files):
        """The first of FILES (inside the container) that can be read."""
        for file in files:
            done = subprocess.run(["podman", "exec", self.name, "/usr/bin/cat", file], capture_output=True, text=True)
            if done.returncode == 0:
                return done.stdout
        return None

    def remove(self):
        podman("rm", "--force", "--ignore", "--time", "0", self.name, check=False)


class Client:
    """What live.compare needs of a service: the client id and secret."""

    def __init__(self, client_id, client_secret):
        self.client_id, self.client_secret = client_id, client_secret


def verdicts(binary, client, photos, name):
    """The program's verdict on both sample pairs: the problems found."""
    problems = []
    for pair, similar in (("same", True), ("different", False)):
        done, _ = live.compare(binary, client, *photos[pair])
        problems += [f"{name}, {pair}: {p}" for p in live.problems_of(done, photos[pair], similar)]
    return problems


def answered(done):
    """Whether a run of the program got a score (either verdict), with
    nothing on standard error but its waits when told to come back (a
    comparison that waited in the queue past FACE_SERVICE_QUEUE_SECONDS,
    on a busy machine, is told so and asked again)."""
    return done.returncode in (0, 1) and '"SUCCESS"' in done.stdout.decode("utf-8", "replace") and \
        not balancer.BUSY_WAIT.sub("", done.stderr.decode("utf-8", "replace"))


def runs_at_once(binary, client, work, first, count, photos):
    """COUNT runs of the program on PHOTOS side by side, each on copies of
    its own: their CompletedProcess."""
    def one(n):
        copies = live.own_copies(work, first + n, photos)
        return live.compare(binary, client, *copies)[0]
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


def two_megapixels(service, work):
    """The face library's two sample photos of 1920 × 1280 (2.5 MP), as
    bench/load.js's 2 MP pair."""
    script = ("const s = require(process.argv[1]); "
              "console.log(['sample1.jpg', 'sample3.jpg'].map((n) => s.photo_path(n)).join('\\n'))")
    found = subprocess.run(["node", "-e", script, os.path.abspath(os.path.join(service, "src", "model", "samples.js"))],
                           capture_output=True, text=True, check=True).stdout.split()
    copies = []
    for i, photo in enumerate(found):
        copies.append(os.path.join(work, f"2mp-{i + 1}.jpg"))
        shutil.copyfile(photo, copies[-1])
    return copies


def cgroup_figures(container):
    """The container's memory peak and OOM kills, read from its cgroup
    (v1 or v2) inside it: (peak bytes or None, OOM kills or None)."""
    peak = container.read("/sys/fs/cgroup/memory/memory.max_usage_in_bytes", "/sys/fs/cgroup/memory.peak")
    events = container.read("/sys/fs/cgroup/memory/memory.oom_control", "/sys/fs/cgroup/memory.events") or ""
    kills = re.search(r"^oom_kill (\d+)$", events, re.M)
    return (int(peak) if peak and peak.strip().isdigit() else None), (int(kills[1]) if kills else None)


def single_container(rows, args, client, photos, port):
    image = args.image
    name = f"facematch-check-{os.getpid()}"
    folder = write_secrets(args.work, client.client_secret)
    container = Container(image, name, port, folder, client.client_id)
    try:
        ready = wait_ready("127.0.0.1", container.started, alive=container.running)
        log = container.log()
        state = container.state()
        user = container.read("/proc/1/status") or ""
        uid = re.search(r"^Uid:\s+(\d+)", user, re.M)
        caps = re.search(r"^CapEff:\s+(\S+)", user, re.M)
        problems = []
        if ready is None:
            problems.append(f"not ready within 120 s (state {state.get('Status')}); its log:\n{log}")
        if not uid or int(uid[1]) != USER:
            problems.append(f"runs as {uid[1] if uid else '?'}, not {USER}")
        if not caps or int(caps[1], 16) != 0:
            problems.append(f"effective capabilities {caps[1] if caps else '?'}")
        plan = re.search(r"listening on .*", log)
        rows.check("a container, read-only, as its user, every capability dropped, --memory 2g: ready", problems,
                   f"ready {ready:.1f} s after podman run; {plan[0] if plan else log.strip()}" if ready else "")
        if ready is None:
            return

        rows.check("the program's two verdicts on the sample pairs through the container",
                   verdicts(args.binary, client, photos, "container"))

        pair = two_megapixels(args.service, args.work)
        started = time.monotonic()
        done = runs_at_once(args.binary, client, args.work, 0, 16, pair)
        seconds = time.monotonic() - started
        peak, kills = cgroup_figures(container)
        state = container.state()
        problems = [f"run {i}: exit {d.returncode}, {d.stdout[:200]!r} {d.stderr[:200]!r}"
                    for i, d in enumerate(done) if not answered(d)][:3]
        if state.get("OOMKilled") or not state.get("Running"):
            problems.append(f"the container: {state.get('Status')}, OOM killed {state.get('OOMKilled')}")
        if kills:
            problems.append(f"the cgroup counts {kills} OOM kills")
        waits = sum(len(balancer.BUSY_WAIT.findall(d.stderr.decode("utf-8", "replace"))) for d in done)
        rows.check("16 comparisons of 2 MP photos at once, all answered, no OOM kill", problems,
                   f"{sum(answered(d) for d in done)} of 16 answered in {seconds:.1f} s ({waits} told to come back "
                   f"first); the cgroup's peak " + (f"{peak / 2**30:.2f} GiB of 2 GiB" if peak else "unknown"))

        # Two comparisons under way, then podman stop: both answered (the
        # drain), and the container ends with status 0 by itself.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = [pool.submit(lambda n: live.compare(args.binary, client, *live.own_copies(args.work, n, pair))[0],
                                   100 + n) for n in range(2)]
            busy = None
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not busy:
                status, text = admin_get("127.0.0.1", "/metrics")
                busy = metric(text, 'face_service_workers{state="busy"}') if status == 200 else None
                time.sleep(0.02)
            stopped = time.monotonic()
            stop = subprocess.run(["podman", "stop", "--time", "60", name], capture_output=True, text=True)
            stop_seconds = time.monotonic() - stopped
            runs = [f.result() for f in futures]
        state = container.state()
        log = container.log()
        problems = []
        if not busy:
            problems.append("no comparison was under way when it was stopped (nothing was tested)")
        problems += [f"a comparison under way when stopped: exit {d.returncode}, {d.stdout[:200]!r}"
                     for d in runs if not answered(d)]
        if stop.returncode != 0 or state.get("ExitCode") != 0 or state.get("OOMKilled"):
            problems.append(f"podman stop {stop.returncode}, exit code {state.get('ExitCode')}, "
                            f"OOM killed {state.get('OOMKilled')}")
        if "stopping: no new comparisons" not in log or not log.rstrip().endswith("stopped"):
            problems.append(f"its log does not say it drained and stopped:\n{log[-600:]}")
        rows.check("podman stop while comparisons run: they are answered, the container exits 0", problems,
                   f"{int(busy or 0)} busy when stopped, stopped in {stop_seconds:.1f} s")
    finally:
        container.remove()


def play_yaml(work, folder, image, name):
    """The Deployment as kubectl kustomize renders it, for podman 4.3's
    kube play: its Secret volume swapped for a hostPath of the same files
    (kube play panics on a Secret volume), its ports list dropped (kube
    play would publish each on the host, and the replicas collide), the
    image the one built, a name of this run's own. The rest, probes,
    limits and security settings included, as it stands."""
    import yaml  # Debian's python3-yaml
    rendered = subprocess.run(["kubectl", "kustomize", os.path.join(ROOT, "deploy", "kubernetes")],
                              capture_output=True, text=True, check=True).stdout
    deployment = next(d for d in yaml.safe_load_all(rendered) if d and d["kind"] == "Deployment")
    deployment["metadata"]["name"] = name
    deployment["metadata"].pop("namespace", None)
    pod = deployment["spec"]["template"]["spec"]
    container = pod["containers"][0]
    container.pop("ports")
    container["image"] = image
    swapped = [v for v in pod["volumes"] if "secret" in v]
    for volume in swapped:
        del volume["secret"]
        volume["hostPath"] = {"path": folder, "type": "Directory"}
    path = os.path.join(work, "play.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(deployment, f)
    return path, deployment, container["resources"]["limits"]["memory"]


def quantity(text):
    """Bytes of a Kubernetes memory quantity in Mi or Gi."""
    number, unit = re.fullmatch(r"(\d+)(Mi|Gi)", text).groups()
    return int(number) << (30 if unit == "Gi" else 20)


def token_from(address, port, client, context, host):
    connection = http.client.HTTPSConnection(address, port, context=context, timeout=30)
    query = urllib.parse.urlencode({"grant_type": "client_credentials", "client_id": client.client_id,
                                    "client_secret": client.client_secret})
    connection.request("GET", f"{TOKEN_PATH}?{query}", headers={"Host": host})
    reply = connection.getresponse()
    body = reply.read()
    return reply.status, json.loads(body) if body.startswith(b"{") else body


def match_status(address, port, token, context, host):
    """A comparison with an empty body and TOKEN: 400 (code 10, the body
    is not JSON) once the token is accepted, 401 when it is not."""
    connection = http.client.HTTPSConnection(address, port, context=context, timeout=30)
    connection.request("POST", f"/rest/2.0/face/v3/match?access_token={token}", body=b"",
                       headers={"Host": host, "Content-Type": "application/json"})
    reply = connection.getresponse()
    return reply.status, json.loads(reply.read())


def pods(rows, args, client, photos, port):
    if not shutil.which("kubectl"):
        rows.skip("the Deployment played by podman kube play", "kubectl is not installed (it renders deploy/kubernetes)")
        return
    try:
        import yaml  # noqa: F401
    except ImportError:
        rows.skip("the Deployment played by podman kube play", "python3-yaml is not installed")
        return
    name = f"facematch-check-{os.getpid()}"
    folder = os.path.join(args.work, "secrets")
    play, deployment, limit = play_yaml(args.work, folder, args.image, name)
    # The client id the Deployment sets; the secret is the same file's.
    env = {e["name"]: e.get("value") for e in deployment["spec"]["template"]["spec"]["containers"][0]["env"]}
    client = Client(env["FACE_SERVICE_CLIENT_ID"], client.client_secret)
    nginx = None
    started = time.monotonic()
    done = subprocess.run(["podman", "kube", "play", play], capture_output=True, text=True, timeout=300)
    try:
        if done.returncode != 0:
            rows.fail("the Deployment played by podman kube play with 3 replicas", done.stderr.strip())
            return
        containers = [c for c in podman("ps", "--all", "--format", "{{.Names}}").split()
                      if c.startswith(f"{name}-pod-") and not c.endswith("-infra")]
        addresses = {}
        for c in containers:
            networks = json.loads(podman("inspect", "--format", "{{json .NetworkSettings.Networks}}", c))
            addresses[c] = next(n["IPAddress"] for n in networks.values() if n.get("IPAddress"))
        times = {c: wait_ready(a, started) for c, a in addresses.items()}
        problems = []
        if len(containers) != deployment["spec"]["replicas"] or len(containers) != REPLICAS:
            problems.append(f"{len(containers)} pods, not {REPLICAS}: {containers}")
        problems += [f"{c} not ready within 120 s: {podman('logs', c, check=False)[-400:]}"
                     for c, t in times.items() if t is None]
        # The Deployment's security context and limit, as podman applied them.
        for c in containers:
            status = subprocess.run(["podman", "exec", c, "/usr/bin/cat", "/proc/1/status"],
                                    capture_output=True, text=True).stdout
            uid = re.search(r"^Uid:\s+(\d+)", status, re.M)
            caps = re.search(r"^CapEff:\s+(\S+)", status, re.M)
            readonly = podman("inspect", "--format", "{{.HostConfig.ReadonlyRootfs}}", c).strip()
            memory = int(podman("inspect", "--format", "{{.HostConfig.Memory}}", c).strip() or 0)
            if not uid or int(uid[1]) != USER or not caps or int(caps[1], 16) != 0 or readonly != "true" \
                    or memory != quantity(limit):
                problems.append(f"{c}: uid {uid[1] if uid else '?'}, capabilities {caps[1] if caps else '?'}, "
                                f"read-only root {readonly}, memory limit {memory}")
        rows.check(f"the Deployment played by podman kube play with {REPLICAS} replicas (its Secret volume a hostPath "
                   "of the same files, which podman 4.3 cannot play): every pod ready, as its user, read-only, "
                   "every capability dropped, its memory limit applied", problems,
                   "ready after " + ", ".join(f"{t:.1f} s" for t in sorted(times.values()) if t) +
                   f" (each with a memory limit of {limit})")
        if problems:
            return

        # A token from each pod, used at every other.
        context = ssl.create_default_context(cafile=os.path.join(args.work, "ca.pem"))
        context.check_hostname = False  # by address: the certificate names the compiled-in host
        problems = []
        uses = 0
        for source, address in addresses.items():
            status, issued = token_from(address, 8443, client, context, args.host)
            if status != 200:
                problems.append(f"{source}: token request {status} {issued}")
                continue
            for target, other in addresses.items():
                if target == source:
                    continue
                uses += 1
                status, reply = match_status(other, 8443, issued["access_token"], context, args.host)
                if status != 400 or reply.get("error_code") != 10:
                    problems.append(f"a token of {source} at {target}: {status} {reply}")
            status, reply = match_status(address, 8443, issued["access_token"][:-2] + "xx", context, args.host)
            if status != 401:
                problems.append(f"an altered token at {source}: {status} {reply}")
        rows.check("a token from one pod accepted by the others", problems,
                   f"{uses} uses of {len(addresses)} tokens at the other pods")

        # The guide's nginx block in front of the pods, the program through it.
        nginx = balancer.Nginx(args.work, f"127.0.0.1:{port}", [f"{a}:8443" for a in addresses.values()], args.host)
        problems = verdicts(args.binary, client, photos, "through nginx")
        went = sorted({line[4][-1] for line in nginx.lines() if line[4]})
        if not set(went) <= {f"{a}:8443" for a in addresses.values()} or len(went) < 2:
            problems.append(f"nginx sent the requests to {went}")
        rows.check("the program through the guide's nginx in front of the pods: both verdicts", problems,
                   f"requests answered by {len(went)} pods")
    finally:
        if nginx:
            nginx.stop()
        subprocess.run(["podman", "kube", "down", play], capture_output=True, timeout=120)


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    args.binary = os.path.abspath(args.binary)
    rows = Rows()
    print(args.image_row, flush=True)
    rows.counts["FAIL" if args.image_row.startswith("FAIL") else "ok"] += 1
    photos = live.sample_photos(args.service, args.work)
    client = Client("container-" + secrets.token_hex(4), secrets.token_urlsafe(24))
    for part in (single_container, pods):
        try:
            part(rows, args, client, photos, port)
        except (RuntimeError, subprocess.SubprocessError, OSError) as error:
            # The rows after the one under way are not run: say which.
            rows.fail(f"{part.__name__.replace('_', ' ')}, after {rows.last!r}", f"{type(error).__name__}: {error}")
    return rows.summary()


def skip(why):
    print(f"container: SKIPPED: {why}")
    print("container: 0 passed, 0 failed, 1 skipped")
    return SKIP


def build_image(args):
    """The image, built by scripts/container-image unless --image names
    one: the row that says so, or exits."""
    if not args.image:
        started = time.monotonic()
        done = subprocess.run([os.path.join(ROOT, "scripts", "container-image"), "--from-archive"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            print(f"FAIL the image built by scripts/container-image: {done.stdout}{done.stderr}")
            print("container: 0 passed, 1 failed, 0 skipped")
            sys.exit(1)
        args.image = IMAGE
        took = f", in {time.monotonic() - started:.0f} s"
    else:
        took = ""
    size = int(podman("image", "inspect", "--format", "{{.Size}}", args.image).strip())
    layers = podman("image", "inspect", "--format", "{{len .RootFS.Layers}}", args.image).strip()
    return f"the image built by scripts/container-image: {args.image}, {size / 1e6:.0f} MB in {layers} layers{took}"


def image_problems(image):
    """What is wrong with IMAGE as service/Containerfile promises it: its
    user, stop signal and labels, nothing of the build's secret (the CA
    bundle) or npm's cache in it or its history, and the module that gives
    memory back built, loading, with no compiler left beside it."""
    config = json.loads(podman("image", "inspect", "--format", "{{json .Config}}", image))
    with open(os.path.join(ROOT, "service", "package.json")) as f:
        version = json.load(f)["version"]
    labels = config.get("Labels") or {}
    problems = []
    if config.get("User") != f"{USER}:{USER}":
        problems.append(f"its user is {config.get('User')!r}")
    if config.get("StopSignal") != "SIGTERM":
        problems.append(f"its stop signal is {config.get('StopSignal')!r}")
    for label in ("title", "source", "version", "licenses"):
        if not labels.get(f"org.opencontainers.image.{label}"):
            problems.append(f"no label org.opencontainers.image.{label}")
    if labels.get("org.opencontainers.image.version") != version:
        problems.append(f"version label {labels.get('org.opencontainers.image.version')!r}, not {version}")
    history = podman("history", "--no-trunc", "--format", "{{.CreatedBy}}", image)
    if "BEGIN CERTIFICATE" in history or "npm_config_cafile=/" in history.replace("/run/secrets/npm-ca", ""):
        problems.append("the build's CA bundle is in its history")
    # The bundle scripts/container-image hands to the build: no file of
    # the image may be a copy of it.
    bundle = os.environ.get("NODE_EXTRA_CA_CERTS") or "/etc/ssl/certs/ca-certificates.crt"
    with open(bundle, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    left = subprocess.run(["podman", "run", "--rm", "--network", "none", "--entrypoint", "/bin/sh", image, "-c",
                           "ls -A /run/secrets /root/.npm /opt/face-service/.npmrc 2>/dev/null; "
                           f"find / -xdev -type f -size {os.path.getsize(bundle)}c -exec sha256sum {{}} + "
                           f"| grep {digest}"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    if left.stdout.strip():
        problems.append(f"left in the image: {left.stdout.split()}")
    # The module the build stage compiled loads where the service runs,
    # and the compiler stayed in that stage.
    trim = subprocess.run(["podman", "run", "--rm", "--network", "none", "--entrypoint", "/bin/sh", image, "-c",
                           "ls /usr/bin/cc /usr/bin/gcc 2>/dev/null; /usr/bin/node -e "
                           "\"process.stdout.write(typeof require('/opt/face-service/native/build/trim.node').trim())\""],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    if trim.stdout != "boolean":
        problems.append(f"the memory trim: {(trim.stdout + trim.stderr).strip()[-300:]!r}")
    return problems


def parse_args():
    parser = sandbox.arguments()
    parser.add_argument("--image", help="an image built already (default: build it)")
    parser.add_argument("--image-row", help=argparse.SUPPRESS)
    return parser.parse_args()


def main():
    args = parse_args()
    if sandbox.inside():
        return sandbox.main(args, __file__, inside)
    if not shutil.which("podman"):
        return skip("podman is not installed (Debian: apt-get install podman runc)")
    if os.geteuid() != 0:
        return skip("not root: the test runs podman as root, in a network namespace of its own")
    if not os.path.isdir(os.path.join(args.service, "node_modules")):
        sys.exit(f"container: {args.service}/node_modules is missing: run npm ci there first")
    problem = live.namespace_problem()
    if problem:
        return skip(f"cannot make the private network namespace the containers run in: {problem}")
    # scripts/container-image writes the containers.conf this machine
    # needs; the runs below use the same.
    row = build_image(args)
    conf = os.path.join(ROOT, "build", "container", "containers.conf")
    if not os.environ.get("CONTAINERS_CONF") and os.path.exists(conf):
        os.environ["CONTAINERS_CONF"] = conf
    trial = subprocess.run(["podman", "run", "--rm", "--network", "none", "--entrypoint", "/usr/bin/true", args.image],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if trial.returncode != 0:
        print(f"ok   {row}")
        return skip(f"podman cannot run a container here: {trial.stderr.strip()}")
    problems = image_problems(args.image)
    row = f"FAIL {row}: {'; '.join(problems)}" if problems else f"ok   {row}"
    sys.argv[1:1] = ["--image", args.image, "--image-row", row]
    sandbox.pass_ca_bundle(args, "container")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
