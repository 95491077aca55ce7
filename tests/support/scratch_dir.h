// A fixture with a folder of its own under /tmp, made before each test and
// removed, with all in it, after.
#ifndef FACEMATCH_TESTS_SCRATCH_DIR_H
#define FACEMATCH_TESTS_SCRATCH_DIR_H

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

class scratch_dir_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/facematch-unit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

#endif
