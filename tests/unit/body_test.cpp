// The request body: cJSON's formatted layout of the two image objects.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "json.h"
#include "service.h"
#include "side_texts.h"

namespace {

std::string body_of(const std::string &image1, const std::string &image2)
{
    std::string body = faceMatch_body(side_file_holding(image1), side_file_holding(image2));
    EXPECT_FALSE(body.empty());
    return body;
}

// What cJSON's own printer makes of the same objects, holding copies.
std::string printed_by_cjson(const std::string &image1, const std::string &image2)
{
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

// A side file that could not be made counts as an empty text.
TEST(faceMatch_body, no_side_file_is_an_empty_text)
{
    EXPECT_EQ(faceMatch_body(side_file("gone", -1), side_file_holding("YQ==\n")),
              "[{\n\t\t\"image\":\t\"\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}, {\n"
              "\t\t\"image\":\t\"YQ==\\n\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}]");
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
        {"\b\f\n\r\t\"\\\x7f", std::string(1000, '\n')},
        {std::string("before\0after", 12), "\x1f"},
        {std::string(3 << 20, 'Q') + "\n", "x"},
        // Escapes on both sides of where the file is read in pieces.
        {std::string(65535, 'Q') + "\"\n\x01" + std::string(70000, '\\'), std::string(200000, '\n')},
    };
    for (const auto &pair : texts) {
        std::string body = body_of(pair[0], pair[1]);
        // Printed in place into a buffer sized beforehand: every escape
        // must have been counted right, or the text would be cut short.
        EXPECT_EQ(body, printed_by_cjson(pair[0], pair[1]));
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
