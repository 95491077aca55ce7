// Arbitrary "Base64" texts: the body must be JSON that holds them unchanged,
// in the fixed seven-line layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.h"
#include "body.h"
#include "side_texts.h"

namespace {

bool holds(const cJSON *array, int index, const std::string &text)
{
    const cJSON *object = cJSON_GetArrayItem(array, index);
    const char *image = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, "image"));
    const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, "image_type"));
    return cJSON_GetArraySize(object) == 2 && image != nullptr && text == image &&
           type != nullptr && std::strcmp(type, "BASE64") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Texts are C strings (a side file's text ends at its first zero byte):
    // a zero byte ends the first, the second ends at the next.
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t cut = input.find('\0');
    std::string first = input.substr(0, cut);
    std::string second = cut == std::string::npos ? "" : input.substr(cut + 1);
    second = second.substr(0, second.find('\0'));

    side_file image1 = side_file_holding(first);
    side_file image2 = side_file_holding(second);
    faceMatch_body body(image1, image2);
    // Asked for in odd pieces, as a transfer may.
    const std::string printed = streamed(body, 1 + size % 97);
    if (printed.size() != body.length())
        std::abort();
    if (printed.size() < 19 || printed.compare(0, 15, "[{\n\t\t\"image\":\t\"") != 0 ||
        printed.compare(printed.size() - 4, 4, "\n\t}]") != 0)
        std::abort();

    bool out_of_memory = false;
    cjson_ptr tree = json_parse(printed.c_str(), &out_of_memory);
    if (!tree || !cJSON_IsArray(tree.get()) || cJSON_GetArraySize(tree.get()) != 2 ||
        !holds(tree.get(), 0, first) || !holds(tree.get(), 1, second))
        std::abort();

    // Escaped piece by piece, it must still be exactly what cJSON's own
    // printer writes for the same tree.
    cjson_text reference(cJSON_Print(tree.get()));
    if (!reference || printed != reference.get())
        std::abort();
    return 0;
}
