// The face-match request: both images, Base64-encoded, POSTed as JSON to
// version 3 of the service's face-match endpoint, and its reply.
#include <cstring>
#include <new>
#include <string_view>

#include <unistd.h>

#include "body.h"
#include "json.h"
#include "output.h"
#include "reply.h"
#include "service.h"
#include "shown.h"
#include "transfer.h"

namespace {

// The face-match endpoint's path, on the service host.
const char request_url[] = "/rest/2.0/face/v3/match";

const char object_name[] = "face-match request";

// The body goes out as libcurl asks for it, escaped from the side files.
std::size_t read_body(char *buffer, std::size_t size, std::size_t nitems, void *body)
{
    try {
        long n = static_cast<faceMatch_body *>(body)->read(buffer, size * nitems);
        return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
    } catch (const std::bad_alloc &) {
        report(object_name, "out of memory");
        return CURL_READFUNC_ABORT;
    }
}

int match_faces(double *faceMatch, const std::string &access_token,
                side_file &image1_base64, side_file &image2_base64, const keys &keys,
                CURLSH *share)
{
    // Both side files are whole before any transfer handle exists; the body
    // is sized from them now and read from them as it is sent.
    image1_base64.finish();
    image2_base64.finish();
    // A body without an image's text is not the one meant: never sent.
    if (image1_base64.out_of_memory() || image2_base64.out_of_memory()) {
        report(object_name, "out of memory");
        return 1;
    }
    faceMatch_body body(image1_base64, image2_base64);

    curl_ptr handle = new_transfer(share);
    if (!handle)
        return 1;

    std::string url = request_url;
    url += "?access_token=";
    header_list headers;
    if (!append_escaped(handle.get(), url, access_token) ||
        !headers.append("Content-Type:application/json;charset=UTF-8")) {
        report(object_name, "out of memory");
        return 1;
    }

    reply faceMatch_result{"face-match reply", {}};
    CURL *h = handle.get();
    // The address and the body's length are what must be set for the
    // request to be the one meant; a copy that fails leaves it unsent.
    if (!set_address(h, object_name, url) ||
        !option_set(object_name, curl_easy_setopt(h, CURLOPT_POST, 1L)) ||
        !option_set(object_name, curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                                  static_cast<curl_off_t>(body.length()))))
        return 1;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    // libcurl asks a large body's go-ahead with "Expect: 100-continue";
    // waiting for it would idle a whole round trip, since the server
    // cannot answer sooner, so the body follows at once.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &faceMatch_result);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, faceMatch_callback);
    // No seek callback: libcurl cannot send the body again by itself;
    // perform judges whether it goes once more.
    auto restart = [&body, &faceMatch_result](bool) {
        body.rewind();
        faceMatch_result.text.clear();
        return true;
    };
    if (perform(h, object_name, restart) != 0)
        return 1;

    std::string shown;
    double score = 0.0;
    if (read_faceMatch_reply(faceMatch_result.text, shown, &score) != 0) {
        report(object_name, "out of memory");
        return 1;
    }
    shown = without_keys(shown, keys);
    // On a terminal the reply's text could move the cursor, retitle the
    // window or rewrite what is shown; elsewhere it goes as it came.
    if (isatty(STDOUT_FILENO) == 1)
        shown = printable(shown, true);
    write_all(STDOUT_FILENO, shown);
    *faceMatch = score;
    return 0;
}

} // namespace

std::size_t faceMatch_callback(char *ptr, std::size_t size, std::size_t nmemb, void *stream)
{
    return append_reply(ptr, size, nmemb, stream);
}

int read_faceMatch_reply(const std::string &reply, std::string &shown, double *score)
{
    *score = 0.0;
    shown.clear();
    if (reply.empty())
        return 0;

    bool out_of_memory = false;
    cjson_ptr tree = json_parse(reply.c_str(), &out_of_memory);
    if (out_of_memory)
        return 1;
    cjson_text printed;
    if (tree) {
        printed.reset(cJSON_Print(tree.get()));
        if (!printed)
            return 1;
    }
    // A reply that is not JSON is shown as received.
    std::string_view text = printed ? std::string_view(printed.get()) : std::string_view(reply);
    shown.reserve(text.size() + 6);
    shown = "data:";
    shown += text;
    shown += '\n';

    if (printed && std::strstr(printed.get(), "SUCCESS") != nullptr) {
        const cJSON *result = cJSON_GetObjectItem(tree.get(), "result");
        const cJSON *value = cJSON_IsObject(result) ? cJSON_GetObjectItem(result, "score") : nullptr;
        if (cJSON_IsNumber(value))
            *score = value->valuedouble;
    }
    return 0;
}

int post_faceMatch(double *faceMatch, const std::string &access_token,
                   side_file &image1_base64, side_file &image2_base64, const keys &keys,
                   CURLSH *share)
{
    try {
        return match_faces(faceMatch, access_token, image1_base64, image2_base64, keys, share);
    } catch (const std::bad_alloc &) {
        report(object_name, "out of memory");
        return 1;
    }
}
