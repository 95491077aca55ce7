"""A private mount and network namespace for talking to a local service as
if it were the compiled-in host: loopback only, the host on 127.0.0.1, and
libcurl's default CA bundle replaced by a throwaway test CA.

A script calls enter_from_outside() first; it makes the certificates (see
certs.py) in a fresh work directory and runs the same script again inside
the namespace with "--work DIR" added, where the script calls
set_up_inside().
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import certs

INSIDE = "FACEMATCH_E2E_INSIDE"


def arguments(host=None, service=None):
    """The options of every script that runs the program against the local
    service in the namespace: the program, the host built into it and the
    service's directory (defaults where given, else required), and the two
    that enter_from_outside hands to the run inside."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--host", required=host is None, default=host)
    parser.add_argument("--service", required=service is None, default=service,
                        help="the service's directory (after npm ci)")
    parser.add_argument("--ca-bundle", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    return parser


def inside():
    return os.environ.get(INSIDE) == "1"


def libcurl_ca_bundle():
    """libcurl's default CA bundle as curl-config --ca tells it, or ""."""
    try:
        out = subprocess.run(["curl-config", "--ca"], capture_output=True, text=True)
    except OSError:
        return ""
    return out.stdout.strip() if out.returncode == 0 else ""


def ca_bundle_path(ca_bundle=None):
    """libcurl's default CA bundle (curl-config --ca) unless CA_BUNDLE names it."""
    path = ca_bundle or libcurl_ca_bundle()
    if not path:
        sys.exit("e2e: cannot tell libcurl's default CA bundle (curl-config --ca); pass --ca-bundle")
    return path


def pass_ca_bundle(args, name):
    """Outside the namespace: libcurl's CA bundle, which the run inside
    mounts the test CA over, put on the command line (and in ARGS) for that
    run, unless given already; exits saying so, in NAME's words, when it
    cannot be told."""
    if args.ca_bundle:
        return
    bundle = libcurl_ca_bundle()
    if not bundle:
        sys.exit(f"{name}: cannot tell libcurl's CA bundle (curl-config --ca, from libcurl4-openssl-dev)")
    sys.argv[1:1] = ["--ca-bundle", bundle]
    args.ca_bundle = bundle


def unshare_command(*command):
    """COMMAND in a private mount and network namespace; a user who is not
    root becomes root in a user namespace of its own."""
    return ["unshare", "--mount", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"]) + list(command)


def main(args, script, inside_namespace, extra_env=None):
    """The main of a script that runs in the namespace: inside it (after
    enter_from_outside ran the script again there) INSIDE_NAMESPACE(ARGS);
    outside, the script again inside, with EXTRA_ENV added. Returns the
    exit status."""
    if inside() and args.work:
        return inside_namespace(args)
    return enter_from_outside(args.host, script, sys.argv[1:], extra_env)


def enter_from_outside(host, script, argv, extra_env=None):
    """Makes the certificates for HOST, then runs SCRIPT with ARGV and
    "--work DIR" in a namespace of its own; returns its exit status."""
    work = tempfile.mkdtemp(prefix="facematch-e2e-")
    os.chmod(work, 0o755)
    try:
        certs.make(work, host.split(":")[0])
        command = unshare_command(sys.executable, os.path.abspath(script), *argv, "--work", work)
        env = dict(os.environ, **{INSIDE: "1", "FACEMATCH_E2E_REAL_ROOT": str(int(os.geteuid() == 0))},
                   **(extra_env or {}))
        try:
            status = subprocess.call(command, env=env)
        except OSError as error:
            print(f"e2e: cannot run unshare: {error}", file=sys.stderr)
            status = 1
        if not os.path.exists(os.path.join(work, "inside")):
            print("e2e: FAILED to make a private mount and network namespace "
                  f"({' '.join(command[:4])}). This needs root, or an unprivileged "
                  "user allowed to make user namespaces, and util-linux's unshare.",
                  file=sys.stderr)
            return 1
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


def set_up_inside(host, work, ca_bundle=None):
    """Inside the new namespaces: loopback up, HOST on 127.0.0.1, the test CA
    trusted. Returns the port the host's address names (443 by default)."""
    open(os.path.join(work, "inside"), "w").close()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost {host.split(':')[0]}\n")
    bundle = ca_bundle_path(ca_bundle)
    for source, target in ((hosts, "/etc/hosts"), (os.path.join(work, "ca.pem"), bundle)):
        if not os.path.exists(target):
            sys.exit(f"e2e: {target} does not exist; nothing to mount over")
        subprocess.run(["mount", "--bind", source, target], check=True)
    return int(host.split(":")[1]) if ":" in host else 443
