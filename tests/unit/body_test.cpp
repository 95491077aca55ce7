// The request body: cJSON's formatted layout of the two image objects,
// streamed from the side files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "body.h"
#include "json.h"
#include "side_texts.h"

namespace {

// What cJSON's own printer makes of the same objects, holding copies.
std::string printed_by_cjson(const std::string &image1, const std::string &image2)
{
    json_use_own_allocator();
    cjson_ptr array(cJSON_CreateArray());
    for (const std::string *text : {&image1, &image2}) {
        cJSON *object = cJSON_CreateObject();
        cJSON_AddItemToArray(array.get(), object);
        cJSON_AddStringToObject(object, "image", text->c_str());
        cJSON_AddStringToObject(object, "image_type", "BASE64");
    }
    cjson_text printed(cJSON_Print(array.get()));
    return printed ? printed.get() : "";
}

std::string all_bytes()
{
    std::string text;
    for (int c = 1; c < 256; ++c)
        text += static_cast<char>(c);
    return text;
}

struct layout_case {
    const char *what;
    std::string first;   // the side files' texts
    std::string second;
    std::string body;    // exactly, or empty for "as cJSON prints it"
};

const layout_case layout_cases[] = {
    {"seven lines with escaped line breaks", "AAEC/+8=\nYWJj\n", "aGVsbG8K\n",
     "[{\n"
     "\t\t\"image\":\t\"AAEC/+8=\\nYWJj\\n\",\n"
     "\t\t\"image_type\":\t\"BASE64\"\n"
     "\t}, {\n"
     "\t\t\"image\":\t\"aGVsbG8K\\n\",\n"
     "\t\t\"image_type\":\t\"BASE64\"\n"
     "\t}]"},
    {"empty texts", "", "",
     "[{\n\t\t\"image\":\t\"\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}, {\n"
     "\t\t\"image\":\t\"\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}]"},
    // Whatever a utility writes, the body is what cJSON prints for it.
    {"every byte 1-255", all_bytes(), all_bytes() + all_bytes(), ""},
    {"quote, backslash, tab, cr", "quote \" and backslash \\", "tab\tcr\r", ""},
    {"controls and bytes that are not UTF-8", "\x01\x1f control", "\xE5\x9B\xBE bytes \xFF\xFE", ""},
    {"every short escape", "\b\f\n\r\t\"\\\x7f", std::string(1000, '\n'), ""},
    {"text ends at a zero byte", std::string("before\0after", 12), "\x1f", ""},
    {"3 MiB line", std::string(3 << 20, 'Q') + "\n", "x", ""},
    // Escapes on both sides of where the file is read in pieces.
    {"escapes across pieces", std::string(65535, 'Q') + "\"\n\x01" + std::string(70000, '\\'),
     std::string(200000, '\n'), ""},
};

TEST(faceMatch_body, layout_and_escapes_in_any_chunks)
{
    for (const layout_case &row : layout_cases) {
        SCOPED_TRACE(row.what);
        std::string first = row.first.substr(0, row.first.find('\0'));
        std::string expected = row.body.empty() ? printed_by_cjson(first, row.second) : row.body;
        side_file image1 = side_file_holding(row.first);
        side_file image2 = side_file_holding(row.second);
        faceMatch_body body(image1, image2);
        EXPECT_EQ(body.length(), expected.size());
        // However libcurl asks for it, and as often as it starts again.
        for (std::size_t chunk : {1, 7, 16384, 1 << 20}) {
            body.rewind();
            EXPECT_EQ(streamed(body, chunk), expected) << "in chunks of " << chunk;
        }
    }
}

// A side file that could not be made counts as an empty text.
TEST(faceMatch_body, no_side_file_is_an_empty_text)
{
    side_file gone("gone", -1);
    side_file image2 = side_file_holding("YQ==\n");
    faceMatch_body body(gone, image2);
    EXPECT_EQ(streamed(body, 4096), printed_by_cjson("", "YQ==\n"));
}

// The length went out before the body, so a text that fails to read or
// changes part way aborts the body with a message naming its file.
TEST(faceMatch_body, failure_part_way_aborts_naming_the_file)
{
    std::string big(200000, 'Q');
    struct {
        const char *what;
        void (*spoil)(int fd);
        const char *message;
    } rows[] = {
        {"read error", [](int fd) {
             int directory = open("/", O_RDONLY | O_DIRECTORY);
             ASSERT_EQ(dup2(directory, fd), fd);
             close(directory);
         }, "text: Is a directory\n"},
        {"text grew", [](int fd) { ASSERT_EQ(pwrite(fd, "more", 4, 200000), 4); }, "text: changed while being sent\n"},
        {"text shrank", [](int fd) { ASSERT_EQ(ftruncate(fd, 100), 0); }, "text: changed while being sent\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        int fd = -1;
        side_file image1 = side_file_holding(big, &fd);
        side_file image2 = side_file_holding("x");
        faceMatch_body body(image1, image2);
        char start[100];
        ASSERT_EQ(body.read(start, sizeof start), 100);
        row.spoil(fd);
        testing::internal::CaptureStderr();
        bool failed = false;
        std::string rest = streamed(body, 1 << 20, &failed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
        EXPECT_TRUE(failed);
        EXPECT_LT(100 + rest.size(), body.length());
    }
}

// libcurl rewinds when it sends the request again, wherever the body
// stood: the body must start whole, not go on with text escaped before.
TEST(faceMatch_body, rewind_part_way_starts_the_body_whole)
{
    std::string first = std::string(150000, 'Q') + "\n" + std::string(50000, 'R');
    std::string second = std::string(100000, 'S') + "\n";
    std::string expected = printed_by_cjson(first, second);
    side_file image1 = side_file_holding(first);
    side_file image2 = side_file_holding(second);
    faceMatch_body body(image1, image2);
    ASSERT_EQ(body.length(), expected.size());
    // In the first text past its first piece, between the texts, in the
    // second text, and one byte before the end.
    for (std::size_t stop : {std::size_t(70000), first.size() + 40, expected.size() - 20000,
                             expected.size() - 1}) {
        SCOPED_TRACE(stop);
        body.rewind();
        std::string part(stop, '\0');
        std::size_t got = 0;
        while (got < stop) {
            long n = body.read(&part[got], std::min<std::size_t>(stop - got, 16384));
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(part, expected.substr(0, stop));
        body.rewind();
        EXPECT_EQ(streamed(body, 7000), expected);
    }
}

// A side file that cannot be read when the body is sized counts as an empty
// text from then on: the body sent is the one whose length went out.
TEST(faceMatch_body, unreadable_when_sized_sends_an_empty_text)
{
    int fd = -1;
    side_file image1 = side_file_holding("QUJD\n", &fd);
    int directory = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(dup2(directory, fd), fd);
    close(directory);
    side_file image2 = side_file_holding("YQ==\n");
    testing::internal::CaptureStderr();
    faceMatch_body body(image1, image2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "text: Is a directory\n");
    std::string expected = printed_by_cjson("", "YQ==\n");
    EXPECT_EQ(body.length(), expected.size());
    bool failed = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(streamed(body, 4096, &failed), expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(failed);
}

} // namespace
