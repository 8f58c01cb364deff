/*
 * Launches three real commands and turns the event loop until the reaper has dropped the two short
 * ones, then kills the third and checks that no child process remains.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "hotkey/kchildreaper.h"
#include "hotkey/khotkey.h"
#include "testsupport.h"

namespace {

using ktarvex::server::KChildReaper;
using ktarvex::server::launchDetached;

// A command that ends is reaped from the event loop, leaving no zombie; one still running stays
// watched.
TEST(KChildReaper, ReapsCommandsThatEndAndKeepsWatchingTheOthers)
{
    KChildReaper reaper;
    std::string error;
    ASSERT_TRUE(launchDetached("sleep 600", reaper, &error)) << error;
    ASSERT_TRUE(launchDetached("true", reaper, &error)) << error;
    ASSERT_TRUE(launchDetached("\"sh\" -c \"exit 3\"", reaper, &error)) << error;
    // The first launched is the sleeper. It is read before the event loop turns, while all three
    // are still listed.
    const pid_t sleeper = reaper.watched().at(0);
    EXPECT_EQ(reaper.watched().size(), 3u);
    EXPECT_TRUE(testsupport::waitUntil([&] { return reaper.watched().size() == 1; }, 20000));
    EXPECT_EQ(reaper.watched(), std::vector<pid_t>{sleeper});
    ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(testsupport::waitUntil([&] { return reaper.watched().empty(); }, 20000));
    errno = 0;
    // A zombie would be returned by its pid; ECHILD means there is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
