#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "index/kindexservice.h"
#include "index/kwatcher.h"
#include "testsupport.h"

using namespace ktarvex::server;
using Paths = std::set<std::string>;

namespace {

// Every path below the roots as `find` lists it: a root that is a symlink is followed, nothing
// below it is; a folder that cannot be read is listed without content. Relative to open folders,
// as paths may be longer than the kernel takes whole.
void listDisk(int dirFd, const std::string& dir, Paths& out)
{
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        out.insert(path);
        struct stat st;
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0)
                listDisk(sub, path, out);
        }
    }
    ::closedir(d);
}

void writeFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path;
    f.write("x");
}

void makeDirs(const std::string& path)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path))) << path;
}

void rename(const std::string& from, const std::string& to)
{
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

void removeTree(const std::string& path)
{
    ASSERT_TRUE(QDir(QString::fromStdString(path)).removeRecursively()) << path;
}

// Makes every inotify_add_watch fail as if the user's watch limit were used up.
class NoWatchesLeft
{
public:
    NoWatchesLeft()
    {
        KWatcher::setAddWatchForTest([](int, const char*, uint32_t) {
            errno = ENOSPC;
            return -1;
        });
    }
    ~NoWatchesLeft() { lift(); }
    void lift() { KWatcher::setAddWatchForTest(nullptr); }
};

class IndexTruth : public ::testing::Test
{
protected:
    // Root reads and writes whatever a mode says: such cases run again as another user.
    static bool ranAsOtherUser()
    {
        if (::geteuid() != 0)
            return false;
        EXPECT_EQ(testsupport::rerunCurrentTestAsOtherUser(), 0)
            << "the run as another user failed (90, 91: could not switch; 92: no uid free)";
        return true;
    }

    std::string base() const { return m_dir.path().toStdString(); }

    void start(const std::string& root)
    {
        m_root = root;
        KServerConfig config = KServerConfig::defaults();
        config.roots = {root};
        m_svc = std::make_unique<KIndexService>(config, m_home.root() + "/db/ntfs.db");
        m_svc->start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return m_svc->isReady(); }, 20000));
    }

    Paths indexed() const
    {
        const auto view = m_svc->view();
        Paths out;
        for (uint32_t id = 0; id < view->idEnd(); ++id)
            if (view->has(id) && !view->isRoot(id))
                out.insert(view->path(id));
        return out;
    }

    Paths onDisk() const
    {
        Paths out;
        const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0)
            listDisk(fd, m_root, out);
        return out;
    }

    // The index ends up as the disk is, holding `mustHave` (so that a stale index cannot pass).
    ::testing::AssertionResult matchesDisk(const std::string& mustHave = std::string(),
                                           int timeoutMs = 10000) const
    {
        const bool ok = testsupport::waitUntil(
            [&] {
                const Paths now = indexed();
                return now == onDisk() && (mustHave.empty() || now.count(mustHave));
            },
            timeoutMs);
        if (ok)
            return ::testing::AssertionSuccess();
        auto show = [](const Paths& p) {
            std::string s;
            for (const std::string& x : p)
                s += "\n  " + x;
            return s;
        };
        return ::testing::AssertionFailure()
               << "index:" << show(indexed()) << "\ndisk:" << show(onDisk());
    }

    testsupport::IsolatedHome m_home;
    QTemporaryDir m_dir;
    std::string m_root;
    std::unique_ptr<KIndexService> m_svc;
};

// Each case changes a real tree below a running index; the index must follow without a
// restart, as the disk then is.
TEST_F(IndexTruth, RootsThatAreLinksGoneReplacedOrLateAreIndexedAsTheDiskIs)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& base)> before;  // the root is base + "/root"
        std::function<void(const std::string& root)> change;
        const char* mustHave;  // below the root, after the change
    };
    const Case cases[] = {
        {"a symlink as root is followed once, hits keep the configured path",
         [](const std::string& base) {
             makeDirs(base + "/real/docs");
             writeFile(base + "/real/docs/a.txt");
             // A link below the root stays a link.
             ASSERT_EQ(::symlink((base + "/real/docs").c_str(), (base + "/real/again").c_str()), 0);
             ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/root").c_str()), 0);
         },
         [](const std::string& root) { writeFile(root + "/docs/live.txt"); }, "/docs/live.txt"},
        {"deleted and created again",
         [](const std::string& base) {
             makeDirs(base + "/root/old");
             writeFile(base + "/root/old/a.txt");
         },
         [](const std::string& root) {
             removeTree(root);
             makeDirs(root + "/fresh");
             writeFile(root + "/fresh/b.txt");
         },
         "/fresh/b.txt"},
        {"replaced by mv",
         [](const std::string& base) {
             makeDirs(base + "/root/old");
             makeDirs(base + "/other/sub");
             writeFile(base + "/other/sub/c.txt");
         },
         [](const std::string& root) {
             rename(root, root + ".before");
             rename(root.substr(0, root.size() - 4) + "other", root);
         },
         "/sub/c.txt"},
        {"missing at start, created later", [](const std::string&) {},
         [](const std::string& root) {
             makeDirs(root + "/late");
             writeFile(root + "/late/d.txt");
         },
         "/late/d.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const std::string base = dir.path().toStdString();
        const std::string root = base + "/root";
        c.before(base);
        start(root);
        EXPECT_TRUE(matchesDisk());
        c.change(root);
        EXPECT_TRUE(matchesDisk(root + c.mustHave));
        // Still live afterwards: the new root is watched.
        writeFile(root + "/after.txt");
        EXPECT_TRUE(matchesDisk(root + "/after.txt"));
        m_svc.reset();
        QDir(m_home.root() + "/db").removeRecursively();
    }
}

TEST_F(IndexTruth, WatchLimitIsShownAsPartialLiveUpdatesUntilTheFoldersAreWatched)
{
    makeDirs(base() + "/root/a/b");
    NoWatchesLeft noWatches;
    start(base() + "/root");
    m_svc->setRescanInterval(200);
    KIndexStatus status = m_svc->status();
    EXPECT_FALSE(status.liveComplete);
    EXPECT_EQ(status.unwatchedFolders, 3u);  // root, a, a/b
    // Unwatched folders still follow the disk, by rescans.
    writeFile(base() + "/root/a/b/new.txt");
    EXPECT_TRUE(matchesDisk(base() + "/root/a/b/new.txt"));

    // The limit raised: the next rescan watches everything, and says so.
    noWatches.lift();
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_svc->status().liveComplete; }));
    EXPECT_EQ(m_svc->status().unwatchedFolders, 0u);
    writeFile(base() + "/root/a/live.txt");
    EXPECT_TRUE(matchesDisk(base() + "/root/a/live.txt"));
}

// Root reads every folder whatever its mode: this test runs itself again as another user.
TEST_F(IndexTruth, FolderMadeReadableIsWalkedAndMadeUnreadableIsDropped)
{
    if (ranAsOtherUser())
        return;
    const std::string locked = base() + "/root/locked";
    makeDirs(locked + "/inner");
    writeFile(locked + "/inner/a.txt");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    start(base() + "/root");
    // A user's inotify watches are shared by all its processes on the machine: where others
    // hold them all, the server says so and only its rescans can see the change.
    const KIndexStatus status = m_svc->status();
    if (!status.liveComplete)
        GTEST_SKIP() << "live updates are partial here (" << status.unwatchedFolders
                     << " folders not watched): other processes of uid " << ::geteuid()
                     << " hold its inotify instances or watches";
    EXPECT_TRUE(matchesDisk(locked));

    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    EXPECT_TRUE(matchesDisk(locked + "/inner/a.txt"));
    writeFile(locked + "/inner/b.txt");
    EXPECT_TRUE(matchesDisk(locked + "/inner/b.txt")) << "and watched from then on";

    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_TRUE(matchesDisk(locked));
    EXPECT_EQ(indexed().count(locked + "/inner"), 0u);
    ::chmod(locked.c_str(), 0755);  // so that the temporary folder can go
}

// A database the server cannot write is said in the status, with SQLite's reason, and written
// again once it can be; its side files follow the database's mode. Root writes whatever the
// mode: this test runs itself again as another user.
TEST_F(IndexTruth, UnwritableDatabaseIsSaidAndWrittenOnceItCanBeAgain)
{
    if (ranAsOtherUser())
        return;
    const std::string root = base() + "/root";
    makeDirs(root);
    writeFile(root + "/first.txt");
    auto database = [&] { return m_svc->status().database; };
    start(root);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return database() == KIndexStatus::Database::Written; }));
    m_svc.reset();

    const QByteArray db = QFile::encodeName(m_home.root() + "/db/ntfs.db");
    ASSERT_EQ(::chmod(db.constData(), 0400), 0);
    start(root);
    m_svc->setDatabaseRetryInterval(100);
    writeFile(root + "/second.txt");
    EXPECT_TRUE(matchesDisk(root + "/second.txt")) << "the index itself goes on";
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return database() == KIndexStatus::Database::NotWritten; }));
    EXPECT_NE(m_svc->status().databaseError.find("readonly"), std::string::npos)
        << m_svc->status().databaseError;

    ASSERT_EQ(::chmod(db.constData(), 0600), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return database() == KIndexStatus::Database::Written;
    })) << m_svc->status().databaseError;
    for (const char* side : {"-wal", "-shm"}) {
        struct stat st;
        if (::stat((db + side).constData(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
        }
    }
    // Nothing of the log stays behind to take space once the server has stopped.
    m_svc.reset();
    EXPECT_LE(QFileInfo(QFile::decodeName(db + "-wal")).size(), 0);
}

// A database that cannot even be made is said, and made and written once it can be.
TEST_F(IndexTruth, DatabaseThatCannotBeMadeIsSaidAndMadeOnceItCanBe)
{
    const std::string root = base() + "/root";
    makeDirs(root);
    writeFile(root + "/first.txt");
    // A file where the database's folder goes.
    const QString folder = m_home.root() + "/db";
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start(root);
    m_svc->setDatabaseRetryInterval(100);
    EXPECT_TRUE(matchesDisk(root + "/first.txt")) << "the index lives in memory meanwhile";
    KIndexStatus status = m_svc->status();
    EXPECT_EQ(status.database, KIndexStatus::Database::NotWritten);
    EXPECT_NE(status.databaseError.find("cannot create"), std::string::npos)
        << status.databaseError;

    ASSERT_TRUE(QFile::remove(folder));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return m_svc->status().database == KIndexStatus::Database::Written;
    })) << m_svc->status().databaseError;
    writeFile(root + "/second.txt");
    EXPECT_TRUE(matchesDisk(root + "/second.txt"));
    m_svc.reset();
    // What the next start loads.
    start(root);
    EXPECT_EQ(m_svc->walksAtReady(), 0u);
    EXPECT_TRUE(matchesDisk(root + "/second.txt"));
}

// Paths longer than PATH_MAX: every entry is indexed and watched whatever its depth.
TEST_F(IndexTruth, EntriesBeyondPathMaxAreIndexedAndWatched)
{
    const std::string root = base() + "/root";
    makeDirs(root);
    // 24 folders of 200-byte names: some 4,800 bytes of path below the root.
    std::vector<int> levels{::open(root.c_str(), O_RDONLY | O_DIRECTORY)};
    std::vector<std::string> names;
    std::string deepest = root;
    for (int i = 0; i < 24; ++i) {
        names.push_back(std::string(199, 'd') + char('a' + i));
        ASSERT_EQ(::mkdirat(levels.back(), names.back().c_str(), 0755), 0);
        levels.push_back(::openat(levels.back(), names.back().c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(levels.back(), 0);
        deepest += "/" + names.back();
    }
    ASSERT_GT(deepest.size(), size_t(PATH_MAX));
    auto touch = [&](const char* name) {
        const int fd = ::openat(levels.back(), name, O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    };
    touch("deep.txt");
    start(root);
    EXPECT_TRUE(matchesDisk(deepest + "/deep.txt"));
    touch("live.txt");
    EXPECT_TRUE(matchesDisk(deepest + "/live.txt"));

    m_svc.reset();
    // Taken down from the bottom: no path to it is short enough for the usual calls.
    ::unlinkat(levels.back(), "deep.txt", 0);
    ::unlinkat(levels.back(), "live.txt", 0);
    for (size_t i = names.size(); i-- > 0;) {
        ::close(levels[i + 1]);
        EXPECT_EQ(::unlinkat(levels[i], names[i].c_str(), AT_REMOVEDIR), 0);
    }
    ::close(levels[0]);
}

// Bind mounts, as root can make them: one of a folder inside itself is not entered (as find
// does) and is reported; a mount going away takes what it held out of the index.
TEST_F(IndexTruth, BindMountLoopsAreNotEnteredAndUnmountedContentGoes)
{
    const std::string root = base() + "/root";
    const std::string loop = root + "/sub/loop", mnt = root + "/mnt";
    makeDirs(loop);
    makeDirs(mnt);
    makeDirs(base() + "/elsewhere/inner");
    writeFile(root + "/top.txt");
    writeFile(base() + "/elsewhere/inner/away.txt");
    if (::mount(root.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot make bind mounts here: " << std::strerror(errno);
    std::vector<std::string> mounted{loop};
    auto unmountAll = qScopeGuard([&] {
        for (const std::string& m : mounted)
            ::umount2(m.c_str(), MNT_DETACH);
    });
    ASSERT_EQ(::mount((base() + "/elsewhere").c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted.push_back(mnt);

    start(root);
    const Paths index = indexed();
    EXPECT_TRUE(index.count(loop)) << "the folder itself is listed";
    EXPECT_EQ(std::count_if(index.begin(), index.end(),
                            [&](const std::string& p) { return p.rfind(loop + "/", 0) == 0; }),
              0);
    EXPECT_EQ(m_svc->status().loopDirs, std::vector<std::string>{loop});
    EXPECT_TRUE(index.count(mnt + "/inner/away.txt"));

    // Made while the server runs: seen through the mount table, not entered either.
    const std::string later = root + "/later";
    makeDirs(later);
    ASSERT_TRUE(testsupport::waitUntil([&] { return indexed().count(later) == 1; }));
    ASSERT_EQ(::mount(root.c_str(), later.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted.push_back(later);
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_svc->status().loopDirs.size() == 2; }));
    EXPECT_EQ(m_svc->status().loopDirs.back(), later);
    EXPECT_EQ(indexed().count(later + "/top.txt"), 0u);

    for (const std::string& m : mounted)
        ASSERT_EQ(::umount2(m.c_str(), 0), 0) << m;
    mounted.clear();
    EXPECT_TRUE(matchesDisk());
    EXPECT_EQ(indexed().count(mnt + "/inner/away.txt"), 0u);
}

// A full disk: said with SQLite's reason, written once there is room again, and no log of
// the database left to hold the space after the server stops.
TEST_F(IndexTruth, FullDiskIsSaidAndTheDatabaseWrittenOnceThereIsRoomAgain)
{
    const std::string dbDir = (m_home.root() + "/db").toStdString();
    makeDirs(dbDir);
    if (::mount("ktarvex-test", dbDir.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    auto unmount = qScopeGuard([&] { ::umount2(dbDir.c_str(), MNT_DETACH); });
    const std::string root = base() + "/root";
    makeDirs(root);
    auto database = [&] { return m_svc->status().database; };
    start(root);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return database() == KIndexStatus::Database::Written; }));
    m_svc->setDatabaseRetryInterval(100);

    // Everything left taken by one file.
    const std::string filler = dbDir + "/filler";
    {
        QFile f(QString::fromStdString(filler));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        while (f.write(block) == block.size() && f.flush()) {
        }
    }
    for (int i = 0; i < 200; ++i)
        writeFile(root + "/file-with-a-long-name-" + std::to_string(i) + ".txt");
    EXPECT_TRUE(matchesDisk(root + "/file-with-a-long-name-199.txt"));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return database() == KIndexStatus::Database::NotWritten; }));
    EXPECT_NE(m_svc->status().databaseError.find("full"), std::string::npos)
        << m_svc->status().databaseError;

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return database() == KIndexStatus::Database::Written;
    })) << m_svc->status().databaseError;
    m_svc.reset();
    EXPECT_LE(QFileInfo(QString::fromStdString(dbDir + "/ntfs.db-wal")).size(), 0);
}

}  // namespace
