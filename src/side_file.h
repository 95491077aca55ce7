// The side file an image's Base64 text is written to, held open so that the
// text is read from the very file the utility wrote.
#ifndef FACEMATCH_SIDE_FILE_H
#define FACEMATCH_SIDE_FILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

class side_file {
public:
    // Takes FD, the open side file called NAME; -1 for none.
    side_file(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    side_file(side_file &&other) noexcept;
    side_file(const side_file &) = delete;
    side_file &operator=(const side_file &) = delete;
    // Finishes first: no utility outlives its side file.
    ~side_file();

    const std::string &name() const { return name_; }

    // True when memory ran out while the file was being made or its
    // utility started: the text is then not the image's, and must not be
    // sent.
    bool out_of_memory() const { return out_of_memory_; }

    // Waits for the utility writing the file, if it still runs, passes on
    // what it said on standard error, and reports why there is no file, if
    // there is none; once, however often it is called.
    void finish();

    // The text is the file from its start up to its first zero byte (it is
    // a C string); without a file it is empty. Only once finished.

    // Up to SIZE bytes of the text from OFFSET into BUFFER: how many, 0 at
    // the text's end, -1 after a read error, which is reported.
    long read_text(std::uint64_t offset, char *buffer, std::size_t size) const;

    // Hands the whole text to PIECE in pieces. False after a read error.
    bool read(const std::function<void(std::string_view)> &piece) const;

private:
    friend side_file start_base64(const std::string &photoname);
    // start_base64's work; throws std::bad_alloc.
    static side_file start(const std::string &photoname);

    // Why there is no file, said by finish: CAUSE, or ERROR's text when
    // CAUSE is NULL, about the utility when UTILITY, else about the file.
    void fail(const char *cause, int error, bool utility = false);

    std::string name_;
    int fd_ = -1;
    pid_t child_ = -1;     // the utility, until it has been waited for
    int said_ = -1;        // what the utility writes on its standard error
    bool failed_ = false;  // a failure not yet reported
    bool utility_failed_ = false;
    bool out_of_memory_ = false;
    const char *cause_ = nullptr;
    int error_ = 0;
};

// Opens the side file PHOTONAME + "_base64" and starts the platform's base64
// utility on PHOTONAME writing into it, without waiting: the encoding runs
// while the program goes on. The file stays in place after the run. Nothing
// is reported yet: finish says what went wrong, in order, when the text is
// needed (running out of memory is left to the caller: out_of_memory). A side file that cannot be made, is not a regular file, belongs to
// another user or has other links gives no file (an empty text); one of the
// caller's own is emptied and set to mode 0600, a new one made so.
side_file start_base64(const std::string &photoname);

// start_base64, then finish: the side file with its text exactly as written
// (the utility's own complaints reach standard error and leave it empty).
side_file getbase64(const std::string &photoname);

#endif
