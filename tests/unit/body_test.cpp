// The request body: cJSON's formatted layout of the two image objects.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "json.h"
#include "service.h"

namespace {

std::string body_of(const std::string &image1, const std::string &image2)
{
    cjson_text body = faceMatch_body(image1, image2);
    EXPECT_TRUE(body);
    return body ? std::string(body.get()) : std::string();
}

TEST(faceMatch_body, seven_lines_with_escaped_line_breaks)
{
    const std::string first = "AAEC/+8=\nYWJj\n";
    const std::string second = "aGVsbG8K\n";
    EXPECT_EQ(body_of(first, second),
              "[{\n"
              "\t\t\"image\":\t\"AAEC/+8=\\nYWJj\\n\",\n"
              "\t\t\"image_type\":\t\"BASE64\"\n"
              "\t}, {\n"
              "\t\t\"image\":\t\"aGVsbG8K\\n\",\n"
              "\t\t\"image_type\":\t\"BASE64\"\n"
              "\t}]");
}

TEST(faceMatch_body, empty_texts)
{
    EXPECT_EQ(body_of("", ""),
              "[{\n\t\t\"image\":\t\"\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}, {\n"
              "\t\t\"image\":\t\"\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}]");
}

// Whatever a utility writes, the body stays JSON that holds it unchanged.
TEST(faceMatch_body, any_text_parses_back_unchanged)
{
    const std::string texts[][2] = {
        {"quote \" and backslash \\", "tab\tcr\r"},
        {"\x01\x1f control", "\xE5\x9B\xBE bytes \xFF\xFE"},
        {std::string(3 << 20, 'Q') + "\n", "x"},
    };
    for (const auto &pair : texts) {
        std::string body = body_of(pair[0], pair[1]);
        bool out_of_memory = false;
        cjson_ptr tree = json_parse(body.c_str(), &out_of_memory);
        ASSERT_TRUE(tree);
        ASSERT_EQ(cJSON_GetArraySize(tree.get()), 2);
        for (int i = 0; i < 2; ++i) {
            const cJSON *object = cJSON_GetArrayItem(tree.get(), i);
            EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, "image")),
                         pair[i].c_str());
            EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, "image_type")),
                         "BASE64");
        }
    }
}

} // namespace
