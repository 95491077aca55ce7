#!/usr/bin/env python3
"""The real facematch against the real local face service (service/), in
the same private namespace as the end-to-end table: the compiled-in host
resolves to the service and a throwaway CA vouches for it.

usage: live.py --binary FACEMATCH --host HOST --service DIR [--check | --verdicts]
               [--name NAME] [PHOTO1 PHOTO2]

Without photos it compares the two sample pairs (one woman in two photos,
two different people). --check demands the right verdict, exit status,
side files and an empty standard error for each pair; --verdicts only the
right verdicts (exit status 0 when both came out as expected, 1 when not)
and, with photos, exits with the program's own status; without either the
runs are only shown. NAME (default "live") begins its messages.
"""

import os
import secrets
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import certs  # noqa: E402
import sandbox  # noqa: E402


def parse_args():
    parser = sandbox.arguments()
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--verdicts", action="store_true")
    parser.add_argument("--name", default="live")
    parser.add_argument("photos", nargs="*")
    args = parser.parse_args()
    if len(args.photos) not in (0, 2):
        parser.error("give two photos, or none for the sample pairs")
    return args


class Service:
    """The face service on PORT, with a client id and secret of its own
    unless CLIENT gives them, EXTRA_ENV added to its settings, and run
    through PREFIX (such as taskset) when given."""

    def __init__(self, directory, work, port, name, client=None, extra_env=None, prefix=()):
        self.client_id, self.client_secret = client or ("demo-" + secrets.token_hex(8), secrets.token_urlsafe(24))
        cert, key = certs.server_keys(work)["trusted"]
        # One client, one comparison at a time: one worker (its model loaded
        # once) starts in a fraction of the time and memory of a full pool,
        # which matters where the test suite runs beside it.
        env = dict(os.environ, FACE_SERVICE_ADDRESS="127.0.0.1", FACE_SERVICE_PORT=str(port),
                   FACE_SERVICE_WORKERS=os.environ.get("FACE_SERVICE_WORKERS", "1"),
                   FACE_SERVICE_CERT=cert, FACE_SERVICE_KEY=key,
                   FACE_SERVICE_CLIENT_ID=self.client_id,
                   FACE_SERVICE_CLIENT_SECRET=self.client_secret)
        env.update(extra_env or {})
        self.log = []
        self.process = subprocess.Popen([*prefix, "node", os.path.join(directory, "bin", "face-service.js")],
                                        env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        ready = threading.Event()

        def read_log():
            for line in self.process.stderr:
                self.log.append(line.rstrip("\n"))
                if "listening on" in line:
                    ready.set()
            ready.set()

        threading.Thread(target=read_log, daemon=True).start()
        started = time.monotonic()
        if not ready.wait(300) or self.process.poll() is not None:
            self.stop()
            sys.exit(f"{name}: the face service did not start:\n" + "\n".join(self.log))
        self.start_seconds = time.monotonic() - started

    def stop(self):
        end_process(self.process)


def end_process(process):
    """Asks PROCESS to end, and ends it outright after 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def compare(binary, service, photo1, photo2):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
           "FACEMATCH_AK": service.client_id, "FACEMATCH_SK": service.client_secret}
    started = time.monotonic()
    done = subprocess.run([binary, photo1, photo2], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)
    return done, time.monotonic() - started


def problems_of(done, photos, similar):
    stdout = done.stdout.decode("utf-8", "replace")
    found = []
    verdict, status = (cases.SIMILAR, 1) if similar else (cases.NOT_SIMILAR, 0)
    if not stdout.startswith("data:") or '"SUCCESS"' not in stdout or not stdout.endswith("\n" + verdict):
        found.append(f"standard output: expected a SUCCESS reply and {verdict.strip()}")
    if done.returncode != status:
        found.append(f"exit status {done.returncode}, expected {status}")
    if done.stderr:
        found.append("standard error is not empty")
    for photo in photos:
        with open(photo, "rb") as f:
            want = cases.b64(f.read())
        with open(photo + "_base64", "rb") as f:
            if f.read() != want:
                found.append(f"{photo}_base64 is not the photo's Base64 text")
    return found


def own_copies(work, number, photos):
    """Copies of PHOTOS in a folder of run NUMBER's own under WORK, so that
    runs side by side write their side files apart."""
    own = os.path.join(work, "runs", str(number))
    os.makedirs(own)
    copies = []
    for photo in photos:
        copies.append(os.path.join(own, os.path.basename(photo)))
        shutil.copyfile(photo, copies[-1])
    return copies


def sample_photos(service, work):
    """The service's sample pairs, written into WORK/photos: {"same": [two
    photos of one woman], "different": [two people]}."""
    folder = os.path.join(work, "photos")
    os.mkdir(folder)
    subprocess.run(["node", os.path.join(service, "bin", "sample-pairs.js"), folder], check=True)
    return {kind: [os.path.join(folder, f"{kind}-{i}.jpg") for i in (1, 2)] for kind in ("same", "different")}


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    binary = os.path.abspath(args.binary)
    if args.photos:
        pairs = [("your photos", [os.path.abspath(p) for p in args.photos], None)]
    else:
        photos = sample_photos(args.service, args.work)
        pairs = [("the same person in two photos", photos["same"], True),
                 ("two different people", photos["different"], False)]

    service = Service(args.service, args.work, port, args.name)
    failed = 0
    statuses = []
    try:
        print(f"face service ready on https://{args.host}/ (127.0.0.1:{port}) "
              f"after {service.start_seconds:.1f} s")
        for title, photos, similar in pairs:
            done, seconds = compare(binary, service, *photos)
            print(f"\n== {title}: facematch {' '.join(os.path.basename(p) for p in photos)}")
            sys.stdout.flush()
            sys.stdout.buffer.write(done.stdout)
            sys.stdout.flush()
            if done.stderr:
                sys.stdout.buffer.write(b"(standard error)\n" + done.stderr)
            meaning = {1: "similar", 0: "not similar", 2: "keys not set"}.get(done.returncode, "?")
            print(f"exit status {done.returncode} ({meaning}), {seconds:.2f} s")
            statuses.append((done.returncode, similar))
            if args.check and similar is not None:
                problems = problems_of(done, photos, similar)
                for problem in problems:
                    print("FAIL " + problem)
                failed += bool(problems)
    finally:
        service.stop()
    if args.check:
        print(f"\nlive: {len(pairs) - failed} passed, {failed} failed")
        if failed:
            print("service log:\n" + "\n".join(service.log))
        return 1 if failed else 0
    if args.verdicts:
        if args.photos:
            return statuses[0][0]
        wrong = [status for status, similar in statuses if status != (1 if similar else 0)]
        print(f"\n{args.name}: " + ("both verdicts as expected" if not wrong
                                    else f"{len(wrong)} of {len(statuses)} verdicts NOT as expected"))
        if wrong:
            print("service log:\n" + "\n".join(service.log))
        return 1 if wrong else 0
    return 0


def namespace_problem():
    """Why a private mount and network namespace cannot be made here, or None."""
    command = sandbox.unshare_command("true")
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except OSError as error:
        return f"cannot run unshare ({error}): it comes with util-linux"
    if done.returncode == 0:
        return None
    why = done.stderr.strip() or f"{' '.join(command)} failed"
    if os.geteuid() == 0:
        return why
    allow = ["run it as root (sudo)"]
    for setting, value in (("kernel.unprivileged_userns_clone", "1"), ("user.max_user_namespaces", "15000"),
                           ("kernel.apparmor_restrict_unprivileged_userns", "0")):
        path = "/proc/sys/" + setting.replace(".", "/")
        if os.path.exists(path):
            allow.append(f"sudo sysctl {setting}={value}")
    return f"{why}. To allow it: " + ", or ".join(allow)


def service_installed(args, name):
    """Ends the run, in NAME's words, when the service's dependencies are
    not installed."""
    if not os.path.isdir(os.path.join(args.service, "node_modules")):
        sys.exit(f"{name}: {args.service}/node_modules is missing: run npm ci there first")


def before_sandbox(args, name, who="the service runs"):
    """Outside the namespace, for a command NAME that runs the service in
    one: ends the run, in NAME's words, when the service's dependencies are
    not installed or no namespace can be made (the namespace's own messages
    would speak for the test table); else passes the CA bundle in."""
    service_installed(args, name)
    problem = namespace_problem()
    if problem:
        sys.exit(f"{name}: cannot make the private network namespace {who} in: {problem}")
    sandbox.pass_ca_bundle(args, name)


def main():
    args = parse_args()
    if args.name != "live" and not sandbox.inside():
        before_sandbox(args, args.name)
    else:
        service_installed(args, args.name)
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())
