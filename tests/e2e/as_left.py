#!/usr/bin/env python3
"""as_left.py [--ignore SIGNAL]... [--broken-stderr] COMMAND...: runs
COMMAND as a caller may leave it: each SIGNAL ignored (an ignored signal
stays ignored across exec), and with --broken-stderr its standard error a
pipe whose reader has gone, as in "( COMMAND 2>&1 >/dev/null ) | true"."""

import os
import signal
import sys


def main():
    args = sys.argv[1:]
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--ignore":
            signal.signal(getattr(signal, args.pop(0)), signal.SIG_IGN)
        elif option == "--broken-stderr":
            reader, writer = os.pipe()
            os.close(reader)
            os.dup2(writer, 2)
            os.close(writer)
        else:
            sys.exit(f"as_left.py: unknown option {option}")
    # Python ignores SIGPIPE itself; the caller here leaves it at its default.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # By name on PATH too: under an emulator the command is the emulator's.
    os.execvp(args[0], args)


if __name__ == "__main__":
    main()
