// The face-recognition service client: one operation per endpoint.
#ifndef FACEMATCH_SERVICE_H
#define FACEMATCH_SERVICE_H

#include <cstddef>
#include <string>

#include "owners.h"
#include "shown.h"
#include "side_file.h"

// Fetches an access token with the client-credentials grant, identifying the
// program by AK (client_id) and SK (client_secret). Returns 0 after a
// completed transfer, with ACCESS_TOKEN set to the reply's "access_token"
// (empty when it has none, which is reported); 1 after a failure,
// ACCESS_TOKEN untouched. Both requests draw on the connections in SHARE
// (none when NULL).
int post_access_token(const char *AK, const char *SK, std::string &access_token, CURLSH *share);

// Sends the Base64 texts of the first and second image, from the side
// files start_base64 began (waiting for both to be finished), to the
// face-match endpoint with ACCESS_TOKEN, prints the reply after "data:" and
// returns 0 after a completed transfer, with *faceMatch set to the reply's
// score (0.0 unless it reports success); 1 after a failure, *faceMatch
// untouched. The reply is shown without KEYS, and on a terminal without
// what could drive it.
int post_faceMatch(double *faceMatch, const std::string &access_token,
                   side_file &image1_base64, side_file &image2_base64, const keys &keys,
                   CURLSH *share);

// Write callbacks: each appends its block to the struct reply that STREAM
// points to; the operation reads the reply once it is whole.
std::size_t access_token_callback(char *ptr, std::size_t size, std::size_t nmemb, void *stream);
std::size_t faceMatch_callback(char *ptr, std::size_t size, std::size_t nmemb, void *stream);

// The "access_token" string of a token reply; empty when there is none.
// *out_of_memory tells a failed read apart from a reply without a token.
std::string read_access_token(const std::string &reply, bool *out_of_memory);

// Why a completed token reply yielded no token: "no access_token", with
// what the reply's "error" and "error_description" say, made safe to show:
// without KEYS, nothing that could drive a terminal, cut short.
std::string token_refusal(const std::string &reply, const keys &keys);

// Reads a face-match reply: SHOWN receives the "data:" line to print (empty
// for an empty reply) and *score the score (0.0 unless the reply reports
// "SUCCESS" with a numeric "score" in its "result"). 1 when memory ran out.
int read_faceMatch_reply(const std::string &reply, std::string &shown, double *score);

#endif
