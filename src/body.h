// The face-match request body, streamed from the two side files: cJSON's
// formatted print of [{"image": TEXT1, "image_type": "BASE64"},
// {"image": TEXT2, "image_type": "BASE64"}], escaped as it is sent, so the
// texts are never held in memory whole.
#ifndef FACEMATCH_BODY_H
#define FACEMATCH_BODY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "side_file.h"

class faceMatch_body {
public:
    // Sizes the body from the texts of IMAGE1 and IMAGE2, which it reads
    // from again as it is sent; both must outlive it. A side file that cannot
    // be read now counts as an empty text (the error is reported). Throws
    // std::bad_alloc.
    faceMatch_body(const side_file &image1, const side_file &image2);
    faceMatch_body(const faceMatch_body &) = delete;
    faceMatch_body &operator=(const faceMatch_body &) = delete;

    // The body's length in bytes: exactly what read hands out in all.
    std::uint64_t length() const { return length_; }

    // The next bytes of the body, at most SIZE, into BUFFER: how many, 0 at
    // the body's end, -1 when a side file failed to read or its text changed
    // since it was sized (reported). Throws std::bad_alloc.
    long read(char *buffer, std::size_t size);

    // Starts the body again from its first byte.
    void rewind();

private:
    bool next_piece();

    const side_file *images_[2];
    bool readable_[2];
    std::uint64_t escaped_length_[2] = {0, 0};
    std::uint64_t length_ = 0;
    std::unique_ptr<char[]> piece_;
    // Where the body stands: its part (layout, text, layout, text, layout),
    // the offset in the part's layout or side file, how much of the part's
    // text has been escaped, and escaped text not yet handed out.
    int part_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t escaped_ = 0;
    std::string pending_;
    std::size_t pending_at_ = 0;
};

#endif
