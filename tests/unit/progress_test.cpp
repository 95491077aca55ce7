// The progress line on a real pseudo-terminal.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "progress.h"

namespace {

void set_width(int terminal, unsigned short columns)
{
    winsize size{24, columns, 0, 0};
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
}

std::string received(int master)
{
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(n));
    return all;
}

// A terminal that narrows while the line is shown still shows what was
// drawn wider: blanking covers the widest line drawn, not the last.
TEST(progress, blanking_covers_the_widest_line_after_the_terminal_narrows)
{
    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    set_width(terminal, 80);
    int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(terminal, STDERR_FILENO), STDERR_FILENO);
    unsetenv("FACEMATCH_PROGRESS");

    progress_busy(5.0);
    std::string wide = received(master);
    set_width(terminal, 10);
    progress_busy(4.0);
    progress_clear();
    std::string after = received(master);

    dup2(saved, STDERR_FILENO);
    close(saved);
    close(terminal);
    close(master);

    const std::string line = "facematch: the service is busy; trying again in 5 s";
    ASSERT_EQ(wide, "\r" + line);
    // Drawn again within 9 columns, then blanked over all 51.
    EXPECT_EQ(after, "\r" + line.substr(0, 9) + "\r" + std::string(line.size(), ' ') + "\r");
}

} // namespace
