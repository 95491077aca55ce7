// The side file an image's Base64 text is written to, held open so that the
// text is read from the very file the utility wrote.
#ifndef FACEMATCH_SIDE_FILE_H
#define FACEMATCH_SIDE_FILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class side_file {
public:
    // Takes FD, the open side file called NAME; -1 for none.
    side_file(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    side_file(side_file &&other) noexcept : name_(std::move(other.name_)), fd_(other.fd_) { other.fd_ = -1; }
    side_file(const side_file &) = delete;
    side_file &operator=(const side_file &) = delete;
    ~side_file();

    const std::string &name() const { return name_; }

    // The text is the file from its start up to its first zero byte (it is
    // a C string); without a file it is empty.

    // Up to SIZE bytes of the text from OFFSET into BUFFER: how many, 0 at
    // the text's end, -1 after a read error, which is reported.
    long read_text(std::uint64_t offset, char *buffer, std::size_t size) const;

    // Hands the whole text to PIECE in pieces. False after a read error.
    bool read(const std::function<void(std::string_view)> &piece) const;

private:
    std::string name_;
    int fd_ = -1;
};

// Runs the platform's base64 utility on PHOTONAME into the side file
// PHOTONAME + "_base64", which stays in place, and returns that file, open,
// with its text exactly as written (no file when the side file could not be
// made, which is reported; the utility's own complaints reach standard
// error and leave the text empty).
side_file getbase64(const std::string &photoname);

#endif
