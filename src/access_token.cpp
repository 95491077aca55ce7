// The access-token request: a GET to the OAuth 2.0 token endpoint with the
// client-credentials grant.
#include <new>

#include "json.h"
#include "output.h"
#include "reply.h"
#include "service.h"
#include "transfer.h"

namespace {

const char access_token_url[] =
    "https://" FACEMATCH_SERVICE_HOST "/oauth/2.0/token?grant_type=client_credentials";

const char object_name[] = "token request";

int fetch_access_token(const char *AK, const char *SK, std::string &access_token)
{
    curl_ptr handle = new_transfer();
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
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &access_token_result);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, access_token_callback);
    if (perform(handle.get()) != 0)
        return 1;

    bool out_of_memory = false;
    std::string token = read_access_token(access_token_result.text, &out_of_memory);
    if (out_of_memory) {
        report(object_name, "out of memory");
        return 1;
    }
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
    if (!cJSON_IsObject(tree.get()) || !cJSON_IsString(member))
        return {};
    return member->valuestring;
}

int post_access_token(const char *AK, const char *SK, std::string &access_token)
{
    try {
        return fetch_access_token(AK, SK, access_token);
    } catch (const std::bad_alloc &) {
        report(object_name, "out of memory");
        return 1;
    }
}
