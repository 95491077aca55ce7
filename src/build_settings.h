// What a build fixes: the service host, how long a transfer may stand
// still before it is given up, and how long a busy service is waited for.
#ifndef FACEMATCH_BUILD_SETTINGS_H
#define FACEMATCH_BUILD_SETTINGS_H

// The host (optionally ":port") both requests go to.
extern const char service_host[];

// True when the build was given no host and has the placeholder, which
// never resolves.
extern const bool service_host_unset;

// Seconds without a byte moving either way after which a transfer fails.
extern const long stall_seconds;

// Seconds a run waits in all for a busy service before it gives up.
extern const long busy_seconds;

#endif
