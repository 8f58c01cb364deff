// 32 hosts, each its own process with its own engine, send 1,000 mixed requests each to one real
// server while files change under the indexed folder and other hosts die halfway. Every result
// must come, in order; the server must hold no more descriptors and not much more memory
// afterwards.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "faultsupport.h"
#include "testsupport.h"

using testsupport::waitUntil;

namespace {

constexpr int kHosts = 32;
constexpr int kRequests = 1000;
constexpr int kWarmUpRounds = 3;
// Measured rounds: a leak of a fraction of a kilobyte per request stands out over three.
constexpr int kRounds = 3;
// Hosts killed in the middle of their requests in each measured round.
constexpr int kVictims = 4;
// The peak of a round depends on how the hosts overlap, and the index grows by the changed
// files; a leak of a few hundred bytes per request or of anything per host shows above this.
constexpr qint64 kRssToleranceKiB = 32 * 1024;

void makeTree(const QString& root)
{
    for (int d = 0; d < 30; ++d) {
        const QString dir = root + QStringLiteral("/dir%1").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < 20; ++f) {
            const char* ext[] = {".txt", ".pdf", ".jpg", ".md"};
            QFile file(dir + QStringLiteral("/note%1%2").arg(f).arg(ext[f % 4]));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(f + d, 'x'));
        }
    }
}

// Creates, renames and removes files below root until stopped.
class Churn
{
public:
    explicit Churn(QString root) : m_root(std::move(root))
    {
        QDir().mkpath(m_root);
        m_thread = std::thread([this] {
            int i = 0;
            while (!m_stop) {
                const QString a = m_root + QStringLiteral("/churn%1.txt").arg(i % 50);
                const QString b = m_root + QStringLiteral("/renamed%1.pdf").arg(i % 50);
                QFile f(a);
                f.open(QIODevice::WriteOnly);
                f.write("x");
                f.close();
                if (i % 3 == 0)
                    QFile::rename(a, b);
                if (i % 5 == 0)
                    QFile::remove(b);
                ++changes;
                ++i;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~Churn() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::atomic<int> changes{0};

private:
    QString m_root;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct HostRun
{
    std::unique_ptr<QProcess> process;
    QString output;
};

// Runs hosts with the given seeds at once and returns their outputs (exit code first). Alongside
// them, `victims` more hosts are killed at a random moment of their run.
std::vector<std::pair<int, QString>> runHosts(unsigned firstSeed, int hosts, int requests,
                                              const QString& folder, int victims = 0)
{
    auto startHost = [&](unsigned seed) {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(LOAD_HOST_PATH),
                       {QString::number(seed), QString::number(requests), folder});
        return process;
    };
    std::vector<HostRun> runs(static_cast<size_t>(hosts));
    for (int i = 0; i < hosts; ++i)
        runs[size_t(i)].process = startHost(firstSeed + unsigned(i));
    std::mt19937 random(firstSeed);
    for (int i = 0; i < victims; ++i) {
        auto victim = startHost(firstSeed + 100000 + unsigned(i));
        waitUntil([] { return false; }, int(random() % 60));
        victim->kill();
        victim->waitForFinished(5000);
    }
    waitUntil(
        [&] {
            for (HostRun& r : runs) {
                if (r.process->state() != QProcess::NotRunning)
                    return false;
            }
            return true;
        },
        55000);
    std::vector<std::pair<int, QString>> results;
    for (HostRun& r : runs) {
        if (r.process->state() != QProcess::NotRunning) {
            r.process->kill();
            r.process->waitForFinished(5000);
            results.emplace_back(-1, QStringLiteral("still running, killed"));
            continue;
        }
        const int code =
            r.process->exitStatus() == QProcess::NormalExit ? r.process->exitCode() : -1;
        results.emplace_back(code, QString::fromUtf8(r.process->readAll()).trimmed());
    }
    return results;
}

TEST(Load, ManyHostsGetEveryAnswerInOrderWhileFilesChange)
{
    faultsupport::becomeSubreaper();
    testsupport::IsolatedHome home;
    const QString tree = home.home() + "/tree";
    makeTree(tree);
    faultsupport::RealServer server(home.logFile());
    QString why;
    ASSERT_TRUE(server.start(&why)) << why.toStdString();
    ASSERT_TRUE(server.waitReady(30000)) << home.readLog().toStdString();
    const unsigned seed = unsigned(std::random_device{}());
    std::printf("load seed %u\n", seed);

    // Rounds at full size first, so that what the server keeps for good (the allocator's arenas
    // at the peak, which depends on how the hosts happen to overlap) is there before measuring.
    qint64 rssBefore = 0;
    for (int round = 0; round < kWarmUpRounds; ++round) {
        Churn churn(tree + "/churn");
        for (const auto& r : runHosts(seed + 1000 * unsigned(round + 1), kHosts, kRequests, tree))
            ASSERT_EQ(r.first, 0) << r.second.toStdString();
        rssBefore = std::max(rssBefore, faultsupport::residentKiB(server.pid()));
    }
    // The pool's threads, the database's side files and the watch are made on first use.
    const int fdsBefore = faultsupport::openDescriptors(server.pid());

    Churn churn(tree + "/churn");
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& r :
             runHosts(seed + unsigned(round) * kHosts, kHosts, kRequests, tree, kVictims)) {
            if (r.first != 0) {
                ++failed;
                ADD_FAILURE() << "host exit " << r.first << ": " << r.second.toStdString();
            }
        }
    }
    churn.stop();
    EXPECT_EQ(failed, 0) << "hosts of " << kRounds * kHosts << " failed";
    EXPECT_GT(churn.changes.load(), 0);

    // Every session's descriptor gone again once its host is.
    EXPECT_TRUE(
        waitUntil([&] { return faultsupport::openDescriptors(server.pid()) <= fdsBefore; }, 10000))
        << faultsupport::openDescriptors(server.pid()) << " descriptors, " << fdsBefore
        << " before";
    const qint64 rssAfter = faultsupport::residentKiB(server.pid());
    std::printf("server descriptors %d -> %d, VmRSS %lld -> %lld KiB, %d file changes\n", fdsBefore,
                faultsupport::openDescriptors(server.pid()), rssBefore, rssAfter,
                churn.changes.load());
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's quarantine holds freed memory; its leak check stands in for this.
    EXPECT_LE(rssAfter, rssBefore + kRssToleranceKiB);
#endif
}

}  // namespace
