// The two photos of a run, checked against each other before any utility
// runs.
#ifndef FACEMATCH_PHOTO_PAIR_H
#define FACEMATCH_PHOTO_PAIR_H

#include <string>

// True when neither photo is the other's side file: neither is named as
// the other's path followed by "_base64", nor is the very file found at
// that name. Otherwise says so, once, and returns false: the run would
// replace that photo with the other's text, or read it while it does.
// Throws std::bad_alloc.
bool photos_apart(const std::string &photo1, const std::string &photo2);

#endif
