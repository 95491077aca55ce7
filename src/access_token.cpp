// The access-token request: a GET to the OAuth 2.0 token endpoint with the
// client-credentials grant.
#include <new>

#include "json.h"
#include "output.h"
#include "reply.h"
#include "service.h"
#include "shown.h"
#include "trace.h"
#include "transfer.h"

namespace {

// The token endpoint's path and fixed query, on the service host.
const char access_token_url[] = "/oauth/2.0/token?grant_type=client_credentials";

const char object_name[] = "token request";

// Most of the service's own text that a message shows.
constexpr std::size_t shown_limit = 200;

int fetch_access_token(const char *AK, const char *SK, std::string &access_token, CURLSH *share)
{
    curl_ptr handle = new_transfer(share);
    if (!handle)
        return 1;

    std::string url = access_token_url;
    url += "&client_id=";
    bool composed = append_escaped(handle.get(), url, AK);
    url += "&client_secret=";
    composed = composed && append_escaped(handle.get(), url, SK);
    if (!composed) {
        report(object_name, "out of memory");
        return 1;
    }

    reply access_token_result{"token reply", {}};
    if (!set_address(handle.get(), object_name, url))
        return 1;
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &access_token_result);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, access_token_callback);
    auto restart = [&access_token_result](bool) {
        access_token_result.text.clear();
        return true;
    };
    // The reply's own header lines may repeat the token: they reach the
    // trace once it is known.
    trace_hold held;
    if (perform(handle.get(), object_name, restart) != 0)
        return 1;

    bool out_of_memory = false;
    std::string token = read_access_token(access_token_result.text, &out_of_memory);
    if (out_of_memory) {
        report(object_name, "out of memory");
        return 1;
    }
    // The match request still goes out, but the user learns why it will be
    // refused.
    if (token.empty())
        report(access_token_result.name, token_refusal(access_token_result.text, {AK, SK}));
    trace_secret(token);
    held.release();
    access_token.swap(token);
    return 0;
}

} // namespace

std::size_t access_token_callback(char *ptr, std::size_t size, std::size_t nmemb, void *stream)
{
    return append_reply(ptr, size, nmemb, stream);
}

std::string read_access_token(const std::string &reply, bool *out_of_memory)
{
    cjson_ptr tree = json_parse(reply.c_str(), out_of_memory);
    const cJSON *member = cJSON_GetObjectItem(tree.get(), "access_token");
    // A failed parse leaves a null tree, which cJSON's lookup and type checks accept, so it ends
    // here as an empty string too.
    if (!cJSON_IsObject(tree.get()) || !cJSON_IsString(member))
        return {};
    // The text belongs to the tree; the returned string copies it before the tree is freed.
    return member->valuestring;
}

std::string token_refusal(const std::string &reply, const keys &keys)
{
    std::string said;
    bool out_of_memory = false;
    cjson_ptr tree = json_parse(reply.c_str(), &out_of_memory);
    if (cJSON_IsObject(tree.get())) {
        // With error "invalid_client" and error_description "unknown id", said becomes
        // "invalid_client: unknown id"; with only one of them there is no separator.
        for (const char *name : {"error", "error_description"}) {
            const cJSON *member = cJSON_GetObjectItem(tree.get(), name);
            if (!cJSON_IsString(member) || *member->valuestring == '\0')
                continue;
            if (!said.empty())
                said += ": ";
            said += member->valuestring;
        }
    }
    std::string refusal = "no access_token";
    // Keys are taken out before the text is cut to shown_limit, so they are looked for in the
    // whole of it.
    if (!said.empty())
        refusal += " (" + printable(without_keys(said, keys), false, shown_limit) + ")";
    return refusal;
}

int post_access_token(const char *AK, const char *SK, std::string &access_token, CURLSH *share)
{
    try {
        return fetch_access_token(AK, SK, access_token, share);
    } catch (const std::bad_alloc &) {
        report(object_name, "out of memory");
        return 1;
    }
}
