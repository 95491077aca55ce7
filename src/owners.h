// Owners for the C libraries' resources, so every path releases them.
#ifndef FACEMATCH_OWNERS_H
#define FACEMATCH_OWNERS_H

#include <memory>

#include <cjson/cJSON.h>
#include <curl/curl.h>

// Frees through the library's own release function.
template <auto release>
struct c_deleter {
    template <typename T>
    void operator()(T *resource) const { release(resource); }
};

using curl_ptr = std::unique_ptr<CURL, c_deleter<curl_easy_cleanup>>;
using curl_share_ptr = std::unique_ptr<CURLSH, c_deleter<curl_share_cleanup>>;
using curl_text = std::unique_ptr<char, c_deleter<curl_free>>;
using cjson_ptr = std::unique_ptr<cJSON, c_deleter<cJSON_Delete>>;
using cjson_text = std::unique_ptr<char, c_deleter<cJSON_free>>;

// A header list grows by curl_slist_append, which returns a new head
// (or NULL, leaving the old list intact), so it cannot be a plain unique_ptr.
class header_list {
public:
    header_list() = default;
    header_list(const header_list &) = delete;
    header_list &operator=(const header_list &) = delete;
    ~header_list() { curl_slist_free_all(head_); }

    // False when the entry could not be added.
    bool append(const char *entry)
    {
        curl_slist *grown = curl_slist_append(head_, entry);
        if (grown == nullptr)
            return false;
        head_ = grown;
        return true;
    }
    curl_slist *get() const { return head_; }

private:
    curl_slist *head_ = nullptr;
};

#endif
