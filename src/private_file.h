// New files of this run's own: made where nobody else's file can stand in
// for them, private from the moment they exist.
#ifndef FACEMATCH_PRIVATE_FILE_H
#define FACEMATCH_PRIVATE_FILE_H

#include <string>

// What a temporary name begins with, after its folder: ".facematch-" and
// six letters or digits.
extern const char temporary_prefix[];

// Makes a new file, mode 0600 from its creation, under a temporary name in
// the folder of PATH (the part up to its last "/", the working folder when
// there is none), open for reading and writing, closed on exec. Returns its
// descriptor and sets TEMPORARY to its name, or -1 with errno set. Never
// opens a file that was there before, nor follows a link. Throws
// std::bad_alloc.
int create_beside(const std::string &path, std::string &temporary);

// The temporary name NAME has been given up (renamed or removed): a
// signal no longer removes it. Until then any signal that ends the run
// and that a user or a pipeline may send (an interrupt, a termination, a
// hangup, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2 and the like) removes it first.
void forget_temporary(const std::string &name);

// Makes such a file in TMPDIR (else /tmp) and removes its name at once: a
// file for this run only. Returns its descriptor, or -1 with errno set and
// FOLDER naming where it was tried. Throws std::bad_alloc.
int create_unnamed(std::string &folder);

#endif
