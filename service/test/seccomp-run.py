#!/usr/bin/python3
"""seccomp-run.py FILTER FAMILIES ERRNO COMMAND...: runs COMMAND under a
system-call filter built as systemd builds a unit's: FILTER is the unit's
SystemCallFilter= values, one a line, in order (an allow list, then a
"~..." line taken out of it; groups expanded by systemd-analyze
syscall-filter), FAMILIES its
RestrictAddressFamilies= (sockets of any other family fail with
EAFNOSUPPORT), ERRNO the error refused calls fail with (EPERM).
Needs Debian's python3-seccomp."""

import errno
import os
import socket
import subprocess
import sys

import seccomp


def expand(word, seen):
    if not word.startswith("@"):
        return {word}
    out = subprocess.run(["systemd-analyze", "syscall-filter", word], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#") and line not in seen:
            seen.add(line)
            names |= expand(line, seen)
    return names


def main():
    lines, families, refusal, command = sys.argv[1].splitlines(), sys.argv[2].split(), sys.argv[3], sys.argv[4:]
    allowed = set()
    for line in lines:
        names = set().union(*(expand(word, set()) for word in line.lstrip("~").split()))
        allowed = allowed - names if line.startswith("~") else allowed | names
    # The family filter first: the second load needs seccomp() itself.
    numbers = {getattr(socket, family) for family in families}
    by_family = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    for value in range(max(numbers)):
        if value not in numbers:
            by_family.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, value))
    by_family.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GT, max(numbers)))
    by_family.load()
    calls = seccomp.SyscallFilter(defaction=seccomp.ERRNO(getattr(errno, refusal)))
    for name in sorted(allowed):
        try:
            calls.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError):
            pass  # a call this architecture does not have
    calls.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
