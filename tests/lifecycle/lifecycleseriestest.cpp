#include <gtest/gtest.h>

#include "lifecyclefixture.h"

using namespace lifecycletest;
using testsupport::waitUntil;

namespace {

// The timers themselves, not the slots driven by hand: a full series of checks for a server
// that never appears runs out in about 30 seconds.
TEST_F(LifecycleTest, TheServerCheckSeriesRunsOutOnItsOwnTimers)
{
    platform.serverRunning = false;
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initializedError->count() == 1; }, 45000));
    std::vector<std::wstring> expected{L"init", L"initCobClient"};
    for (int i = 1; i <= 10; ++i) {
        expected.push_back(QStringLiteral("queryServerRunning count: %1").arg(i).toStdWString());
    }
    expected.push_back(L"Server Run Failed");
    EXPECT_EQ(lifecycleLines(), expected);
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(initializedError->count(), 1);
}

}  // namespace
