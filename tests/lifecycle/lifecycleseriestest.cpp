#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "lifecyclefixture.h"

using namespace lifecycletest;
using Access = KTarvexClientPrivateTestAccess;
using testsupport::waitUntil;
using Lines = std::vector<std::wstring>;

namespace {

Lines serverCheckSeries(int checks)
{
    Lines lines{L"init", L"initCobClient"};
    for (int i = 1; i <= checks; ++i) {
        lines.push_back(QStringLiteral("queryServerRunning count: %1").arg(i).toStdWString());
    }
    return lines;
}

// The timers themselves, not the slots driven by hand, with the product's ten tries.
TEST_F(LifecycleTest, TheServerCheckSeriesRunsOutOnItsOwnTimers)
{
    ScopedLifecycleTiming fast({10, 10, 3000});
    platform.serverRunning = false;
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initializedError->count() == 1; }));
    Lines expected = serverCheckSeries(10);
    expected.push_back(L"Server Run Failed");
    EXPECT_EQ(lifecycleLines(), expected);
    // Nothing is left armed.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(lifecycleLines().size(), expected.size());
    EXPECT_EQ(initializedError->count(), 1);
}

// The product's own period: the second check comes from a 3-second timer.
TEST_F(LifecycleTest, TheProductsPeriodSpacesTheServerChecks)
{
    platform.serverRunning = false;
    QElapsedTimer clock;
    clock.start();
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return lifecycleLines() == serverCheckSeries(2); }, 20000));
    // A floor, which load can only raise, with room for a coarse timer that fires up to 5% early.
    EXPECT_GE(clock.elapsed(), 2700);
}

// A listening socket that never accepts, its queue filled by one pending connection, so every
// further connect stays in progress until its time-out.
class FullListenQueue
{
public:
    FullListenQueue()
    {
        const QByteArray path = QFile::encodeName(KIPCServer::endpointPath(L"__Tarvex__Server__"));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
        const auto* raw = reinterpret_cast<const sockaddr*>(&address);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(m_listener, raw, sizeof(address)) != 0 || ::listen(m_listener, 0) != 0) {
            return;
        }
        m_pending = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(m_pending, raw, sizeof(address));
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        m_full = ::connect(probe, raw, sizeof(address)) != 0 && errno == EAGAIN;
        ::close(probe);
        m_path = path;
    }
    ~FullListenQueue()
    {
        ::close(m_pending);
        ::close(m_listener);
        ::unlink(m_path.constData());
    }
    bool full() const { return m_full; }

private:
    int m_listener = -1;
    int m_pending = -1;
    bool m_full = false;
    QByteArray m_path;
};

TEST_F(LifecycleTest, AConnectTimingOutOnAFullListenQueueIsAFailedAttempt)
{
    ScopedLifecycleTiming fast({20, 3, 30});
    FullListenQueue queue;
    ASSERT_TRUE(queue.full());
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initializedError->count() == 1; }));
    EXPECT_EQ(lifecycleLines().back(), L"Connect Server Failed");
    // The limit may be reached while the last attempt is still under way; it times out too.
    const auto timedOut = [&] {
        int count = 0;
        for (const auto& line : lines(L"KIPCClientChannel")) {
            count += line.find(L"connect timed out") != std::wstring::npos ? 1 : 0;
        }
        return count;
    };
    EXPECT_GE(timedOut(), 2);
    EXPECT_TRUE(waitUntil([&] { return timedOut() == 3; }));
    EXPECT_FALSE(Access::initializing(d()));
    EXPECT_EQ(connected->count(), 0);
}

}  // namespace
