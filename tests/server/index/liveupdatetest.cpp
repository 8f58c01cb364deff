#include <errno.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fixturetree.h"
#include "index/kindexservice.h"
#include "index/kwalker.h"
#include "index/kwatcher.h"
#include "kxloggerlite.h"
#include "testsupport.h"
#include "vrtdirs.h"

using namespace ktarvex::server;
using Set = std::set<std::string>;

namespace {

// Makes every inotify_add_watch fail with the given errno while alive.
class FailingWatches
{
public:
    explicit FailingWatches(int error)
    {
        KWatcher::setAddWatchForTest([error](int, const char*, uint32_t) {
            errno = error;
            return -1;
        });
    }
    ~FailingWatches() { KWatcher::setAddWatchForTest(nullptr); }
};

// A hook that throws the first time it runs; tries counts its runs.
std::function<void()> failingOnce(std::shared_ptr<std::atomic<int>> tries, const char* what)
{
    return [tries, what] {
        if ((*tries)++ == 0)
            throw std::runtime_error(what);
    };
}

class IndexLive : public ::testing::Test
{
protected:
    // setUp runs on the service before it starts, where hooks are set.
    void start(const std::string& root = std::string(),
               const std::function<void(KIndexService&)>& setUp = {})
    {
        KServerConfig config = KServerConfig::defaults();
        config.roots = {root.empty() ? m_tree.root() : root};
        m_svc = std::make_unique<KIndexService>(config, m_home.root() + "/db/ntfs.db");
        m_svc->setChangeListener([this] { ++m_changes; });
        if (setUp)
            setUp(*m_svc);
        m_svc->start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return m_svc->isReady(); }, 20000));
    }

    indextest::RelHits hits(const std::string& query, SearchMode mode = SearchMode::All) const
    {
        const auto view = m_svc->view();
        return indextest::relative(*view, view->search(KQuery::parse(query), mode), m_root);
    }
    bool filesAre(const std::string& query, const Set& expected) const
    {
        return hits(query).files == expected;
    }
    bool dirsAre(const std::string& query, const Set& expected) const
    {
        return hits(query).dirs == expected;
    }

    // What a fresh walk of the tree makes of it, as seenByHosts tells.
    std::vector<std::string> freshWalk() const;
    // Waits until the live index shows what a fresh walk does; false if it never did.
    bool liveMatchesFreshWalk(int timeoutMs = 20000) const;
    // A tree with more entries than half a layer holds, moved in from outside the root.
    void moveInLargeTree(const std::string& rel) const;
    // Changes of every kind, one after another, each checked against a fresh walk.
    void runChangeChain();
    // Starts the service over the database the last one left: the check after the load makes
    // what a fresh walk makes, and stores it.
    void restartExpectingAFreshWalk();

    void rename(const std::string& from, const std::string& to) const
    {
        ASSERT_TRUE(QDir().rename(QString::fromStdString(m_tree.abs(from)),
                                  QString::fromStdString(m_tree.abs(to))));
    }

    testsupport::IsolatedHome m_home;
    indextest::FixtureTree m_tree;
    std::unique_ptr<KIndexService> m_svc;
    std::string m_root = m_tree.root();
    int m_changes = 0;
};

TEST_F(IndexLive, FileCreatedRenamedDeletedIsReflectedAndAnnounced)
{
    start();
    m_tree.writeFile("Music/fresh.ogg");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return filesAre("fresh", {"Music/fresh.ogg"}) && m_changes > 0; }));

    int before = m_changes;
    rename("Music/fresh.ogg", "Music/renamed.ogg");
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return filesAre("fresh", {}) && filesAre("renamed", {"Music/renamed.ogg"}) &&
               m_changes > before;
    }));

    before = m_changes;
    m_tree.writeFile("Music/renamed.ogg", std::string(5000, 'y'));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto v = m_svc->view();
        const auto id = v->findPath(m_tree.abs("Music/renamed.ogg"));
        return id && v->size(*id) == 5000 && m_changes > before;
    }));

    before = m_changes;
    ASSERT_TRUE(QFile::remove(QString::fromStdString(m_tree.abs("Music/renamed.ogg"))));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return filesAre("renamed", {}) && m_changes > before; }));
}

TEST_F(IndexLive, FoldersCreatedAndRenamedCarryTheirContent)
{
    start();
    m_tree.makeDir("New Dir/inner");
    m_tree.writeFile("New Dir/inner/first.log");
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return filesAre("first.log", {"New Dir/inner/first.log"}); }));
    // The new folder is watched too.
    m_tree.writeFile("New Dir/inner/second.log");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return filesAre("second.log", {"New Dir/inner/second.log"}); }));

    rename("Documents", "Docs");
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return filesAre("docs/",
                        {"Docs/Report 2024.pdf", "Docs/notes.txt", "Docs/Ünïcode Straße.txt"}) &&
               filesAre("documents/", {}) && dirsAre("docs", {"Docs"});
    }));
    // Events below the moved folder land at its new path.
    m_tree.writeFile("Docs/later.txt");
    EXPECT_TRUE(testsupport::waitUntil([&] { return filesAre("later", {"Docs/later.txt"}); }));

    ASSERT_TRUE(QDir(QString::fromStdString(m_tree.abs("New Dir"))).removeRecursively());
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return filesAre(".log", {}) && dirsAre("inner", {}); }));
}

// What a host can see of an index: every entry with its kind, size and time, then the names in
// each order a listing can take. Names, not ids: the two indexes number their entries apart.
std::vector<std::string> seenByHosts(const KIndexView& v, const std::string& root)
{
    std::vector<std::string> out;
    std::vector<uint32_t> all;
    for (uint32_t id = 0; id < v.idEnd(); ++id) {
        // A root is never a hit; its own time is not shown anywhere.
        if (!v.has(id) || v.isRoot(id))
            continue;
        all.push_back(id);
        out.push_back(v.path(id).substr(root.size()) + (v.isDir(id) ? "/ " : " ") +
                      std::to_string(v.size(id)) + " " + std::to_string(v.mtime(id)));
    }
    std::sort(out.begin(), out.end());
    auto names = [&](const char* order, const std::vector<uint32_t>& ids) {
        std::string line = order;
        for (uint32_t id : ids)
            line += " | " + v.name(id);
        out.push_back(line);
    };
    all = v.sorted(all, SortKey::Name, false);
    names("name", all);
    for (const auto& [key, label] :
         {std::pair{SortKey::Size, "size"}, std::pair{SortKey::Date, "date"}}) {
        names(label, v.sorted(all, key, false));
        names(label, v.sorted(all, key, true));
    }
    for (const char* query : {"song", "report", "a"}) {
        const KQuery q = KQuery::parse(query);
        const KHits hits = v.search(q, SearchMode::All);
        names(query, v.byRelevance(hits.files, q));
        names(query, v.byRelevance(hits.dirs, q));
    }
    return out;
}

std::vector<std::string> IndexLive::freshWalk() const
{
    const KServerConfig config = KServerConfig::defaults();
    KWalkOptions options;
    options.excludedPaths = config.excludedPaths;
    options.excludedNames = config.excludedNames;
    return seenByHosts(*KIndexView::build(KWalker::walkRoots({m_root}, options).entries), m_root);
}

void IndexLive::restartExpectingAFreshWalk()
{
    start();
    EXPECT_EQ(m_svc->walksAtReady(), 0u) << "answered from the database first";
    std::vector<std::string> live;
    const std::vector<std::string> walked = freshWalk();
    testsupport::waitUntil(
        [&] {
            live = seenByHosts(*m_svc->view(), m_root);
            return m_svc->status().state == KIndexStatus::State::Ready && live == walked;
        },
        20000);
    EXPECT_EQ(live, walked);

    // And the database holds it too: loaded once more, before any check.
    m_svc->flush();
    m_svc.reset();
    start();
    EXPECT_EQ(m_svc->walksAtReady(), 0u);
    EXPECT_EQ(seenByHosts(*m_svc->view(), m_root), walked);
}

bool IndexLive::liveMatchesFreshWalk(int timeoutMs) const
{
    std::vector<std::string> live, walked;
    testsupport::waitUntil(
        [&] {
            live = seenByHosts(*m_svc->view(), m_root);
            walked = freshWalk();
            return live == walked;
        },
        timeoutMs);
    EXPECT_EQ(live, walked);
    return live == walked;
}

void IndexLive::moveInLargeTree(const std::string& rel) const
{
    const QString outside = m_home.root() + "/big";
    ASSERT_TRUE(QDir().mkpath(outside));
    for (size_t i = 0; i < KIndexView::kLayerLimit / 2 + 10; ++i) {
        QFile file(outside + "/f" + QString::number(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().rename(outside, QString::fromStdString(m_tree.abs(rel))));
}

// A tree moved in with more entries than half a layer holds: the layer is merged into a new base
// after it, and the index is still what a fresh walk makes of the tree.
TEST_F(IndexLive, ALayerFilledByALargeTreeIsMergedIntoANewBase)
{
    start();
    moveInLargeTree("big");
    std::vector<std::string> live, walked;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const auto view = m_svc->view();
            // Changes that came after the merge began may lie over the new base.
            if (m_svc->mergeCount() == 0 || view->layerChanges() >= KIndexView::kLayerLimit / 2 ||
                !view->findDir(m_tree.abs("big")))
                return false;
            live = seenByHosts(*view, m_root);
            walked = freshWalk();
            return live == walked;
        },
        30000));
    EXPECT_EQ(live, walked);
}

void IndexLive::runChangeChain()
{
    auto setTime = [&](const std::string& rel, time_t t) {
        const utimbuf times{t, t};
        ASSERT_EQ(::utime(m_tree.abs(rel).c_str(), &times), 0);
    };
    auto remove = [&](const std::string& rel) {
        const QString path = QString::fromStdString(m_tree.abs(rel));
        ASSERT_TRUE(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
    };
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"file created", [&] { m_tree.writeFile("Music/new song.ogg", std::string(300, 'a')); }},
        {"tree created",
         [&] {
             m_tree.makeDir("Projects/alpha/beta");
             m_tree.writeFile("Projects/alpha/a.txt", "12");
             m_tree.writeFile("Projects/alpha/beta/report b.txt", "123");
         }},
        {"size changed", [&] { m_tree.writeFile("Music/new song.ogg", std::string(5000, 'b')); }},
        {"times changed",
         [&] {
             setTime("Projects/alpha/a.txt", 978307200);
             setTime("Documents", 1262304000);
         }},
        {"file renamed", [&] { rename("Music/song.MP3", "Music/old song.mp3"); }},
        {"tree renamed", [&] { rename("Projects/alpha", "Projects/gamma"); }},
        {"tree moved into another folder", [&] { rename("Projects/gamma", "Music/gamma"); }},
        {"file in the moved tree grown",
         [&] { m_tree.writeFile("Music/gamma/beta/report b.txt", std::string(70000, 'c')); }},
        {"file deleted", [&] { remove("Documents/notes.txt"); }},
        {"file replaced by a folder of its name",
         [&] {
             remove("src/readme.md");
             m_tree.makeDir("src/readme.md");
             m_tree.writeFile("src/readme.md/inside.txt");
         }},
        {"tree deleted", [&] { remove("Music/gamma"); }},
        {"tree moved out of the root, another moved in",
         [&] {
             const QString outside = QString::fromStdString(m_home.root().toStdString() + "/away");
             ASSERT_TRUE(QDir().rename(QString::fromStdString(m_tree.abs("Projects")), outside));
             m_tree.makeDir("elsewhere");
             ASSERT_TRUE(
                 QDir().rename(outside, QString::fromStdString(m_tree.abs("elsewhere/back"))));
         }},
    };
    for (const auto& [what, change] : steps) {
        SCOPED_TRACE(what);
        change();
        liveMatchesFreshWalk();
    }
}

// A chain of changes of every kind: after each, the live index must be what a fresh walk of the
// tree makes of it.
TEST_F(IndexLive, ChainOfLiveChangesLeavesTheIndexAsAFreshWalkMakesIt)
{
    start();
    runChangeChain();
}

// The same chain while a merge of the layer into a new base is held: every change is seen
// without waiting for it, and once the merge is let go the changes made meanwhile are laid over
// the new base.
TEST_F(IndexLive, ChangesMadeWhileAMergeRunsAreSeenAtOnceAndKeptByIt)
{
    struct Gate
    {
        std::atomic<int> entered{0};
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::once_flag once;
        void release()
        {
            std::call_once(once, [this] { open.set_value(); });
        }
    };
    const auto gate = std::make_shared<Gate>();
    // Released however the test ends, or the service's stop would wait for the held merge.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [gate](void*) { gate->release(); });
    KServerConfig config = KServerConfig::defaults();
    config.roots = {m_root};
    m_svc = std::make_unique<KIndexService>(config, m_home.root() + "/db/ntfs.db");
    m_svc->setMergeHook([gate] {
        ++gate->entered;
        gate->opened.wait();
    });
    m_svc->start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_svc->isReady(); }, 20000));

    moveInLargeTree("big");
    ASSERT_TRUE(testsupport::waitUntil([&] { return gate->entered == 1; }, 30000));
    ASSERT_TRUE(liveMatchesFreshWalk());
    const std::weak_ptr<const KIndexView> overOldBase = m_svc->view();
    runChangeChain();
    EXPECT_EQ(m_svc->mergeCount(), 0u) << "the chain was seen while the merge was held";
    EXPECT_TRUE(m_svc->view()->isLayered());

    gate->release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_svc->mergeCount() == 1; }, 30000));
    // The large tree is in the new base; only the chain's changes lie over it.
    EXPECT_LT(m_svc->view()->layerChanges(), KIndexView::kLayerLimit / 2);
    liveMatchesFreshWalk();
    m_tree.writeFile("big/after the merge.txt");
    liveMatchesFreshWalk();
    EXPECT_EQ(gate->entered, 1);
    // Nothing holds the snapshots over the old base any more: it is freed.
    EXPECT_TRUE(testsupport::waitUntil([&] { return overOldBase.expired(); }));
}

// A merge that fails (here its first try throws, as an allocation would) leaves the layers
// serving, and the next change tries it again.
TEST_F(IndexLive, AMergeThatFailsIsTriedAgainAtTheNextChange)
{
    const auto tries = std::make_shared<std::atomic<int>>(0);
    start(m_root, [&](KIndexService& svc) {
        svc.setMergeHook(failingOnce(tries, "no memory for the merge"));
    });

    moveInLargeTree("big");
    ASSERT_TRUE(testsupport::waitUntil([&] { return *tries == 1; }, 30000));
    EXPECT_TRUE(liveMatchesFreshWalk());
    // The failure reaches the service after the try: changes go on until one finds it over.
    int n = 0;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            m_tree.writeFile("Music/after " + std::to_string(n++) + ".txt");
            return m_svc->mergeCount() == 1;
        },
        30000));
    EXPECT_LT(m_svc->view()->layerChanges(), KIndexView::kLayerLimit / 2);
    EXPECT_TRUE(liveMatchesFreshWalk());
}

// Changes that could not be applied are not lost: a check against the disk brings them in.
TEST_F(IndexLive, ChangesThatFailToApplyAreBroughtInByACheckAgainstTheDisk)
{
    const auto tries = std::make_shared<std::atomic<int>>(0);
    start(m_root, [&](KIndexService& svc) {
        svc.setChangeHook(failingOnce(tries, "no memory for the changes"));
    });

    m_tree.writeFile("Music/lost.ogg", std::string(300, 'l'));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(m_tree.abs("src/main.cpp"))));
    ASSERT_TRUE(testsupport::waitUntil([&] { return *tries >= 1; }, 20000));
    EXPECT_TRUE(liveMatchesFreshWalk());
    // And live changes go on after it.
    m_tree.writeFile("Music/after.ogg");
    EXPECT_TRUE(liveMatchesFreshWalk());
}

// Changes made while the server was down: the check against the disk that follows the load
// brings them in.
TEST_F(IndexLive, ChangesWhileStoppedAreInAfterTheRestartAsAFreshWalkMakesThem)
{
    start();
    m_svc->flush();
    m_svc.reset();
    m_tree.writeFile("Music/offline.ogg", std::string(800, 'o'));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(m_tree.abs("src/main.cpp"))));
    rename("Documents", "Papers");
    m_tree.writeFile("Music/song.MP3", std::string(4000, 's'));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(m_tree.abs("src/readme.md"))));
    m_tree.makeDir("src/readme.md/deeper");

    restartExpectingAFreshWalk();
}

// The check compares each folder as it is read: a folder that became a file of the same name,
// subtrees gone or new whole (deep ones too), and so many new entries that it builds anew.
TEST_F(IndexLive, ChangesWhileStoppedFolderByFolderMatchAFreshWalk)
{
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"folders replaced and subtrees gone or new",
         [&] {
             QDir(QString::fromStdString(m_tree.abs("Music/Live Set"))).removeRecursively();
             m_tree.writeFile("Music/Live Set", std::string(300, 'l'));
             QDir(QString::fromStdString(m_tree.abs("Projects"))).removeRecursively();
             m_tree.makeDir("new/a/b/c");
             m_tree.writeFile("new/a/b/c/leaf.txt");
             m_tree.writeFile("new/a/top.txt");
         }},
        {"most of the tree new",
         [&] {
             m_tree.makeDir("bulk");
             for (int i = 0; i < 1500; ++i)
                 m_tree.writeFile("bulk/f" + std::to_string(i) + ".dat");
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        start();
        m_svc->flush();
        m_svc.reset();
        change();
        restartExpectingAFreshWalk();
        m_svc.reset();
    }
}

// A root gone while the server was down: its entries go, the other root's stay.
TEST_F(IndexLive, RootGoneWhileStoppedLeavesTheIndexAfterTheCheck)
{
    KServerConfig config = KServerConfig::defaults();
    config.roots = {m_tree.abs("src"), m_tree.abs("Music")};
    auto run = [&] {
        m_svc = std::make_unique<KIndexService>(config, m_home.root() + "/db/ntfs.db");
        m_svc->start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return m_svc->isReady(); }, 20000));
    };
    run();
    m_svc->flush();
    m_svc.reset();
    ASSERT_TRUE(QDir(QString::fromStdString(m_tree.abs("Music"))).removeRecursively());
    run();
    EXPECT_EQ(m_svc->walksAtReady(), 0u);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return m_svc->status().state == KIndexStatus::State::Ready && filesAre("mp3", {}) &&
               filesAre("main", {"src/main.cpp"});
    }));
    EXPECT_EQ(m_svc->status().skippedRoots, std::vector<std::string>{m_tree.abs("Music")});
}

// Their writes would otherwise come back as live updates, over and over.
TEST_F(IndexLive, OwnDatabaseLogAndRuntimeFilesAreNeverIndexed)
{
    KxLoggerLite::writeInfo(L"KTarvexServer", L"before start");
    QDir().mkpath(vrt::dirs::runtimeDir());
    QFile lock(vrt::dirs::runtimeDir() + "/lockfile");
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    m_root = m_home.root().toStdString();
    start(m_root);
    m_svc->flush();
    QFile other(m_home.home() + "/visible.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    KxLoggerLite::writeInfo(L"KTarvexServer", L"after start");
    EXPECT_TRUE(testsupport::waitUntil([&] { return filesAre("visible", {"home/visible.txt"}); }));
    EXPECT_EQ(hits("ntfs").files, Set{});
    EXPECT_EQ(hits("ktarvex.log").files, Set{});
    EXPECT_EQ(hits("lockfile").files, Set{});
    EXPECT_EQ(hits("db").dirs, Set{});
}

TEST_F(IndexLive, OverflowRescanEndsWithCorrectIndex)
{
    FailingWatches lostEvents(
        EINVAL);  // nothing is watched, so only the rescan can see the changes
    start();
    m_tree.writeFile("src/unseen.cpp");
    QFile::remove(QString::fromStdString(m_tree.abs("src/main.cpp")));
    m_svc->simulateOverflow();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return filesAre(".cpp", {"src/unseen.cpp"}) && m_changes > 0; }));
}

TEST_F(IndexLive, WatchLimitIsLoggedOnceAndRescansKeepTheIndexCorrect)
{
    testsupport::LogCapture log;
    FailingWatches limit(ENOSPC);
    start();
    EXPECT_TRUE(m_svc->hasUnwatchedDirs());
    m_svc->setRescanInterval(50);
    m_tree.writeFile("Projects/report/final.txt");
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return filesAre("final", {"Projects/report/final.txt"}); }));
    const uint64_t walks = m_svc->walkCount();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_svc->walkCount() >= walks + 2; }));
    int reports = 0;
    for (const std::wstring& m : log.messages(L"KTarvexServer"))
        if (m.find(L"max_user_watches") != std::wstring::npos) {
            ++reports;
            EXPECT_NE(m.find(L"sysctl fs.inotify.max_user_watches="), std::wstring::npos);
        }
    EXPECT_EQ(reports, 1);
}

// Rescans of a tree too large to watch take at most a tenth of the time, however short the
// interval asked for.
TEST_F(IndexLive, RescansOfALongWalkWaitNineTimesItsLength)
{
    KWatcher::setAddWatchForTest([](int, const char*, uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the walk waits for it
        errno = ENOSPC;
        return -1;
    });
    start();
    KWatcher::setAddWatchForTest(nullptr);
    m_svc->setRescanInterval(50);
    EXPECT_TRUE(m_svc->hasUnwatchedDirs());
    EXPECT_GE(m_svc->rescanInterval(), 9 * 200);
}

// A folder that is there and readable but cannot be watched, for whatever reason, leaves live
// updates incomplete; one that is gone by the time its watch is added does not.
TEST_F(IndexLive, FoldersThatCannotBeWatchedAreCountedWhateverTheError)
{
    const std::string projects = m_tree.abs("Projects");
    for (const int error : {EINVAL, EACCES, ELOOP, ENAMETOOLONG, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        KWatcher::setAddWatchForTest([&](int fd, const char* path, uint32_t mask) {
            if (path != projects)
                return inotify_add_watch(fd, path, mask);
            errno = error;
            return -1;
        });
        start();
        KWatcher::setAddWatchForTest(nullptr);
        const KIndexStatus st = m_svc->status();
        EXPECT_EQ(st.unwatchedFolders, 1u);
        EXPECT_FALSE(st.liveComplete);
        EXPECT_TRUE(m_svc->hasUnwatchedDirs()) << "only rescans keep that folder current";
        QFile logFile(vrt::dirs::logFilePath());
        ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
        const QString warning =
            QStringLiteral("WARN KTarvexServer: folder cannot be watched (%1): %2;")
                .arg(QString::fromLocal8Bit(std::strerror(error)),
                     QString::fromStdString(projects));
        EXPECT_EQ(QString::fromUtf8(logFile.readAll()).count(warning), 1);
        m_svc.reset();
        // A database would be loaded next time, and its walk come only after ready.
        QDir(m_home.root() + "/db").removeRecursively();
    }

    const std::string gone = m_tree.abs("Projects/report");
    KWatcher::setAddWatchForTest([&](int fd, const char* path, uint32_t mask) {
        if (path != gone)
            return inotify_add_watch(fd, path, mask);
        QDir(QString::fromStdString(gone)).removeRecursively();
        errno = ENOENT;
        return -1;
    });
    start();
    KWatcher::setAddWatchForTest(nullptr);
    EXPECT_EQ(m_svc->status().unwatchedFolders, 0u);
    EXPECT_TRUE(m_svc->status().liveComplete);
}

// Once the watch table is full the rest of a first walk's folders are counted without trying
// each; a watch given back lets the next folder have one again. A walk that begins with watches
// in place tries every folder: it may hold one already.
TEST(Watcher, PastTheLimitFoldersAreCountedUntilAWatchIsGivenBack)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    auto dir = [&](const char* name) {
        const std::string path = tmp.path().toStdString() + "/" + name;
        EXPECT_TRUE(QDir().mkpath(QString::fromStdString(path)));
        return path;
    };
    const std::string a = dir("a"), b = dir("b"), c = dir("c"), d = dir("d");
    bool full = false;
    int tries = 0;
    KWatcher::setAddWatchForTest([&](int fd, const char* path, uint32_t mask) {
        ++tries;
        if (!full)
            return inotify_add_watch(fd, path, mask);
        errno = ENOSPC;
        return -1;
    });
    struct Unhook
    {
        ~Unhook() { KWatcher::setAddWatchForTest(nullptr); }
    } unhook;
    KWatcher watcher;
    ASSERT_TRUE(watcher.isValid());
    watcher.resetUnwatched();
    watcher.addDir(a);
    full = true;
    watcher.addDir(b);
    watcher.addDir(c);
    EXPECT_EQ(watcher.unwatchedCount(), 2u);
    EXPECT_EQ(tries, 2);
    full = false;
    watcher.removeBelow(a);
    watcher.addDir(d);
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(watcher.watchCount(), 1u);
    EXPECT_EQ(watcher.unwatchedCount(), 2u);
    watcher.endWalk();

    watcher.resetUnwatched();
    watcher.addDir(d);
    full = true;
    watcher.addDir(b);
    watcher.addDir(c);
    EXPECT_EQ(tries, 6);
    EXPECT_EQ(watcher.unwatchedCount(), 2u);
}

// Folders by the hundred, watched again by a rescan and mostly removed: the events of those
// left still carry their paths.
TEST(Watcher, ManyFoldersWatchedAgainAndRemovedKeepTheirPaths)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string root = tmp.path().toStdString();
    auto dir = [&](int i) { return root + "/d" + std::to_string(i); };
    KWatcher watcher;
    ASSERT_TRUE(watcher.isValid());
    Set seen;
    watcher.setHandler([&](std::vector<KWatcher::Event> events) {
        for (const KWatcher::Event& e : events)
            seen.insert(e.path);
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir(i))));
        watcher.addDir(dir(i));
    }
    for (int i = 0; i < 300; ++i)
        watcher.addDir(dir(i));
    EXPECT_EQ(watcher.watchCount(), 300u);
    for (int i = 0; i < 250; ++i)
        watcher.removeBelow(dir(i));
    watcher.removeBelow(dir(29));  // not d290 and the like
    EXPECT_EQ(watcher.watchCount(), 50u);
    for (int i : {260, 299, 10}) {
        QFile f(QString::fromStdString(dir(i) + "/f"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return seen.count(dir(260) + "/f") && seen.count(dir(299) + "/f"); }));
    EXPECT_FALSE(seen.count(dir(10) + "/f"));
}

// A deleted tree reaches the watcher as many folders at once, nested ones among them.
TEST(Watcher, ATreeRemovedAtOnceTakesItsSubfoldersAndNoSiblings)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string root = tmp.path().toStdString();
    const std::vector<std::string> dirs = {root + "/t", root + "/t/a", root + "/t/a/b",
                                           root + "/t2", root + "/u"};
    KWatcher watcher;
    ASSERT_TRUE(watcher.isValid());
    for (const std::string& d : dirs) {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(d)));
        watcher.addDir(d);
    }
    watcher.removeBelow(std::vector<std::string>{root + "/t/a/b", root + "/t/a", root + "/t"});
    EXPECT_EQ(watcher.watchCount(), 2u);  // t2 and u
    watcher.removeBelow(std::vector<std::string>{root + "/"});
    EXPECT_EQ(watcher.watchCount(), 0u);
}

}  // namespace
