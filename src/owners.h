// Owners for the C libraries' resources, so every path releases them.
#ifndef FACEMATCH_OWNERS_H
#define FACEMATCH_OWNERS_H

#include <memory>

#include <cjson/cJSON.h>
#include <curl/curl.h>

struct curl_deleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

struct curl_text_deleter {
    void operator()(char *text) const { curl_free(text); }
};
using curl_text = std::unique_ptr<char, curl_text_deleter>;

struct cjson_deleter {
    void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

struct cjson_text_deleter {
    void operator()(char *text) const { cJSON_free(text); }
};
using cjson_text = std::unique_ptr<char, cjson_text_deleter>;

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
