// The dispositions of SIGCHLD and SIGPIPE for the run, and the caller's
// SIGPIPE given back to the utility.
#include "signals.h"

#include <csignal>

namespace {

// Whether the caller had SIGPIPE ignored; its handlers do not survive exec.
bool pipe_ignored_by_caller = false;

} // namespace

void settle_signals()
{
    struct sigaction by_default {}, ignored {}, before {};
    by_default.sa_handler = SIG_DFL;
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&by_default.sa_mask);
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGCHLD, &by_default, nullptr);
    if (sigaction(SIGPIPE, &ignored, &before) == 0)
        pipe_ignored_by_caller = before.sa_handler == SIG_IGN;
}

void restore_caller_signals()
{
    if (pipe_ignored_by_caller)
        return;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    sigaction(SIGPIPE, &by_default, nullptr);
}
