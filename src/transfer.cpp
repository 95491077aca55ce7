#include "transfer.h"

#include <climits>

#include <unistd.h>

#include "output.h"

curl_ptr new_transfer()
{
    curl_ptr handle(curl_easy_init());
    if (!handle)
        write_all(STDERR_FILENO, "curl_easy_init() failed.");
    return handle;
}

int perform(CURL *handle)
{
    CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_OK)
        return 0;
    write_all(STDERR_FILENO, "curl_easy_perform() failed: ");
    write_all(STDERR_FILENO, curl_easy_strerror(code));
    write_all(STDERR_FILENO, "\n");
    return 1;
}

bool append_escaped(CURL *handle, std::string &address, const std::string &text)
{
    if (text.size() > INT_MAX)
        return false;
    curl_text escaped(curl_easy_escape(handle, text.data(), static_cast<int>(text.size())));
    if (!escaped)
        return false;
    address += escaped.get();
    return true;
}
