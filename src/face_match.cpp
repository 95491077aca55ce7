// The face-match request: both images, Base64-encoded, POSTed as JSON to
// version 3 of the service's face-match endpoint.
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include <unistd.h>

#include "json.h"
#include "output.h"
#include "reply.h"
#include "service.h"
#include "transfer.h"

namespace {

const char request_url[] = "https://" FACEMATCH_SERVICE_HOST "/rest/2.0/face/v3/match";

const char object_name[] = "face-match request";

// Adds {"image": BASE64, "image_type": "BASE64"} to ARRAY; false when
// memory ran out. The tree refers to BASE64 rather than copying it: the
// texts are the bulk of the body, and one copy of them is enough.
bool add_image(cJSON *array, const char *base64)
{
    cJSON *image = cJSON_CreateObject();
    if (image == nullptr)
        return false;
    if (!cJSON_AddItemToArray(array, image)) {
        cJSON_Delete(image);
        return false;
    }
    cJSON *text = cJSON_CreateStringReference(base64);
    if (text == nullptr)
        return false;
    if (!cJSON_AddItemToObject(image, "image", text)) {
        cJSON_Delete(text);
        return false;
    }
    return cJSON_AddStringToObject(image, "image_type", "BASE64") != nullptr;
}

cjson_ptr body_tree(const char *image1_base64, const char *image2_base64)
{
    cjson_ptr json(cJSON_CreateArray());
    if (!json || !add_image(json.get(), image1_base64) || !add_image(json.get(), image2_base64))
        return nullptr;
    return json;
}

// The length of TEXT (up to its first zero byte, as the tree holds it)
// once written as the content of a JSON string, escaped as cJSON escapes.
std::size_t escaped_length(const char *text)
{
    std::size_t length = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != 0; ++c) {
        if (*c == '"' || *c == '\\' || *c == '\b' || *c == '\f' || *c == '\n' || *c == '\r' ||
            *c == '\t')
            length += 2;
        else if (*c < 0x20)
            length += 6; // \u00XX
        else
            length += 1;
    }
    return length;
}

int match_faces(double *faceMatch, const std::string &access_token,
                const char *file1, const char *file2)
{
    // Both side files are written before any transfer handle exists; the
    // texts live on inside the body, so they go when it is built.
    std::string body;
    {
        std::string image1_base64 = getbase64(file1);
        std::string image2_base64 = getbase64(file2);
        body = faceMatch_body(image1_base64, image2_base64);
    }
    // An unbuilt body must never reach the transfer: with no body set,
    // libcurl would send standard input instead.
    if (body.empty()) {
        report(object_name, "out of memory, request body not built");
        return 1;
    }

    curl_ptr handle = new_transfer();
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
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &faceMatch_result);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, faceMatch_callback);
    if (perform(handle.get()) != 0)
        return 1;

    std::string shown;
    double score = 0.0;
    if (read_faceMatch_reply(faceMatch_result.text, shown, &score) != 0) {
        report(object_name, "out of memory");
        return 1;
    }
    write_all(STDOUT_FILENO, shown);
    *faceMatch = score;
    return 0;
}

} // namespace

std::size_t faceMatch_callback(char *ptr, std::size_t size, std::size_t nmemb, void *stream)
{
    return append_reply(ptr, size, nmemb, stream);
}

std::string faceMatch_body(const std::string &image1_base64, const std::string &image2_base64)
{
    json_use_own_allocator();
    try {
        // The layout around the two texts is what the same tree prints with
        // both texts empty; with the texts' escaped lengths that sizes the
        // body once, so it is printed in place instead of into a buffer that
        // doubles (and copies) as it grows.
        cjson_ptr frame = body_tree("", "");
        cjson_text framed(frame ? cJSON_Print(frame.get()) : nullptr);
        cjson_ptr tree = body_tree(image1_base64.c_str(), image2_base64.c_str());
        if (!framed || !tree)
            return {};
        // cJSON's printer wants a few bytes more than it writes.
        const std::size_t spare = 8;
        std::size_t size = std::strlen(framed.get()) + escaped_length(image1_base64.c_str()) +
                           escaped_length(image2_base64.c_str()) + spare;
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            cjson_text printed(cJSON_Print(tree.get()));
            return printed ? std::string(printed.get()) : std::string();
        }
        std::string body(size, '\0');
        if (!cJSON_PrintPreallocated(tree.get(), body.data(), static_cast<int>(size), 1))
            return {};
        body.resize(std::strlen(body.c_str()));
        return body;
    } catch (const std::bad_alloc &) {
        return {};
    }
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
                   const char *file1, const char *file2)
{
    try {
        return match_faces(faceMatch, access_token, file1, file2);
    } catch (const std::bad_alloc &) {
        report(object_name, "out of memory");
        return 1;
    }
}
