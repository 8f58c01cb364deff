#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport.h"

namespace {

// A process left running as the second pass's user (a bench server, say) shares that user's
// inotify limits: the next pass must go to a uid of its own.
TEST(OtherUser, SecondPassAvoidsAUidThatAProcessRunsAs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root starts a process as another user";
    const uid_t first = testsupport::unusedTestUid();
    ASSERT_NE(first, uid_t(-1));
    EXPECT_EQ(::getpwuid(first), nullptr) << "an account names uid " << first;

    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(gate[1]);
        if (::setresgid(first, first, first) != 0 || ::setresuid(first, first, first) != 0)
            ::_exit(90);
        char byte;
        ::_exit(::read(gate[0], &byte, 1) < 0 ? 91 : 0);  // until the parent closes its end
    }
    ASSERT_GT(pid, 0);
    ::close(gate[0]);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const uid_t next = testsupport::unusedTestUid();
        return next != first && next != uid_t(-1);
    })) << "uid "
        << first << " is still offered while a process runs as it";
    ::close(gate[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
