#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "service/kserver.h"
#include "testsupport.h"

namespace {

// A data folder left to root by a start with sudo -E: the server says so and stops at once,
// creating nothing there.
TEST(ServerFolders, AFolderOfAnotherUserStopsTheServerWithItsName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    testsupport::IsolatedHome home;
    const QString data = home.root() + "/data";
    ASSERT_EQ(::chown(QFile::encodeName(data).constData(), 65534, 65534), 0);
    testsupport::LogCapture log;
    EXPECT_NE(ktarvex::server::runServerEntryPoint(-1), 0);
    bool named = false;
    for (const std::wstring& line : log.messages(L"KTarvexServer"))
        named = named || (line.find(L"cannot start") != std::wstring::npos &&
                          line.find(data.toStdWString()) != std::wstring::npos);
    EXPECT_TRUE(named);
    EXPECT_EQ(QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

}  // namespace
