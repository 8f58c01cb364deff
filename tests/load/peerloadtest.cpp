// A well-behaved host against one real server while 1,000 connections sit idle and 16 hosts ask
// for 20 pages of up to 100,000 hits each and read none of them. The host's answers must all
// come; their times against an idle server in the same run are printed (a figure, not an
// assertion, on a shared machine); the server's memory must stay within its budget and
// descriptors and memory must come back once the peers go.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>

#include "faultsupport.h"
#include "greedypeer.h"
#include "kipcserver.h"
#include "testsupport.h"

using testsupport::waitUntil;

namespace {

constexpr int kIdlePeers = 1000;
constexpr int kGreedyPeers = 16;
constexpr int kGreedyPages = 20;
constexpr int32_t kGreedyPageEntries = 100000;
constexpr int kFiles = 60000;
constexpr int kRounds = 15;
// Above the idle server: the listener's output budget (256 MiB), one page being built and one
// being encoded for each greedy peer's turn, and the allocator's slack.
constexpr qint64 kRssBudgetKiB = 384 * 1024;
// What the server may keep for good after its first large pages (arenas, the trim threshold).
constexpr qint64 kRssToleranceKiB = 48 * 1024;

void makeTree(const QString& root)
{
    const QString stem = QString(60, QChar('f'));
    for (int d = 0; d < 100; ++d) {
        const QString dir = root + QStringLiteral("/dir%1").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < kFiles / 100; ++f)
            QFile(dir + QStringLiteral("/%1-%2.dat").arg(stem).arg(f)).open(QIODevice::WriteOnly);
    }
    QFile(root + QStringLiteral("/note.txt")).open(QIODevice::WriteOnly);
}

int connectIdle(const QString& endpoint)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(endpoint);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The pool's threads come and go with their own descriptors; connections are sockets.
int openSockets(qint64 pid)
{
    int sockets = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        sockets += fd.symLinkTarget().contains(QLatin1String("socket:")) ? 1 : 0;
    return sockets;
}

struct Timings
{
    std::vector<double> search, count, page;
    bool complete = true;
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
};

// Each a round trip of the host: a search until searchDataChanged, a count, a page of 100.
Timings measure(faultsupport::EngineProbe& probe, int rounds)
{
    Timings t;
    IKSearchEngine& e = probe.engine();
    QElapsedTimer clock;
    auto timed = [&](std::vector<double>& into, const std::function<void()>& ask,
                     const std::function<bool()>& answered) {
        clock.start();
        ask();
        if (!waitUntil(answered, 30000))
            t.complete = false;
        into.push_back(double(clock.nsecsElapsed()) / 1e6);
    };
    for (int i = 0; i < rounds && t.complete; ++i) {
        const int changes = probe.dataChanged;
        timed(
            t.search, [&] { e.searchAll(i % 2 ? "note" : "dir7"); },
            [&] { return probe.dataChanged > changes; });
        const int results = probe.results();
        timed(
            t.count, [&] { e.getFilesCount(); }, [&] { return probe.results() > results; });
        timed(
            t.page, [&] { e.getDirResults(0, 100); },
            [&] { return probe.results() > results + 1; });
    }
    return t;
}

// A real server over a tree of 60,000 files, with room for more descriptors than the peers need.
class PeerLoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        ASSERT_GE(limit.rlim_cur, rlim_t(kIdlePeers + kGreedyPeers + 256)) << "descriptor limit";
        faultsupport::becomeSubreaper();
        makeTree(home.home() + "/tree");
        QString why;
        ASSERT_TRUE(server.start(&why)) << why.toStdString();
        ASSERT_TRUE(server.waitReady(30000)) << home.readLog().toStdString();
    }

    testsupport::IsolatedHome home;
    faultsupport::RealServer server{home.logFile()};
    const QString endpoint = KIPCServer::endpointPath(L"__Tarvex__Server__");
};

TEST_F(PeerLoad, MisbehavingPeersDoNotStarveAWellBehavedHost)
{
    faultsupport::EngineProbe probe;
    ASSERT_TRUE(probe.initialize(20000));
    measure(probe, 3);  // first use: the pool's threads, the allocator's arenas
    const Timings idle = measure(probe, kRounds);
    ASSERT_TRUE(idle.complete);
    const int fdsBefore = faultsupport::openDescriptors(server.pid());
    const int socketsBefore = openSockets(server.pid());
    const qint64 rssBefore = faultsupport::residentKiB(server.pid());

    const qint64 logBefore = QFileInfo(home.logFile()).size();
    std::vector<int> idlePeers;
    for (int i = 0; i < kIdlePeers; ++i) {
        const int fd = connectIdle(endpoint);
        if (fd >= 0)
            idlePeers.push_back(fd);
    }
    std::vector<std::unique_ptr<testsupport::GreedyPeer>> greedy;
    for (int i = 0; i < kGreedyPeers; ++i) {
        greedy.push_back(std::make_unique<testsupport::GreedyPeer>());
        ASSERT_TRUE(greedy.back()->connect(endpoint));
        greedy.back()->searchAll("*");
        for (int p = 0; p < kGreedyPages; ++p)
            greedy.back()->getFileResults(0, kGreedyPageEntries);
    }
    // At once, while the server builds the greedy peers' pages.
    const Timings loaded = measure(probe, kRounds);
    qint64 rssPeak = 0;
    QElapsedTimer sampling;
    sampling.start();
    // Until the greedy peers have had time to fill what the server lets them.
    waitUntil(
        [&] {
            rssPeak = std::max(rssPeak, faultsupport::residentKiB(server.pid()));
            return sampling.elapsed() > 3000;
        },
        4000);
    const int fdsLoaded = faultsupport::openDescriptors(server.pid());
    EXPECT_TRUE(loaded.complete) << "the host got all its answers";
    EXPECT_EQ(probe.disconnected, 0);

    for (int fd : idlePeers)
        ::close(fd);
    greedy.clear();
    EXPECT_TRUE(waitUntil([&] { return openSockets(server.pid()) <= socketsBefore; }, 15000))
        << openSockets(server.pid()) << " sockets, " << socketsBefore << " before";

    qint64 rssAfter = 0;
    // Freed memory goes back to the system once the server has been idle a moment.
    waitUntil(
        [&] {
            rssAfter = faultsupport::residentKiB(server.pid());
            return rssAfter <= rssBefore + kRssToleranceKiB;
        },
        10000);

    QFile logFile(home.logFile());
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly) && logFile.seek(logBefore));
    // The server's lines only: the host's plug-in writes to the same log.
    const QByteArray serverMark = " " + QByteArray::number(server.pid()) + " INFO ";
    int serverLines = 0;
    for (const QByteArray& line : logFile.readAll().split('\n')) {
        if (line.contains(serverMark)) {
            std::printf("%s\n", line.constData());
            ++serverLines;
        }
    }
    // Like lines come as the first and a summary, not one per connection or wake-up.
    EXPECT_LT(serverLines, 40);

    auto ratio = [](const std::vector<double>& loadedTimes, const std::vector<double>& idleTimes) {
        return Timings::median(loadedTimes) / std::max(0.001, Timings::median(idleTimes));
    };
    std::printf(
        "well-behaved host, median ms idle -> loaded (ratio): search %.2f -> %.2f (%.1fx), "
        "count %.2f -> %.2f (%.1fx), page %.2f -> %.2f (%.1fx)\n",
        Timings::median(idle.search), Timings::median(loaded.search),
        ratio(loaded.search, idle.search), Timings::median(idle.count),
        Timings::median(loaded.count), ratio(loaded.count, idle.count), Timings::median(idle.page),
        Timings::median(loaded.page), ratio(loaded.page, idle.page));
    std::printf("slowest loaded: search %.2f, count %.2f, page %.2f ms\n",
                *std::max_element(loaded.search.begin(), loaded.search.end()),
                *std::max_element(loaded.count.begin(), loaded.count.end()),
                *std::max_element(loaded.page.begin(), loaded.page.end()));
    std::printf(
        "server VmRSS %lld KiB idle, %lld KiB peak (budget +%lld KiB), %lld KiB after; "
        "descriptors %d idle, %d loaded, %d after; %zu idle peers connected\n",
        rssBefore, rssPeak, kRssBudgetKiB, rssAfter, fdsBefore, fdsLoaded,
        faultsupport::openDescriptors(server.pid()), idlePeers.size());
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's quarantine holds freed memory; its leak check stands in for this.
    EXPECT_LE(rssPeak, rssBefore + kRssBudgetKiB);
    EXPECT_LE(rssAfter, rssBefore + kRssToleranceKiB);
#endif
}

// Hosts that each searched for everything and then sat idle: one list of hits between them, not
// one each (400 lists of 60,000 would be some 100 MB).
TEST_F(PeerLoad, HostsThatSearchedEverythingAndWentIdleShareTheirHits)
{
    constexpr int kHosts = 400;
    constexpr qint64 kBudgetKiB = 48 * 1024;
    auto searchEverything = [&](testsupport::GreedyPeer& host) {
        host.searchAll("*");
        host.call("getFilesCount", pellum::tarvex::ktarvexservices_getFilesCount_pargs());
        return host.readReplies(2).size() == 2;
    };
    testsupport::GreedyPeer first;
    ASSERT_TRUE(first.connect(endpoint));
    ASSERT_TRUE(searchEverything(first));
    const qint64 rssBefore = faultsupport::residentKiB(server.pid());
    std::vector<std::unique_ptr<testsupport::GreedyPeer>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        hosts.push_back(std::make_unique<testsupport::GreedyPeer>());
        ASSERT_TRUE(hosts.back()->connect(endpoint));
        ASSERT_TRUE(searchEverything(*hosts.back())) << "host " << i;
    }
    const qint64 rssIdle = faultsupport::residentKiB(server.pid());
    std::printf("server VmRSS %lld KiB with one host, %lld KiB with %d more (budget +%lld KiB)\n",
                rssBefore, rssIdle, kHosts, kBudgetKiB);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(rssIdle, rssBefore + kBudgetKiB);
#endif
}

}  // namespace
