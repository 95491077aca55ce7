// A line of progress on standard error while a transfer runs, only where
// standard error is a terminal: which phase the run is in, and how far.
#ifndef FACEMATCH_PROGRESS_H
#define FACEMATCH_PROGRESS_H

#include <curl/curl.h>

// Lets HANDLE show the line, when standard error is a terminal and
// FACEMATCH_PROGRESS is not "0". Elsewhere it sets nothing at all.
void progress_attach(CURL *handle);

// A transfer starts now: its line may show from half a second on.
void progress_start();

// Between the tries of a busy service: the line says how long is left,
// SECONDS_LEFT.
void progress_busy(double seconds_left);

// Blanks the line, if it is shown, and leaves the cursor at column 0; to be
// called before anything else is written and when a transfer ends.
void progress_clear();

#endif
