/*
 * Checks how the listener deals with silent connections, a full set of connections and a lack of
 * file descriptors. Each test first calls start with its own limits, then connects raw peers and
 * judges by which of them are answered, which are closed and which lines reach the log. Repeated
 * log lines are folded into a summary, so the tests count lines as well as match them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <optional>

#include "channelpeer.h"
#include "testsupport.h"

using namespace channeltest;
using testsupport::waitUntil;

namespace {

const std::wstring kName = L"__Listener__Test__";
const std::wstring kTag = L"KIPCServer";

// Limits of the listener, set before it is made and put back after.
class ListenerTest : public ::testing::Test
{
protected:
    void start(int firstFrameMs, int connectionLimit, int logQuietMs = 200)
    {
        orxlite::testing::setFirstFrameDeadline(firstFrameMs);
        orxlite::testing::setConnectionLimit(connectionLimit);
        orxlite::testing::setLogQuietPeriod(logQuietMs);
        server.emplace(kName);
    }
    void TearDown() override
    {
        // The server goes first, so that it spends its whole life under the test's limits. The
        // limits are shared by the process and would otherwise carry over into later tests.
        server.reset();
        orxlite::testing::setFirstFrameDeadline(10000);
        orxlite::testing::setConnectionLimit(0);
        orxlite::testing::setLogQuietPeriod(10000);
    }
    std::unique_ptr<RawPeer> connectPeer()
    {
        auto peer = std::make_unique<RawPeer>();
        const int before = server->accepted;
        EXPECT_TRUE(peer->connectTo(KIPCServer::endpointPath(kName)));
        // Waiting for each accept fixes the order in which the server sees the peers, which
        // decides which one is the oldest.
        EXPECT_TRUE(waitUntil([&] { return server->accepted == before + 1; }));
        return peer;
    }
    // Takes only the next frame, so the peer must have no unread reply left over from an earlier
    // call.
    bool answers(RawPeer& peer, uint32_t id)
    {
        peer.send(frame(kCall, id, getDirResultCall(1)));
        uint8_t kind = 0;
        uint32_t replyId = 0;
        QByteArray body;
        return peer.takeFrame(&kind, &replyId, &body) && replyId == id;
    }
    // Log lines of the listener that match.
    std::vector<std::wstring> linesLike(const QString& pattern) const
    {
        const QRegularExpression re(pattern);
        std::vector<std::wstring> out;
        for (const std::wstring& line : log.messages(kTag)) {
            // The pattern may match anywhere in a line, so a summary that repeats the original
            // text counts too.
            if (re.match(QString::fromStdWString(line)).hasMatch())
                out.push_back(line);
        }
        return out;
    }

    testsupport::IsolatedHome home;
    testsupport::LogCapture log;
    std::optional<TestServer> server;
};

}  // namespace

// Five connections time out: the first is logged at once and the other four are counted in the
// summary, 5 - 1 = 4.
TEST_F(ListenerTest, SilentConnectionsAreClosedWithOneLineAndASummary)
{
    start(300, 0);
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(connectPeer());
    auto talking = connectPeer();
    // This call arrives within the 300 ms, which takes the peer out of the deadline's reach.
    ASSERT_TRUE(answers(*talking, 1));

    for (auto& peer : silent)
        EXPECT_TRUE(peer->waitForClose());
    EXPECT_TRUE(answers(*talking, 2)) << "a host that called stays";
    EXPECT_TRUE(waitUntil([&] { return linesLike("more like it").size() == 1; }));
    EXPECT_EQ(linesLike("no call within").size(), 2u) << "the first, then the summary";
    EXPECT_EQ(linesLike("4 more like it").size(), 1u);
}

// With a limit of 3, the peers silentOld, silentNew and host fill it. The second caller displaces
// silentOld and the third displaces silentNew, which leaves host, second and third, all of which
// have called.
TEST_F(ListenerTest, AtTheLimitTheOldestSilentConnectionMakesWayElseNewOnesAreRefused)
{
    start(0, 3);
    auto silentOld = connectPeer();
    auto silentNew = connectPeer();
    auto host = connectPeer();
    ASSERT_TRUE(answers(*host, 1));

    auto second = connectPeer();
    EXPECT_TRUE(silentOld->waitForClose());
    ASSERT_TRUE(answers(*second, 2));
    auto third = connectPeer();
    EXPECT_TRUE(silentNew->waitForClose());
    ASSERT_TRUE(answers(*third, 3));

    // All that are left have called: the newcomer is turned away, the others keep working.
    RawPeer refused;
    ASSERT_TRUE(refused.connectTo(KIPCServer::endpointPath(kName)));
    EXPECT_TRUE(refused.waitForClose());
    EXPECT_TRUE(answers(*host, 4));
    EXPECT_TRUE(answers(*second, 5));
    // Two connections were closed this way, but the repeat is held back for the summary.
    EXPECT_EQ(linesLike("closed the oldest that sent no call").size(), 1u);
    EXPECT_EQ(linesLike("refused a new one").size(), 1u);
}

// Out of descriptors, the pending connection cannot be taken: the listener must wait for one to
// be free instead of being woken for it again at once.
TEST_F(ListenerTest, OutOfDescriptorsTheListenerBacksOffAndResumes)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own memory checks need descriptors";
#endif
    // Quiet for longer than the longest wait between two tries: one episode.
    start(0, 0, 1500);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(KIPCServer::endpointPath(kName));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Made before the limit is tightened, as it needs a descriptor itself.
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor is the next the listener would get: none is left for it.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = saved;
    // The soft limit is one above the highest number that may be handed out. If probe was 17, only
    // 0 to 16 remain, and all of these are taken. Descriptors already open stay usable.
    tight.rlim_cur = rlim_t(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The kernel queues the connection without an accept, so this succeeds while the listener
    // cannot take it.
    const int connected =
        ::connect(waiting, reinterpret_cast<sockaddr*>(&address), socklen_t(sizeof(address)));
    // A condition that is never true simply runs the loop for 1.5 seconds.
    waitUntil([] { return false; }, 1500);
    // Restored before the result of connect is checked, since a failed assertion would leave the
    // test with the limit still tight.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);

    EXPECT_TRUE(waitUntil([&] { return server->accepted == 1; })) << "resumed once free";
    ASSERT_TRUE(waitUntil([&] { return linesLike("more like it").size() == 1; }));
    const auto failures = linesLike("accept failed");
    // The first failure and the summary; the number in the summary is the count of retries.
    ASSERT_EQ(failures.size(), 2u);
    const QRegularExpressionMatch match =
        QRegularExpression("\\((\\d+) more like it").match(QString::fromStdWString(failures[1]));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_LT(match.captured(1).toInt(), 20) << "retries over 1.5 s, not a wake-up per turn";
    ::close(waiting);
}
