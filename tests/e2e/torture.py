"""Allocation-failure runs: for a few rows of the table, fail the program's
n-th allocation for every n along the run, as curl's torture tests do.

Every such run must end normally: exit status 0 or 1 with the matching
verdict, a message on standard error, no sanitizer report (the torture binary
is built with AddressSanitizer, whose leak checker runs at exit), no hang,
and nothing sent that the row would not send (a request that could not be
built whole is never sent)."""

import os

import cases
import harness

ROWS = [
    "similar: score 95.5, exact requests and side files",
    "error reply: printed, score 0",
    "reply that is not JSON is shown as received",
    "token reply in blocks with pauses",
    "missing first image: empty side file, empty image text",
    "reply over 1 MiB aborts the transfer",
]

VERDICTS = {0: cases.NOT_SIMILAR.encode(), 1: cases.SIMILAR.encode()}


def allocation_count(runner, case):
    _, _, case_dir, _, _ = runner.execute(case, {"FACEMATCH_FAIL_AT": "0",
                                                 "FACEMATCH_ALLOC_COUNT": "{dir}/count"})
    with open(os.path.join(case_dir, "count")) as f:
        return int(f.read())


def noting_children(work):
    """A base64 first on PATH that notes its process id, then is the real
    one; returns the directory it is in."""
    directory = os.path.join(work, "torture-bin")
    if not os.path.isdir(directory):
        os.mkdir(directory)
        path = os.path.join(directory, "base64")
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho $$ >> "$FACEMATCH_E2E_PIDS"\nexec /usr/bin/base64 "$@"\n')
        os.chmod(path, 0o755)
        os.chmod(directory, 0o755)
    return directory


def children_left(case_dir):
    """The base64 children of the run that are still there, running or
    unreaped, now that the program has ended."""
    path = os.path.join(case_dir, "pids")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [pid for pid in f.read().split() if os.path.exists(f"/proc/{pid}")]


# What libcurl itself says when one of its own allocations fails where it
# reports no CURLE_OUT_OF_MEMORY: a handle it could not make (the fixed text
# the program writes then), and a name its resolver could not look up.
LIBCURL_OUT_OF_MEMORY = [b"curl_easy_init() failed.",
                         b"curl_easy_perform() failed: Couldn't resolve host name\n"]


def says_out_of_memory(stderr):
    return b"out of memory" in stderr.lower() or any(text in stderr for text in LIBCURL_OUT_OF_MEMORY)


def problems_at(runner, case, n):
    env = {"FACEMATCH_FAIL_AT": str(n), "FACEMATCH_E2E_PIDS": "{dir}/pids",
           "PATH": noting_children(runner.work) + ":" + runner.base_env["PATH"]}
    result, requests, case_dir, _, _ = runner.execute(case, env)
    problems = [f"base64 child {pid} outlived the run" for pid in children_left(case_dir)]
    if result.status not in VERDICTS:
        problems.append(f"exit status {result.status}")
    elif not result.stdout.endswith(VERDICTS[result.status]):
        problems.append(f"stdout {result.stdout[-200:]!r} does not end in the verdict for {result.status}")
    wanted = harness.expected_requests(case)
    exact = (result.stdout == case.stdout.encode() and result.status == case.status and
             [(r.method, r.target, r.body) for r in requests] == wanted)
    if b"Sanitizer" in result.stderr or b"runtime error" in result.stderr:
        problems.append("sanitizer report:\n" + result.stderr.decode(errors="replace")[-3000:])
    elif not exact and not says_out_of_memory(result.stderr):
        # Only a failure the run rode out whole (the connection share, which
        # is only a saving) may go unsaid; every other says what it was.
        problems.append("the run was not the row's, and standard error does not say it ran out "
                        "of memory: " + repr(result.stderr[-300:]))
    allowed = set(wanted)
    allowed |= {(m, t.split("?")[0] + "?access_token=", b) for m, t, b in allowed if m == "POST"}
    for r in requests:
        if (r.method, r.target, r.body) not in allowed:
            problems.append(f"sent {r.method} {r.target[:120]} with a body of {len(r.body)} bytes "
                            "that the row never sends")
    return problems


def run(runner, only=None):
    """Returns (passed, failed, points tried)."""
    passed = failed = points = 0
    for case in cases.CASES:
        if case.name not in ROWS or (only and only not in case.name):
            continue
        count = allocation_count(runner, case)
        bad = []
        for n in range(1, count + 1):
            for problem in problems_at(runner, case, n):
                bad.append(f"allocation {n}: {problem}")
        points += count
        if bad:
            failed += 1
            print(f"FAIL torture: {case.name} ({count} allocations)")
            for problem in bad[:20]:
                print("     " + problem.replace("\n", "\n     "))
        else:
            passed += 1
            print(f"ok   torture: {case.name} ({count} allocations, each failed in turn)")
    return passed, failed, points
