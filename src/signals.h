// The signal dispositions the run needs, whatever its caller left.
#ifndef FACEMATCH_SIGNALS_H
#define FACEMATCH_SIGNALS_H

// At the start: SIGCHLD to its default, so that the utility's end can be
// waited for (ignored, the kernel reaps it and its status is lost), and
// SIGPIPE ignored, so that a write to a closed pipe fails with EPIPE and
// the run goes on to its end rather than dying with its temporary files.
void settle_signals();

// In a child before exec: SIGPIPE as the caller left it. Async-signal-safe.
void restore_caller_signals();

#endif
