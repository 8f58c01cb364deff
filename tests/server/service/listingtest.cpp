#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <atomic>
#include <map>
#include <thread>

#include "servicefixture.h"

using namespace servicetest;
using testsupport::waitUntil;

namespace {

void touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// What find would list below a folder: every file, by full path.
std::vector<std::string> filesOnDisk(const QString& dir)
{
    std::vector<std::string> paths;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.push_back(it.next().toStdString());
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

// Files come and go on both sides of the untouched ones in name order, so a listing that
// followed the index would skip or repeat entries at every page boundary.
TEST_F(ServiceTest, SlowListingHoldsStillWhileFilesChurn)
{
    ASSERT_TRUE(QDir().mkpath(treePath("steady")));
    ASSERT_TRUE(QDir().mkpath(treePath("churn")));
    for (int i = 0; i < 300; ++i)
        touch(treePath(QString("steady/m%1.dat").arg(i, 3, 10, QChar('0'))));
    const std::vector<std::string> untouched = filesOnDisk(treePath("steady"));
    ASSERT_TRUE(waitUntil([&] { return m_server->currentView()->count() > 300; }, 10000));

    Host host = connect();
    search(host, "*.dat");
    const int32_t total = count(host, HitList::Files);
    ASSERT_EQ(total, 300);

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int round = 0; !stop; ++round) {
            const QString early = treePath(QString("churn/a%1.dat").arg(round));
            const QString late = treePath(QString("churn/z%1.dat").arg(round));
            touch(early);
            touch(late);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            QFile::remove(early);
            if (round % 2)
                QFile::remove(late);
        }
    });
    std::map<std::string, int> seen;
    for (int32_t index = 0; index < total; index += 20) {
        for (const Entry& entry : results(host, HitList::Files, index, 20))
            ++seen[entry.m_path];
        // Slowly: the index moves on between every two pages.
        const int changes = host.notifier->count("searchDataChanged");
        EXPECT_TRUE(waitUntil([&] { return host.notifier->count("searchDataChanged") > changes; }))
            << "page at " << index;
    }
    stop = true;
    churn.join();

    std::vector<std::string> listed;
    for (const auto& [path, times] : seen) {
        EXPECT_EQ(times, 1) << path;
        if (path.find("/steady/") != std::string::npos)
            listed.push_back(path);
    }
    EXPECT_EQ(listed, untouched);

    // Once the churn has settled the host hears of it, and the next count shows it.
    touch(treePath("churn/final.dat"));
    const std::vector<std::string> now = filesOnDisk(treePath());
    const auto datFiles = std::count_if(now.begin(), now.end(), [](const std::string& p) {
        return p.size() > 4 && p.compare(p.size() - 4, 4, ".dat") == 0;
    });
    EXPECT_TRUE(waitUntil([&] {
        return host.notifier->count("searchDataChanged") > 0 && !host.session->isBusy() &&
               count(host, HitList::Files) == datFiles;
    })) << "expected "
        << datFiles;
}

TEST_F(ServiceTest, IdleSessionsGiveTheirHitsBackAndFindThemAgain)
{
    m_server.reset();
    auto options = ktarvex::server::KServerOptions::defaults();
    options.idleHitsRelease = std::chrono::milliseconds(100);
    m_server = std::make_unique<ktarvex::server::KServer>(options);
    m_server->startIndex();
    ASSERT_TRUE(waitUntil([this] { return m_server->isIndexReady(); }, 10000));

    Host host = connect();
    search(host, "report");
    ASSERT_EQ(count(host, HitList::Files), 2);
    EXPECT_GT(host.session->heldHits(), 0u);
    ASSERT_TRUE(waitUntil([&] { return host.session->heldHits() == 0; }));

    EXPECT_EQ(names(host, HitList::Files), std::vector<std::string>({"report.docx", "report.pdf"}));
    EXPECT_EQ(count(host, HitList::Dirs), 1);
    EXPECT_EQ(host.notifier->count("searchDataChanged"), 1) << "nothing changed";

    // Given back, the session still hears of changes to what it would show.
    ASSERT_TRUE(waitUntil([&] { return host.session->heldHits() == 0; }));
    touch(treePath("beta/report.odt"));
    EXPECT_TRUE(waitForEvent(host, "searchDataChanged", 2));
    EXPECT_EQ(count(host, HitList::Files), 3);
}
