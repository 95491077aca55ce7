// The side file an image's Base64 text is written to, held open so that the
// text is read from the very file the utility wrote.
#ifndef FACEMATCH_SIDE_FILE_H
#define FACEMATCH_SIDE_FILE_H

#include <functional>
#include <string>
#include <string_view>

class side_file {
public:
    side_file() = default;
    // Takes FD, the open side file called NAME; -1 for none.
    side_file(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    side_file(side_file &&other) noexcept : name_(std::move(other.name_)), fd_(other.fd_) { other.fd_ = -1; }
    side_file(const side_file &) = delete;
    side_file &operator=(const side_file &) = delete;
    ~side_file();

    int fd() const { return fd_; }

    // Hands the text, from the file's start up to its first zero byte (the
    // text is a C string), to PIECE in pieces; without a file, nothing.
    // False after a read error, which is reported.
    bool read(const std::function<void(std::string_view)> &piece) const;

private:
    std::string name_;
    int fd_ = -1;
};

#endif
