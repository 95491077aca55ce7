#!/usr/bin/env python3
"""without_fork.py COMMAND...: runs COMMAND where no new process can be
started (fork fails with EAGAIN, as when the user's process limit is
reached) while threads still can, so that libcurl's resolver still works.
A process limit (prlimit --nproc) would stop the threads too, and binds
no one who runs as root. Needs Debian's python3-seccomp."""

import errno
import os
import sys

import seccomp

CLONE_VM = 0x00000100
CLONE_THREAD = 0x00010000


def main():
    calls = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    refused = seccomp.ERRNO(errno.EAGAIN)
    for name in ("fork", "vfork"):
        try:
            calls.add_rule(refused, name)
        except (RuntimeError, ValueError):
            pass  # a call this architecture does not have
    # clone3 passes its flags in memory, out of the filter's sight: without
    # it the C library starts threads and processes through clone.
    calls.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
    # A new process has a memory of its own: threads, and the sanitizers'
    # helper that shares the memory it looks at, still start.
    calls.add_rule(refused, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, CLONE_THREAD | CLONE_VM, 0))
    calls.load()
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
