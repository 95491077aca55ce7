#!/usr/bin/env python3
"""End-to-end tests: the real facematch binary, over real TLS, against a local
stand-in of the service, inside a private mount and network namespace where
the compiled-in host is 127.0.0.1 and the default CA bundle holds only a
throwaway test CA.

usage: run.py --binary PATH --host HOST [--valgrind | --torture] [--emulator QEMU]
              [--base64 UTILITY] [--only SUBSTRING]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import certs  # noqa: E402
import harness  # noqa: E402
import sandbox  # noqa: E402
import torture  # noqa: E402

# The exit status that tells CTest a run was skipped.
SKIPPED = 77


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--ca-bundle", help="libcurl's default CA bundle (default: curl-config --ca)")
    parser.add_argument("--valgrind", action="store_true",
                        help="run each case's facematch under valgrind's leak checker")
    parser.add_argument("--torture", action="store_true",
                        help="fail each allocation of a few rows in turn (needs facematch_torture)")
    parser.add_argument("--emulator", help="run the binary under this user-mode emulator "
                        "(qemu-aarch64 for an AArch64 build)")
    parser.add_argument("--base64", help="put this base64 utility first on PATH (a multi-call "
                        "binary such as busybox is called as base64)")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                        help="the program as built with other settings, for the rows that need it")
    parser.add_argument("--only", help="run only the cases whose name holds this text")
    parser.add_argument("--slow", action="store_true", help="also the rows that take minutes")
    parser.add_argument("--work", help=argparse.SUPPRESS)
    return parser.parse_args()


def use_base64(utility, work):
    """Makes a directory where "base64" is UTILITY, checks that UTILITY encodes
    the rows' images as the rows expect, and returns the directory."""
    directory = os.path.join(work, "base64-bin")
    os.mkdir(directory)
    os.chmod(directory, 0o755)
    os.symlink(os.path.abspath(utility), os.path.join(directory, "base64"))
    for name, data in (("small", cases.IMAGE_A), ("large", cases.big_image())):
        image = os.path.join(work, "image-" + name)
        with open(image, "wb") as f:
            f.write(data)
        written = subprocess.run([os.path.join(directory, "base64"), "--", image],
                                 capture_output=True, check=True).stdout
        if written != cases.b64(data):
            sys.exit(f"e2e: {utility} as base64 writes other text than the rows expect "
                     f"for the {name} image")
    print(f"base64: {utility} first on PATH; it wrote what the rows expect "
          f"({len(cases.b64(cases.big_image()))} bytes for the large image)")
    return directory


def inside(args):
    work = args.work
    port = sandbox.set_up_inside(args.host, work, args.ca_bundle)
    keys = certs.server_keys(work)
    # Only what the program and its base64 child need: no proxy settings,
    # and messages in the C locale.
    path = os.environ.get("PATH", "/usr/bin:/bin")
    if args.base64:
        path = use_base64(args.base64, work) + ":" + path
    base_env = {"PATH": path, "LC_ALL": "C",
                "FACEMATCH_AK": cases.AK, "FACEMATCH_SK": cases.SK}
    # A copy where any user may run it: some rows run as an unprivileged
    # user, who need not be able to reach the build tree.
    def copied(path):
        copy = os.path.join(work, os.path.basename(path))
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
        return copy
    binary = copied(args.binary)
    variants = {name: copied(path) for name, path in (v.split("=", 1) for v in args.variant)}
    runner = harness.Runner(binary=binary, work=work, host=args.host, port=port,
                            keys=keys, valgrind=args.valgrind, base_env=base_env,
                            emulator=args.emulator, variants=variants)

    if args.torture:
        passed, failed, points = torture.run(runner, args.only)
        print(f"torture: {points} allocation-failure points tried")
        print(f"torture: {passed} passed, {failed} failed")
        return 0 if failed == 0 and passed > 0 else 1

    selected = [c for c in cases.CASES if not args.only or args.only in c.name]
    # In a user namespace of our own (no real root) there is no other user to become.
    can_switch_users = os.environ.get("FACEMATCH_E2E_REAL_ROOT") == "1"
    passed = failed = skipped = 0
    for case in selected:
        if (case.user is not None or case.root) and not can_switch_users:
            skipped += 1
            print(f"skip {case.name} (needs real root to run as another user or give a file to one)")
            continue
        if case.variant and case.variant not in variants:
            skipped += 1
            print(f"skip {case.name} (needs the program built as {case.variant!r}: run.py --variant)")
            continue
        if runner.missing(case):
            skipped += 1
            print(f"skip {case.name} (needs {', '.join(runner.missing(case))}, not installed)")
            continue
        if case.slow and not args.slow:
            skipped += 1
            print(f"skip {case.name} (takes minutes; run.py --slow runs it)")
            continue
        if case.quick and (args.emulator or args.valgrind):
            skipped += 1
            print(f"skip {case.name} (needs the program at full speed)")
            continue
        if case.not_under_valgrind and args.valgrind:
            skipped += 1
            print(f"skip {case.name} ({case.not_under_valgrind})")
            continue
        if case.killed and args.valgrind:
            skipped += 1
            print(f"skip {case.name} (killed in mid-run, it cannot release what valgrind would look for)")
            continue
        if case.native and args.emulator:
            skipped += 1
            print(f"skip {case.name} ({case.native})")
            continue
        if case.descriptors and (args.emulator or args.valgrind):
            skipped += 1
            print(f"skip {case.name} (the descriptors would be the "
                  f"{'emulator' if args.emulator else 'valgrind'}'s as much as the program's)")
            continue
        try:
            problems = runner.run(case)
        except Exception:
            problems = ["the harness failed:\n" + traceback.format_exc()]
        if problems:
            failed += 1
            print(f"FAIL {case.name}")
            for problem in problems:
                print("     " + problem.replace("\n", "\n     "))
        else:
            passed += 1
            print(f"ok   {case.name}")
        sys.stdout.flush()
    label = "".join(f" ({what})" for what, on in
                    (("valgrind", args.valgrind), (f"emulated: {args.emulator}", args.emulator),
                     (f"base64: {args.base64}", args.base64)) if on)
    print(f"e2e{label}: {passed} passed, {failed} failed"
          + (f", {skipped} skipped" if skipped else ""))
    return 0 if failed == 0 and passed > 0 else 1


def default_interrupts():
    """SIGINT and SIGQUIT as a terminal's user has them. A shell without
    job control starts its background commands with both ignored, and
    what is ignored stays so through exec: the program, rightly keeping
    them ignored, would outlive the rows that end it by them."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if signal.getsignal(signal.SIGQUIT) == signal.SIG_IGN:
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def main():
    default_interrupts()
    args = parse_args()
    extra = {}
    if args.base64 and not sandbox.inside():
        found = shutil.which(args.base64)
        if found is None:
            # Linked anyway, execvp would fall through to another base64 and
            # the rows would pass without the utility they name.
            print(f"e2e: skipped: {args.base64} is not installed")
            return SKIPPED
        args.base64 = os.path.realpath(found)
        extra = {"FACEMATCH_E2E_BASE64": args.base64}
        sys.argv[sys.argv.index("--base64") + 1] = args.base64
    return sandbox.main(args, __file__, inside, extra)


if __name__ == "__main__":
    sys.exit(main())
