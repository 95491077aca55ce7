// Two photos checked against each other: neither may be the other's side
// file, by name or as the very file.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "photo_pair.h"
#include "scratch_dir.h"

namespace {

// Runs photos_apart on a table of photo pairs, with side files matched by name, through a symbolic
// link and through a hard link. For each row the test empties the scratch folder, runs the row's
// setup and makes the call while standard error is captured. Result and message must agree: true
// with silence, or false with a single refusal line.
class photos_apart_test : public scratch_dir_test {
protected:
    void make(const std::string &name) const { std::ofstream(path(name)) << "photo"; }
};

TEST_F(photos_apart_test, a_photo_that_is_the_other_side_file_is_refused_once)
{
    // In the two link rows neither name looks like the other's side file, so the refusal has to
    // come from comparing the files themselves.
    struct {
        const char *what;
        std::function<void()> setup;
        std::string first, second;
        std::string said; // empty: apart
    } cases[] = {
        {"two photos", [&] { make("a.jpg"); make("b.jpg"); }, "a.jpg", "b.jpg", ""},
        {"the same photo twice", [&] { make("a.jpg"); }, "a.jpg", "a.jpg", ""},
        {"the second the first's side file by name, absent", [] {}, "a.jpg", "a.jpg_base64",
         "a.jpg_base64: the side file of a.jpg"},
        {"the first the second's side file by name", [&] { make("a.jpg_base64"); }, "a.jpg_base64",
         "a.jpg", "a.jpg_base64: the side file of a.jpg"},
        {"a link to the other's side file", [&] {
             make("a.jpg_base64");
             ASSERT_EQ(symlink(path("a.jpg_base64").c_str(), path("l.jpg").c_str()), 0);
         }, "a.jpg", "l.jpg", "l.jpg: the side file of a.jpg"},
        {"a hard link of the other's side file", [&] {
             make("b.jpg_base64");
             ASSERT_EQ(link(path("b.jpg_base64").c_str(), path("h.jpg").c_str()), 0);
         }, "h.jpg", "b.jpg", "h.jpg: the side file of b.jpg"},
        {"a name ending in _base64 of no other photo", [&] { make("c.jpg_base64"); }, "a.jpg",
         "c.jpg_base64", ""},
        {"an earlier side file of another name beside it", [&] { make("a.jpg_base64"); make("b.jpg"); },
         "a.jpg", "b.jpg", ""},
    };
    for (const auto &c : cases) {
        // The star stands outside the quotes so that the shell expands it. Without this step a
        // side file made for one row would still be there for the next.
        std::string command = "rm -rf '" + dir_ + "'/*";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The pairs are bare names such as a.jpg, found only with the scratch folder as working
        // directory.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        c.setup();
        testing::internal::CaptureStderr();
        bool apart = photos_apart(c.first, c.second);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(chdir("/"), 0);
        EXPECT_EQ(apart, c.said.empty()) << c.what;
        if (c.said.empty())
            EXPECT_EQ(said, "") << c.what;
        else
            EXPECT_EQ(said, c.said + ", which the run replaces with that photo's Base64 text; not compared\n")
                << c.what;
    }
}

} // namespace
