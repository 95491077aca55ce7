// The face-match request: both images, Base64-encoded, POSTed as JSON to
// version 3 of the service's face-match endpoint.
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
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

// The body's layout around the two texts: cJSON's formatted print of
// [{"image": TEXT1, "image_type": "BASE64"}, {"image": TEXT2, ...}].
constexpr std::string_view body_start = "[{\n\t\t\"image\":\t\"";
constexpr std::string_view body_between = "\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}, {\n\t\t\"image\":\t\"";
constexpr std::string_view body_end = "\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}]";

bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// What stands in a JSON string, as cJSON writes it, for C, a character
// that needs_escape.
std::string_view escape_of(unsigned char c, char (&spelled)[7])
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
        break;
    }
    static const char hex[] = "0123456789abcdef";
    spelled[0] = '\\';
    spelled[1] = 'u';
    spelled[2] = '0';
    spelled[3] = '0';
    spelled[4] = hex[c >> 4];
    spelled[5] = hex[c & 0xf];
    return {spelled, 6};
}

// How many bytes at the start of TEXT stand for themselves in a JSON
// string. Eight at a time: Base64 text is long runs of plain characters
// between line breaks.
std::size_t plain_prefix(std::string_view text)
{
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        bool control = ((word - ones * 0x20) & ~word & highs) != 0;
        if (control || has_zero_byte(word ^ (ones * '"')) || has_zero_byte(word ^ (ones * '\\')))
            break;
    }
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Walks TEXT as it is escaped in a JSON string: PLAIN(run) for each run
// that stands for itself, ESCAPED(spelling) for each character that does not.
template <typename Plain, typename Escaped>
void walk_escaped(std::string_view text, Plain plain, Escaped escaped)
{
    char spelled[7];
    while (!text.empty()) {
        std::size_t run = plain_prefix(text);
        plain(text.substr(0, run));
        if (run == text.size())
            break;
        escaped(escape_of(static_cast<unsigned char>(text[run]), spelled));
        text.remove_prefix(run + 1);
    }
}

std::size_t json_escaped_length(std::string_view text)
{
    std::size_t length = 0;
    walk_escaped(text, [&](std::string_view run) { length += run.size(); },
                 [&](std::string_view spelling) { length += spelling.size(); });
    return length;
}

void append_json_escaped(std::string &body, std::string_view text)
{
    walk_escaped(text, [&](std::string_view run) { body += run; },
                 [&](std::string_view spelling) { body += spelling; });
}

// The escaped length of FILE's text; *READABLE false (and the text taken as
// empty) after a read error.
std::size_t escaped_text_length(const side_file &file, bool *readable)
{
    std::size_t length = 0;
    *readable = file.read([&](std::string_view piece) { length += json_escaped_length(piece); });
    return *readable ? length : 0;
}

// Appends FILE's text escaped; a text that fails to read part way is taken
// back out, as if it had failed at once.
void append_text(std::string &body, const side_file &file)
{
    std::size_t start = body.size();
    if (!file.read([&](std::string_view piece) { append_json_escaped(body, piece); }))
        body.resize(start);
}

int match_faces(double *faceMatch, const std::string &access_token,
                const char *file1, const char *file2)
{
    // Both side files are written before any transfer handle exists; their
    // texts go straight from the files into the body.
    std::string body;
    {
        side_file image1_base64 = getbase64(file1);
        side_file image2_base64 = getbase64(file2);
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

std::string faceMatch_body(const side_file &image1, const side_file &image2)
{
    // Read from the files twice, to size the body once, rather than held
    // in buffers of their own: the texts are the bulk of the body.
    try {
        bool readable1;
        bool readable2;
        std::size_t length1 = escaped_text_length(image1, &readable1);
        std::size_t length2 = escaped_text_length(image2, &readable2);
        std::string body;
        body.reserve(body_start.size() + length1 + body_between.size() + length2 + body_end.size());
        body += body_start;
        if (readable1)
            append_text(body, image1);
        body += body_between;
        if (readable2)
            append_text(body, image2);
        body += body_end;
        return body;
    } catch (const std::bad_alloc &) {
        return {};
    } catch (const std::length_error &) {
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
