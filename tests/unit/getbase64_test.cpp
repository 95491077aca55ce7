// getbase64 against the platform's real base64 utility.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <functional>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "side_file.h"
#include "scratch_dir.h"
#include "side_texts.h"

namespace {

class getbase64_test : public scratch_dir_test {
protected:
    static void write_file(const std::string &name, const std::string &content)
    {
        std::ofstream(name, std::ios::binary) << content;
    }
    static std::string read_file(const std::string &name)
    {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // getbase64 on NAME, with what it wrote on standard error.
    static std::string encode(const std::string &name, std::string *messages)
    {
        testing::internal::CaptureStderr();
        std::string text = text_of(getbase64(name));
        *messages = testing::internal::GetCapturedStderr();
        return text;
    }

    // The temporary names left in the folder, one a line.
    std::string temporaries() const
    {
        std::string left;
        DIR *folder = opendir(dir_.c_str());
        for (dirent *entry; folder != nullptr && (entry = readdir(folder)) != nullptr;)
            if (std::string(entry->d_name).rfind(".facematch-", 0) == 0)
                left += std::string(entry->d_name) + "\n";
        if (folder != nullptr)
            closedir(folder);
        return left;
    }
};

TEST_F(getbase64_test, text_as_written_line_breaks_included)
{
    struct {
        std::string content, base64;
    } cases[] = {
        {"hello\n", "aGVsbG8K\n"},
        {std::string("\xfb\xff\xbf", 3), "+/+/\n"},
        {"", ""},
        // 60 bytes make 80 columns: the utility wraps at 76.
        {std::string(60, 'A'),
         "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\nQUFB\n"},
    };
    for (const auto &c : cases) {
        write_file(path("photo.jpg"), c.content);
        std::string messages;
        EXPECT_EQ(encode(path("photo.jpg"), &messages), c.base64);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(read_file(path("photo.jpg_base64")), c.base64);
    }
}

TEST_F(getbase64_test, awkward_paths_reach_the_utility_unchanged)
{
    const std::string names[] = {"-n", "--help", "my photo; $(touch pwned) `id`.jpg", std::string(200, 'p')};
    for (const std::string &name : names) {
        write_file(path(name), "hello\n");
        std::string messages;
        EXPECT_EQ(encode(path(name), &messages), "aGVsbG8K\n") << name;
        EXPECT_EQ(read_file(path(name + "_base64")), "aGVsbG8K\n") << name;
        EXPECT_EQ(messages, "");
    }
    EXPECT_NE(access(path("pwned").c_str(), F_OK), 0);
    // A relative path that begins with a dash.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::string messages;
    EXPECT_EQ(encode("-n", &messages), "aGVsbG8K\n");
    write_file(path("-"), "hi");
    EXPECT_EQ(encode("-", &messages), "aGk=\n");
    EXPECT_EQ(read_file(path("-_base64")), "aGk=\n");
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(getbase64_test, missing_image_leaves_an_empty_side_file)
{
    std::string messages;
    EXPECT_EQ(encode(path("absent.jpg"), &messages), "");
    EXPECT_NE(messages.find("absent.jpg: No such file or directory"), std::string::npos) << messages;
    struct stat st;
    ASSERT_EQ(stat(path("absent.jpg_base64").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(getbase64_test, old_side_file_is_overwritten_whole)
{
    write_file(path("photo.jpg"), "hi");
    write_file(path("photo.jpg_base64"), std::string(1000, 'z'));
    std::string messages;
    EXPECT_EQ(encode(path("photo.jpg"), &messages), "aGk=\n");
    EXPECT_EQ(read_file(path("photo.jpg_base64")), "aGk=\n");
}

// The text comes from the very file the utility wrote, whatever has the
// name by the time the body is built.
TEST_F(getbase64_test, text_is_read_from_the_file_written_not_the_name)
{
    write_file(path("photo.jpg"), "hello\n");
    side_file written = getbase64(path("photo.jpg"));
    ASSERT_EQ(rename(path("photo.jpg_base64").c_str(), path("moved").c_str()), 0);
    write_file(path("photo.jpg_base64"), "c3dhcHBlZAo=\n");
    EXPECT_EQ(text_of(written), "aGVsbG8K\n");
    // Read twice (the body is sized first), the same text both times.
    EXPECT_EQ(text_of(written), "aGVsbG8K\n");
}

// Whatever stands at the side file's name is replaced as a name, never
// written through or waited on.
TEST_F(getbase64_test, whatever_has_the_name_is_replaced_not_written_through)
{
    write_file(path("photo.jpg"), std::string(200000, 'x'));
    const std::string text = text_of(getbase64(path("photo.jpg")));
    write_file(path("precious"), "keep me");
    struct {
        const char *what;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"a link", [&](const std::string &name) { ASSERT_EQ(symlink(path("precious").c_str(), name.c_str()), 0); }},
        {"a hard link", [&](const std::string &name) { ASSERT_EQ(link(path("precious").c_str(), name.c_str()), 0); }},
        {"a FIFO", [](const std::string &name) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }},
        {"a file of mode 0666", [](const std::string &name) {
             write_file(name, "an earlier text");
             ASSERT_EQ(chmod(name.c_str(), 0666), 0);
         }},
    };
    for (const auto &c : cases) {
        unlink(path("photo.jpg_base64").c_str());
        c.plant(path("photo.jpg_base64"));
        std::string messages;
        EXPECT_EQ(encode(path("photo.jpg"), &messages), text) << c.what;
        EXPECT_EQ(messages, "") << c.what;
        struct stat st;
        ASSERT_EQ(lstat(path("photo.jpg_base64").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        EXPECT_EQ(read_file(path("photo.jpg_base64")), text) << c.what;
        EXPECT_EQ(read_file(path("precious")), "keep me") << c.what;
    }
    EXPECT_EQ(temporaries(), "");
}

// Someone who opened the earlier side file before the run reads the
// earlier text through it, never the new one.
TEST_F(getbase64_test, an_earlier_side_file_held_open_never_sees_the_new_text)
{
    write_file(path("photo.jpg"), "hello\n");
    write_file(path("photo.jpg_base64"), "ZWFybGllcgo=\n");
    ASSERT_EQ(chmod(path("photo.jpg_base64").c_str(), 0666), 0);
    std::ifstream held(path("photo.jpg_base64"), std::ios::binary);
    side_file written = getbase64(path("photo.jpg"));
    EXPECT_EQ(text_of(written), "aGVsbG8K\n");
    std::ostringstream seen;
    seen << held.rdbuf();
    EXPECT_EQ(seen.str(), "ZWFybGllcgo=\n");
}

// A photo that is not a file of bytes is not encoded: no utility on a FIFO
// (it would hang) or a device (it would never end).
TEST_F(getbase64_test, photo_that_is_not_a_regular_file_is_refused)
{
    ASSERT_EQ(mkfifo(path("fifo.jpg").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", path("zero.jpg").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder.jpg").c_str(), 0700), 0);
    // A socket cannot be opened at all (ENXIO): refused alike.
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path("socket.jpg").size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path("socket.jpg").c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(listening);
    for (const char *name : {"fifo.jpg", "zero.jpg", "folder.jpg", "socket.jpg"}) {
        std::string messages;
        EXPECT_EQ(encode(path(name), &messages), "") << name;
        EXPECT_EQ(messages, path(name) + ": not a regular file\n");
        EXPECT_EQ(read_file(path(name) + "_base64"), "") << name;
    }
}

// A utility that fails part way (a full disk, a read error) or is killed
// leaves no text: what it wrote before is not the image's.
TEST_F(getbase64_test, text_of_a_utility_that_failed_is_not_taken)
{
    write_file(path("photo.jpg"), "hello\n");
    ASSERT_EQ(mkdir(path("bin").c_str(), 0700), 0);
    struct {
        const char *script, *said;
    } cases[] = {
        {"echo aGVs; echo 'base64: write error: No space left on device' >&2; exit 1",
         "base64: write error: No space left on device\n"},
        {"echo aGVs; kill -9 $$", "photo.jpg: base64 was ended by signal 9\n"},
    };
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    for (const auto &c : cases) {
        write_file(path("bin/base64"), std::string("#!/bin/sh\n") + c.script + "\n");
        ASSERT_EQ(chmod(path("bin/base64").c_str(), 0755), 0);
        setenv("PATH", (path("bin") + ":" + saved).c_str(), 1);
        std::string messages;
        std::string text = encode(path("photo.jpg"), &messages);
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(text, "") << c.script;
        EXPECT_EQ(messages, c.said[0] == 'p' ? dir_ + "/" + c.said : c.said);
        EXPECT_EQ(read_file(path("photo.jpg_base64")), "") << c.script;
    }
}

// With SIGCHLD ignored the utility's status is lost (the kernel reaps it):
// a text whose utility's end is unknown may be cut short, and is not taken.
TEST_F(getbase64_test, a_utility_whose_end_cannot_be_learnt_leaves_no_text)
{
    write_file(path("photo.jpg"), "hello\n");
    struct sigaction ignored {}, before {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignored, &before), 0);
    std::string messages;
    std::string text = encode(path("photo.jpg"), &messages);
    sigaction(SIGCHLD, &before, nullptr);
    EXPECT_EQ(text, "");
    EXPECT_EQ(messages, path("photo.jpg") + ": the end of base64 could not be learnt (No child processes)\n");
    EXPECT_EQ(read_file(path("photo.jpg_base64")), "");
}

TEST_F(getbase64_test, utility_missing_from_path)
{
    write_file(path("photo.jpg"), "hello\n");
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
    std::string messages;
    std::string text = encode(path("photo.jpg"), &messages);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(messages, "base64: No such file or directory\n");
}

// Started, the encoders run while the program goes on; what went wrong
// with each is said only when it is finished, first one first, so that the
// messages come in the order of the run whatever the timing.
TEST_F(getbase64_test, started_encoders_say_nothing_until_finished)
{
    write_file(path("photo.jpg"), "hello\n");
    ASSERT_EQ(mkfifo(path("fifo.jpg").c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    side_file missing = start_base64(path("absent.jpg"));
    side_file planted = start_base64(path("fifo.jpg"));
    side_file fine = start_base64(path("photo.jpg"));
    usleep(200000);
    std::string before = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    missing.finish();
    planted.finish();
    fine.finish();
    missing.finish(); // once only
    std::string after = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, "");
    std::string utility_said = path("absent.jpg") + ": No such file or directory\n";
    std::string refused = path("fifo.jpg") + ": not a regular file\n";
    ASSERT_GT(after.size(), utility_said.size() + refused.size()) << after;
    // The utility's own wording before the path is its own.
    EXPECT_EQ(after.substr(after.size() - refused.size() - utility_said.size()), utility_said + refused);
    EXPECT_EQ(text_of(fine), "aGVsbG8K\n");
}

} // namespace
