// The side file an image's Base64 text is written to: a new file of this
// run's own, held open so that the text is read from the very file the
// utility wrote, whatever happens to its name.
#ifndef FACEMATCH_SIDE_FILE_H
#define FACEMATCH_SIDE_FILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

class side_file {
public:
    // Takes FD, the open side file called NAME; -1 for none.
    side_file(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    side_file(side_file &&other) noexcept;
    side_file(const side_file &) = delete;
    side_file &operator=(const side_file &) = delete;
    // Finishes first: no utility outlives its side file, and no temporary
    // name is left behind.
    ~side_file();

    const std::string &name() const { return name_; }

    // True when memory ran out while the file was being made or its
    // utility started: the text is then not the image's, and must not be
    // sent.
    bool out_of_memory() const { return out_of_memory_; }

    // Waits for the utility writing the file, if it still runs, passes on
    // what it said on standard error, keeps its text only if it succeeded,
    // gives the file its name and reports, in order, what went wrong; once,
    // however often it is called.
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

    // A failure of making the file or starting the utility, said by finish:
    // OBJECT and CAUSE, or ERROR's text when CAUSE is NULL.
    void note(std::string object, const char *cause, int error);
    // The utility has ended with STATUS: an unfinished text is dropped.
    void ended(int status);
    // Reads the text from here on through a descriptor of its own.
    void reopen();
    // Gives the text its name: the temporary name becomes the side file's.
    void publish();
    // Empties the file: its text is not the image's.
    void drop_text();

    struct failure {
        std::string object;
        const char *cause;
        int error;
    };

    std::string name_;
    std::string photo_;
    std::string temporary_; // the file's name until it is published; empty for none
    int fd_ = -1;
    pid_t child_ = -1; // the utility, until it has been waited for
    int said_ = -1;    // what the utility writes on its standard error
    bool finished_ = false;
    bool out_of_memory_ = false;
    std::vector<failure> failures_;
};

// Starts the platform's base64 utility on PHOTONAME, without waiting: the
// encoding runs while the program goes on. The utility writes into a new
// private file of this run's, made under a temporary name beside the image
// (or, where that folder cannot be written, in TMPDIR, for this run only);
// finish gives it the name PHOTONAME + "_base64", which then stays after
// the run, replacing whatever had that name. A photo that is not a regular
// file is not encoded. Nothing is reported yet: finish says what went
// wrong, in order, when the text is needed (running out of memory is left
// to the caller: out_of_memory).
side_file start_base64(const std::string &photoname);

// start_base64, then finish: the side file with its text exactly as written
// (the utility's own complaints reach standard error and leave it empty).
side_file getbase64(const std::string &photoname);

#endif
