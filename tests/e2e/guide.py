#!/usr/bin/env python3
"""The operator's steps of doc/service.md run as written: the fenced shell
blocks of the sections named in SECTIONS, one after another, each with
bash -e, from the top of the source tree, in private mount, network and
PID namespaces. What the steps write lands in overlays the test makes
over /etc, /opt, /var, /run, /usr/local and the source tree itself, and
HOME is a fresh folder: nothing outside the test's own folder changes.

What the namespace cannot give is stood in for, and only that: the name
faces.home.arpa resolves to 127.0.0.1; npm installs from its cache (no
network); `sudo` runs its command (the test is root); `apt-get install`
checks that the packages are installed; systemd is not process 1, so
`systemctl` verifies the units installed (systemd-analyze verify, with
their drop-ins) and starts each instance by hand with the unit's
settings: its Environment= and EnvironmentFile= lines, its credentials
copied where %d points, and its MemoryMax given as the memory limit of a
cgroup fixture mounted over /sys/fs/cgroup in a mount namespace of the
instance's own (read, as the service reads its cgroup; no cgroup of the
machine is touched); `journalctl` shows the instance's log. A step that
runs the service in the foreground runs in the background instead.

Then: the token by hand works; facematch built as the guide builds it
compares the sample pairs through the home instance with the keys file
the guide writes; the instances listen on loopback only, each planned
its memory from its own MemoryMax, and together they plan for no more
than the host has; nginx, configured by the guide's steps and block,
issues a token and compares the sample pair; every target of the
Prometheus job is a scrape of an instance (promtool checks the job); no
secret is in any log; and everything the steps left in the source tree
is ignored by git.

usage: guide.py --source DIR

Exit status 0 passed, 1 failed, 77 skipped (no nginx, systemd-analyze or
cmake here, or not root).
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SKIP = 77
INSIDE = "FACEMATCH_GUIDE_INSIDE"
SECTIONS = ["Running it for real on a home network", "TLS and certificates", "As a system service",
            "Several instances behind nginx", "Health, readiness and metrics"]
OVERLAID = ["/etc", "/opt", "/var", "/run", "/usr/local"]
HOST = "faces.home.arpa"


def sections(doc):
    """{title: text} of the ### sections of DOC."""
    found = {}
    for part in re.split(r"^### ", doc, flags=re.M)[1:]:
        title, _, body = part.partition("\n")
        found[title.strip()] = body
    return found


def blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.S | re.M)


# The stand-ins, first on PATH inside the namespace.
SUDO = """#!/bin/sh
# root already, in the test's namespaces
exec "$@"
"""
APT_GET = """#!/bin/sh
# no archive in the namespace: the packages must be installed already
[ "$1" = install ] || { echo "apt-get stand-in: only install" >&2; exit 1; }
shift
for p in "$@"; do
    case $p in -*) continue ;; esac
    dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        { echo "apt-get stand-in: $p is not installed" >&2; exit 1; }
done
"""


def systemctl_shim(state, python):
    return f"""#!{python}
# systemd is not process 1 here: verify the units, start instances by hand.
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import guide
sys.exit(guide.systemctl(sys.argv[1:], {state!r}))
"""


def journalctl_shim(state, python):
    return f"""#!{python}
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import guide
sys.exit(guide.journalctl(sys.argv[1:], {state!r}))
"""


def unit_files(name):
    """The unit file of NAME (an instance of a template) under
    /etc/systemd/system and its drop-ins, in systemd's order."""
    template = re.sub(r"@[^.]*\.service$", "@.service", name)
    unit = os.path.join("/etc/systemd/system", template)
    dropins = []
    for folder in (f"/etc/systemd/system/{template}.d", f"/etc/systemd/system/{name}.d"):
        if os.path.isdir(folder):
            dropins += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".conf")]
    return unit, dropins


def unit_settings(name):
    """NAME's [Service] settings, drop-ins applied: {key: [values]}; an
    empty assignment resets the list, as systemd has it."""
    unit, dropins = unit_files(name)
    settings = {}
    instance = re.search(r"@([^.]*)\.service$", name)
    for path in [unit] + dropins:
        section = ""
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line or line[0] in "#;":
                    continue
                if line.startswith("["):
                    section = line.strip("[]")
                    continue
                key, _, value = line.partition("=")
                if section != "Service":
                    continue
                value = value.replace("%i", instance[1] if instance else "").replace("%n", name)
                if value == "":
                    settings[key] = []
                else:
                    settings.setdefault(key, []).append(value)
    return settings


def size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def verify(state):
    """systemd-analyze verify of every face-service unit installed, each
    instance with its drop-ins, on copies whose ExecStart names this
    machine's node."""
    node = shutil.which("node")
    problems = 0
    for name in instances(state) or ["face-service@1.service"]:
        unit, dropins = unit_files(name)
        if not os.path.exists(unit):
            continue
        folder = tempfile.mkdtemp(dir=state)
        with open(unit) as f:
            text = re.sub(r"^ExecStart=\S+", f"ExecStart={node}", f.read(), flags=re.M)
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        if dropins:
            os.mkdir(os.path.join(folder, name + ".d"))
            for d in dropins:
                shutil.copy(d, os.path.join(folder, name + ".d"))
        done = subprocess.run(["systemd-analyze", "verify", os.path.join(folder, name)],
                              capture_output=True, text=True, cwd=folder)
        said = [l for l in (done.stdout + done.stderr).splitlines() if "face-service" in l]
        if done.returncode != 0 or said:
            print(f"systemctl stand-in: systemd-analyze verify {name}: {done.stdout}{done.stderr}", file=sys.stderr)
            problems += 1
    return problems


def instances(state):
    try:
        return sorted(f[:-4] for f in os.listdir(state) if f.endswith(".log"))
    except OSError:
        return []


def start_instance(name, state):
    settings = unit_settings(name)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    for line in settings.get("Environment", []):
        for assignment in line.split():
            key, _, value = assignment.partition("=")
            env[key] = value
    for path in settings.get("EnvironmentFile", []):
        with open(path.lstrip("-")) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    key, _, value = line.partition("=")
                    env[key] = value
    credentials = os.path.join(state, "credentials", name)
    os.makedirs(credentials)
    for line in settings.get("LoadCredential", []):
        key, _, path = line.partition(":")
        shutil.copy(path, os.path.join(credentials, key))
    env = {k: v.replace("%d", credentials) for k, v in env.items()}
    memory = size(settings["MemoryMax"][-1])
    # MemoryMax as the service finds it: its cgroup's limit, a fixture
    # mounted in a mount namespace of this instance's own.
    fixture = os.path.join(state, "cgroup", name)
    os.makedirs(fixture)
    with open(os.path.join(fixture, "cgroup.controllers"), "w") as f:
        f.write("memory\n")
    with open(os.path.join(fixture, "memory.max"), "w") as f:
        f.write(f"{memory}\n")
    place = next((l.split("::", 1)[1].strip() for l in open("/proc/self/cgroup") if l.startswith("0::")), "/")
    os.makedirs(os.path.join(fixture, place.lstrip("/")), exist_ok=True)
    exec_start = settings["ExecStart"][-1].split()
    exec_start[0] = shutil.which("node") if exec_start[0].endswith("/node") else exec_start[0]
    script = (f"mount -t tmpfs tmpfs /sys/fs/cgroup && cp -r {fixture}/. /sys/fs/cgroup/ && "
              f"exec {' '.join(exec_start)}")
    log = open(os.path.join(state, name + ".log"), "w")
    process = subprocess.Popen(["unshare", "--mount", "sh", "-c", script], env=env, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, start_new_session=True, cwd="/")
    with open(os.path.join(state, name + ".pid"), "w") as f:
        f.write(str(process.pid))
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        with open(os.path.join(state, name + ".log")) as f:
            text = f.read()
        if "listening on" in text:
            # Type=exec returns at once; the stand-in waits for the port,
            # so that the guide's next step finds it open.
            return 0
        if process.poll() is not None:
            print(f"systemctl stand-in: {name} ended ({process.returncode}):\n{text}", file=sys.stderr)
            return 1
        time.sleep(0.2)
    print(f"systemctl stand-in: {name} did not start in 240 s", file=sys.stderr)
    return 1


def systemctl(argv, state):
    """The stand-in for systemctl: daemon-reload verifies, enable --now
    and start run instances by hand, reload or restart of nginx starts or
    reloads it."""
    os.makedirs(state, exist_ok=True)
    if argv == ["daemon-reload"]:
        return min(1, verify(state))
    words = [a for a in argv if not a.startswith("-")]
    if words and words[0] in ("enable", "start") and ("--now" in argv or words[0] == "start"):
        status = 0
        for unit in words[1:]:
            name = unit if unit.endswith(".service") else unit + ".service"
            if name == "nginx.service":
                status |= subprocess.call(["nginx"])
            else:
                status |= start_instance(name, state)
        status |= min(1, verify(state))
        return status
    if words[:2] in (["reload", "nginx"], ["restart", "nginx"]):
        # nginx -t leaves an empty pid file behind.
        if nginx_running():
            return subprocess.call(["nginx", "-s", "reload"])
        return subprocess.call(["nginx"])
    print(f"systemctl stand-in: not handled: {argv}", file=sys.stderr)
    return 1


def nginx_running():
    pid = read("/run/nginx.pid").strip()
    return pid.isdigit() and os.path.exists(f"/proc/{pid}")


def journalctl(argv, state):
    unit = argv[argv.index("-u") + 1] if "-u" in argv else None
    if not unit:
        return 1
    name = unit if unit.endswith(".service") else unit + ".service"
    with open(os.path.join(state, name + ".log")) as f:
        sys.stdout.write(f.read())
    return 0


def overlay(target, work):
    """TARGET overlaid, its writes going to a folder under WORK, or, where
    WORK's file system cannot hold an overlay's upper layer (itself an
    overlay, as in some containers), to a tmpfs."""
    name = target.strip("/").replace("/", "-") or "root"
    for attempt in ("disk", "tmpfs"):
        base = os.path.join(work, "overlay-" + attempt, name)
        os.makedirs(base)
        if attempt == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", base], check=True)
        upper, scratch = os.path.join(base, "upper"), os.path.join(base, "work")
        os.makedirs(upper)
        os.makedirs(scratch)
        done = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                               f"lowerdir={target},upperdir={upper},workdir={scratch}", target],
                              capture_output=True, text=True)
        if done.returncode == 0:
            return upper
    sys.exit(f"guide: cannot overlay {target}: {done.stderr.strip()}")


def fetch(port, path, context=None, body=None, headers=None, address="127.0.0.1"):
    if context:
        connection = http.client.HTTPSConnection(HOST, port, context=context, timeout=120)
    else:
        connection = http.client.HTTPConnection(address, port, timeout=30)
    connection.request("POST" if body is not None else "GET", path, body=body, headers=headers or {})
    reply = connection.getresponse()
    text = reply.read().decode("utf-8", "replace")
    connection.close()
    return reply.status, text


def listening(port):
    """The addresses TCP sockets listen on at PORT (hex, as /proc/net/tcp* has them)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                local, state = line.split()[1], line.split()[3]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    found.append(local.rsplit(":", 1)[0])
    return found


def inside(args):
    work = args.work
    problems = []
    source = os.path.abspath(args.source)
    with open(os.path.join(source, "doc", "service.md"), encoding="utf-8") as f:
        page = sections(f.read())
    for title in SECTIONS:
        if title not in page:
            print(f"guide: FAILED: doc/service.md has no section {title!r}")
            return 1
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for target in OVERLAID:
        overlay(target, work)
    tree_upper = overlay(source, work)
    with open("/etc/hosts", "a") as f:
        f.write(f"127.0.0.1 {HOST}\n")
    home, shims, state = (os.path.join(work, d) for d in ("home", "bin", "state"))
    for d in (home, shims, state):
        os.makedirs(d)
    python = sys.executable
    for name, text in (("sudo", SUDO), ("apt-get", APT_GET), ("systemctl", systemctl_shim(state, python)),
                       ("journalctl", journalctl_shim(state, python))):
        path = os.path.join(shims, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    node_dir = os.path.dirname(shutil.which("node"))
    env = {"HOME": home, "PATH": f"{shims}:{node_dir}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "LANG": "C.UTF-8", "npm_config_offline": "true", "npm_config_cache": args.npm_cache,
           "npm_config_update_notifier": "false", "npm_config_fund": "false", "npm_config_audit": "false"}

    def step(title, text, background=False):
        print(f"guide: {title}: running\n  " + text.strip().replace("\n", "\n  "), flush=True)
        if background:
            log = open(os.path.join(work, "foreground.log"), "w")
            return subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", text], cwd=source, env=env,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=source, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            problems.append(f"{title}: a step failed (exit status {done.returncode}):\n{text}\n"
                            f"its output:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return done

    home_service = None
    try:
        # The home network: keys, the service by hand, the program's keys,
        # a token by hand.
        title = SECTIONS[0]
        outputs = []
        for text in blocks(page[title], "sh"):
            if re.search(r"^node service/bin/face-service\.js\s*$", text, re.M):
                home_service = step(title, text, background=True)
                if not wait_for(os.path.join(work, "foreground.log"), "listening on", home_service):
                    problems.append(f"{title}: the service did not start: {read(os.path.join(work, 'foreground.log'))}")
                    return report(problems)
            else:
                outputs.append(step(title, text))
            if problems:
                return report(problems)
        token = outputs[-1].stdout
        if '"access_token"' not in token:
            problems.append(f"{title}: the token by hand: {token!r}")
        # TLS: the program built for the name, the CA trusted (not the
        # Termux bundle, which only Termux has).
        title = SECTIONS[1]
        for text in blocks(page[title], "sh"):
            if "$PREFIX" not in text:
                step(title, text)
        if problems:
            return report(problems)
        photos = os.path.join(work, "photos")
        subprocess.run(["node", os.path.join(source, "service", "bin", "sample-pairs.js"), photos], check=True)
        for pair, want in (("same", 1), ("different", 0)):
            done = subprocess.run([os.path.join(source, "build", "facematch"),
                                   os.path.join(photos, f"{pair}-1.jpg"), os.path.join(photos, f"{pair}-2.jpg")],
                                  env=dict(env, LC_ALL="C"), capture_output=True, text=True, timeout=300)
            print(f"guide: facematch as built by the guide, keys from its keys file, {pair} pair: "
                  f"exit status {done.returncode}", flush=True)
            if done.returncode != want or '"SUCCESS"' not in done.stdout:
                problems.append(f"facematch on the {pair} pair: exit status {done.returncode}, "
                                f"{done.stdout[-500:]!r} {done.stderr[-500:]!r}")
        stop(home_service)
        home_service = None

        # The system service: three instances from the template unit.
        title = SECTIONS[2]
        texts = blocks(page[title], "sh")
        done = step(title, texts[0])
        if problems:
            return report(problems + [f"instance logs:\n{logs(state)}"])
        if done.stdout.strip().splitlines()[-1:] != ["ready"]:
            problems.append(f"{title}: /readyz said {done.stdout[-200:]!r}")
        names = instances(state)
        problems += memory_plans(names, state)
        problems += bound_to_loopback(names, state)

        # nginx: the files it loads, its connections, the block, the reload.
        title = SECTIONS[3]
        texts = blocks(page[title], "sh")
        earlier = len(problems)
        step(title, texts[0])
        with open("/etc/nginx/conf.d/faces.conf", "w") as f:
            f.write(blocks(page[title], "nginx")[0])
        for text in texts[1:]:
            step(title, text)
        if len(problems) > earlier:
            return report(problems + [f"nginx's error log: {read('/var/log/nginx/error.log')}"])
        problems += through_nginx(home, state)

        # The Prometheus job: every target an instance's scrape.
        title = SECTIONS[4]
        job = blocks(page[title], "yaml")[0]
        problems += prometheus_job(job, work, names, state)
        problems += secrets_in_logs(home, state)
    finally:
        stop(home_service)
        if nginx_running():
            subprocess.call(["nginx", "-s", "quit"])
    problems += left_in_tree(source, tree_upper)
    return report(problems)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def logs(state):
    return "\n".join(f"{n}:\n{read(os.path.join(state, n + '.log'))[-2000:]}" for n in instances(state))


def wait_for(path, text, process, seconds=240):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in read(path):
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.2)
    return False


def stop(process):
    if process and process.poll() is None:
        os.killpg(process.pid, 15)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait()


def memory_plans(names, state):
    """Each instance planned from its own MemoryMax (the memory it found is
    that limit), and the limits together fit the host."""
    problems, total = [], 0
    host = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for name in names:
        limit = size(unit_settings(name)["MemoryMax"][-1])
        total += limit
        first = re.search(r"budget of ([\d.]+) GB \(([\d.]+) GB found: ([^)]*)\)", read(os.path.join(state, name + ".log")))
        if not first or abs(float(first[2]) - limit / 2**30) > 0.01 or "cgroup" not in first[3]:
            problems.append(f"{name}: MemoryMax {limit} bytes, but its log says {first[0] if first else 'no budget'}")
        elif float(first[1]) > float(first[2]):
            problems.append(f"{name}: a budget over its limit: {first[0]}")
        else:
            print(f"guide: {name}: MemoryMax {limit / 2**30:.2f} GB, {first[0]}")
    if total > host:
        problems.append(f"the instances' MemoryMax add up to {total} bytes, more than the host's {host}")
    return problems


def instance_env(name):
    env = {}
    for path in unit_settings(name).get("EnvironmentFile", []):
        for line in read(path.lstrip("-")).splitlines():
            if "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                env[key] = value
    return env


def bound_to_loopback(names, state):
    problems = []
    loopback = {"0100007F", "00000000000000000000000001000000"}
    for name in names:
        env = instance_env(name)
        for setting in ("FACE_SERVICE_PORT", "FACE_SERVICE_ADMIN_PORT"):
            found = set(listening(int(env.get(setting, "0"))))
            if not found or not found <= loopback:
                problems.append(f"{name}: {setting} {env.get(setting)} listens on {found or 'nothing'}, not loopback only")
    return problems


def through_nginx(home, state):
    """A token and a comparison of the sample pair through nginx on 443,
    with the id and secret the guide made, trusting the guide's CA."""
    context = ssl.create_default_context(cafile=os.path.join(home, "face-keys", "ca.pem"))
    secret = read(os.path.join(home, "face-keys", "client-secret")).strip()
    client_id = instance_env(instances(state)[0])["FACE_SERVICE_CLIENT_ID"]
    status, text = fetch(443, f"/oauth/2.0/token?grant_type=client_credentials&client_id={client_id}"
                         f"&client_secret={secret}", context)
    if status != 200:
        return [f"a token through nginx: {status} {text[:300]}"]
    token = json.loads(text)["access_token"]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import base64
    photos = [os.path.join(os.path.dirname(home), "photos", f"same-{i}.jpg") for i in (1, 2)]
    body = json.dumps([{"image": base64.b64encode(open(p, "rb").read()).decode(), "image_type": "BASE64"}
                       for p in photos])
    status, text = fetch(443, f"/rest/2.0/face/v3/match?access_token={token}", context, body.encode(),
                         {"Content-Type": "application/json"})
    score = json.loads(text).get("result", {}).get("score", 0) if status == 200 else 0
    print(f"guide: through nginx on 443: a token, then the same woman's pair: {status}, score {score}")
    return [] if score >= 90 else [f"a comparison through nginx: {status} {text[:300]}"]


def prometheus_job(job, work, names, state):
    """promtool finds the job right, and its targets are the instances'
    admin listeners, each answering a scrape."""
    problems = []
    path = os.path.join(work, "prometheus.yml")
    with open(path, "w") as f:
        f.write(job)
    if shutil.which("promtool"):
        done = subprocess.run(["promtool", "check", "config", path], capture_output=True, text=True)
        if done.returncode != 0:
            problems.append(f"promtool check config: {done.stdout}{done.stderr}")
    else:
        print("guide: promtool is not installed (Debian: prometheus): the job's syntax is not checked")
    targets = re.findall(r"'([\d.]+):(\d+)'", job)
    admin = sorted(int(instance_env(n)["FACE_SERVICE_ADMIN_PORT"]) for n in names)
    if sorted(int(p) for _, p in targets) != admin:
        problems.append(f"the Prometheus job lists {targets}; the instances' admin ports are {admin}")
    for address, port in targets:
        try:
            status, text = fetch(int(port), "/metrics", address=address)
        except OSError as error:
            status, text = str(error), ""
        if status != 200 or "face_service_tokens_issued_total" not in text:
            problems.append(f"the target {address}:{port}: {status}")
    print(f"guide: the Prometheus job's targets {', '.join(a + ':' + p for a, p in targets)}: "
          f"{'all scraped' if not problems else 'NOT all'}")
    return problems


def secrets_in_logs(home, state):
    secret = read(os.path.join(home, "face-keys", "client-secret")).strip()
    found = []
    for path in [os.path.join(state, n + ".log") for n in instances(state)] + \
            [os.path.join("/var/log/nginx", f) for f in os.listdir("/var/log/nginx")]:
        if secret and secret in read(path) or re.search(r"access_token=|client_secret=", read(path)):
            found.append(f"a secret in {path}")
    return found


def left_in_tree(source, upper):
    """What the steps wrote into the source tree, all of it ignored by git."""
    written = []
    for folder, dirs, files in os.walk(upper):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                continue
            written.append(os.path.relpath(path, upper))
    if not shutil.which("git") or subprocess.run(["git", "-C", source, "rev-parse"], capture_output=True).returncode:
        print(f"guide: the steps wrote {len(written)} files into the source tree; not checked against "
              ".gitignore: not a git checkout, or no git")
        return []
    done = subprocess.run(["git", "-C", source, "check-ignore", "--no-index", "-v", "-n", "--stdin"],
                          input="\n".join(written), capture_output=True, text=True)
    unignored = [l.split("\t", 1)[1] for l in done.stdout.splitlines() if l.startswith("::")]
    tops = sorted({p.split("/")[0] + ("/" + p.split("/")[1] if p.startswith("service/") else "") for p in written})
    print(f"guide: the steps wrote {len(written)} files into the source tree ({', '.join(tops[:8])}); "
          f"not ignored by git: {len(unignored)}")
    return [f"left in the source tree, not ignored by git: {p}" for p in unignored[:10]]


def report(problems):
    if problems:
        print("guide: FAILED:\n  " + "\n  ".join(p.replace("\n", "\n    ") for p in problems))
        return 1
    print("guide: passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the source tree (its service/ after npm ci)")
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--npm-cache", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.environ.get(INSIDE) == "1" and args.work:
        return inside(args)
    for tool, package in (("nginx", "nginx-light"), ("systemd-analyze", "systemd"), ("cmake", "cmake"),
                          ("node", "nodejs"), ("unshare", "util-linux"), ("curl", "curl")):
        if not (shutil.which(tool) or shutil.which(tool, path="/usr/sbin")):
            print(f"guide: SKIPPED: {tool} is not installed (Debian: {package})")
            return SKIP
    if os.geteuid() != 0:
        print("guide: SKIPPED: needs root (overlays over /etc and the rest, in namespaces of its own)")
        return SKIP
    if not os.path.isdir(os.path.join(args.source, "service", "node_modules")):
        sys.exit(f"guide: {args.source}/service/node_modules is missing: run scripts/service-setup first")
    cache = subprocess.run(["npm", "config", "get", "cache"], capture_output=True, text=True).stdout.strip()
    work = tempfile.mkdtemp(prefix="facematch-guide-")
    try:
        env = dict(os.environ, **{INSIDE: "1"})
        path = env["PATH"].split(":")
        env["PATH"] = ":".join(path + [p for p in ("/usr/sbin", "/sbin") if p not in path])
        return subprocess.call(["unshare", "--mount", "--net", "--pid", "--fork", sys.executable,
                                os.path.abspath(__file__), "--source", os.path.abspath(args.source),
                                "--work", work, "--npm-cache", cache], env=env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
