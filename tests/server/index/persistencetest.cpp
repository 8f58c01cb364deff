/*
 * Checks that an index stored in SQLite comes back as it was written, and that a damaged, foreign
 * or half-written database is never taken for a complete one. The service tests run KIndexService
 * over a small folder tree in an isolated home and use walksAtReady() to tell a load from a fresh
 * walk. The store tests drive KIndexStore directly: open() first, then writeAll() and flush(),
 * then a second store on the same path whose result and rows are compared. The crash tests fork a
 * writer, wait for one byte on a pipe as its sign of life, and open whatever it left behind.
 * Statements that alter the database run only while no service or store of the test has it open.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <set>

#include "fixturetree.h"
#include "index/kindexservice.h"
#include "index/kindexstore.h"
#include "testsupport.h"

using namespace ktarvex::server;

namespace {

// Home and tree last for one test, so two services started in the same test share one database and
// one set of files, while separate tests share neither.
class IndexPersistence : public ::testing::Test
{
protected:
    // setAside() repeats the file name in its pattern, so the two must change together.
    QString dbPath() const { return m_home.root() + "/office/tarvex/database/ntfs.db"; }

    // If the wait runs out, a failure is recorded but the service is still returned, so the
    // calling test carries on with an index that is not ready.
    std::unique_ptr<KIndexService> startService()
    {
        KServerConfig config = KServerConfig::defaults();
        config.roots = {m_tree.root()};
        auto svc = std::make_unique<KIndexService>(config, dbPath());
        svc->start();
        EXPECT_TRUE(testsupport::waitUntil([&] { return svc->isReady(); }, 20000));
        return svc;
    }

    // Leaves a stored index and no running service, so the caller may then change the file
    // directly.
    void runOnce()
    {
        auto svc = startService();
        svc->flush();
    }

    // The search and the conversion to paths use one view held in a local: ids belong to the view
    // they came from, and the service may publish another between two calls of view().
    std::set<std::string> files(const KIndexService& svc, const std::string& query) const
    {
        const auto view = svc.view();
        return indextest::relative(*view, view->search(KQuery::parse(query), SearchMode::All),
                                   m_tree.root())
            .files;
    }

    // sqlite3_open creates a missing file, which the Foreign case relies on, but not a missing
    // folder. A failed ASSERT leaves only this helper; the calling test goes on.
    void sql(const char* statement)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath()).constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // Gives the first column of the first row, or -1 when opening, preparing or stepping fails, a
    // value no count(*) can have.
    int64_t sqlCount(const char* query)
    {
        sqlite3* db = nullptr;
        sqlite3_stmt* st = nullptr;
        int64_t n = -1;
        if (sqlite3_open(QFile::encodeName(dbPath()).constData(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // Finalizing comes first because sqlite3_close refuses a connection that still has
        // statements. Both calls accept null, so the failure paths need no branches.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    // Only the number of entries is checked, so whatever follows the dash may vary.
    QStringList setAside() const
    {
        return QDir(QFileInfo(dbPath()).absolutePath()).entryList({"ntfs.db.bad-*"}, QDir::Files);
    }

    testsupport::IsolatedHome m_home;
    indextest::FixtureTree m_tree;
};

TEST_F(IndexPersistence, RestartLoadsWithoutWalking)
{
    {
        auto first = startService();
        EXPECT_EQ(first->walksAtReady(), 1u);
        first->flush();
    }
    // The mask drops the file type bits, leaving the permissions: owner only, for the database as
    // for its folder.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(dbPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(dbPath()).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = startService();
    EXPECT_EQ(second->walksAtReady(), 0u);
    EXPECT_EQ(files(*second, "report"), std::set<std::string>{"Documents/Report 2024.pdf"});
    EXPECT_TRUE(setAside().isEmpty());
}

// Each change is awaited in the live view before the flush and the SQL count, so a wrong count
// points at the storing and not at the noticing of the change.
TEST_F(IndexPersistence, LiveChangesReachTheDatabase)
{
    auto svc = startService();
    svc->flush();
    // SQLite never treats a text value as equal to a blob, so without the cast the names, stored
    // as blobs, would give a count of 0.
    ASSERT_EQ(sqlCount("SELECT count(*) FROM entries WHERE name = CAST('readme.md' AS BLOB)"), 1);
    m_tree.writeFile("src/added.h");
    ASSERT_TRUE(testsupport::waitUntil([&] { return !files(*svc, "added.h").empty(); }));
    QFile::remove(QString::fromStdString(m_tree.abs("src/readme.md")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return files(*svc, "readme").empty(); }));
    svc->flush();
    EXPECT_EQ(sqlCount("SELECT count(*) FROM entries WHERE name = CAST('added.h' AS BLOB)"), 1);
    EXPECT_EQ(sqlCount("SELECT count(*) FROM entries WHERE name = CAST('readme.md' AS BLOB)"), 0);
    // The totals must agree as well: a row stored twice or left over from a removed entry would
    // pass the two name checks above if it had another name.
    EXPECT_EQ(sqlCount("SELECT count(*) FROM entries"), int64_t(svc->view()->count()));

    // A new folder tree is stored with its parents intact: the next start loads it as it is.
    for (const char* d : {"src/new/a/b", "src/new/c"})
        m_tree.makeDir(d);
    for (const char* f : {"src/new/a/b/leaf.c", "src/new/c/other.c", "src/new/top.c"})
        m_tree.writeFile(f);
    ASSERT_TRUE(testsupport::waitUntil([&] { return files(*svc, "*.c").size() == 3; }));
    svc->flush();
    // The first service goes before the next one starts, so the second reads a database that no
    // other service is still writing.
    svc.reset();
    auto again = startService();
    EXPECT_EQ(again->walksAtReady(), 0u);
    EXPECT_EQ(files(*again, "*.c"),
              (std::set<std::string>{"src/new/a/b/leaf.c", "src/new/c/other.c", "src/new/top.c"}));
}

struct BadFile
{
    const char* name;
    // Takes the base fixture because IndexBadDatabase needs BadFile as its parameter type and so
    // can only be declared after it. The cases cast the pointer back, which is valid because only
    // tests of IndexBadDatabase pass it.
    void (*spoil)(IndexPersistence*, const QString&);
};

// The using lines make the two protected helpers public, since the lambdas in kBadFiles stand
// outside the class.
class IndexBadDatabase : public IndexPersistence, public ::testing::WithParamInterface<BadFile>
{
public:
    using IndexPersistence::runOnce;
    using IndexPersistence::sql;
};

const BadFile kBadFiles[] = {
    {"Garbage",
     [](IndexPersistence*, const QString& path) {
         // No service has run yet in this case, so the folder has to be made here.
         QDir().mkpath(QFileInfo(path).absolutePath());
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(QByteArray(8192, '\x5a'));
     }},
    {"Truncated",
     [](IndexPersistence* t, const QString& path) {
         static_cast<IndexBadDatabase*>(t)->runOnce();
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::ReadWrite));
         // SQLite files are whole pages, so half plus 100 bytes always cuts inside a page: 40960
         // bytes become 20580, which is five pages of 4096 and 100 bytes of the sixth.
         ASSERT_TRUE(f.resize(f.size() / 2 + 100));
     }},
    {"Foreign",
     [](IndexPersistence* t, const QString& path) {
         QDir().mkpath(QFileInfo(path).absolutePath());
         static_cast<IndexBadDatabase*>(t)->sql(
             "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')");
         (void)path;
     }},
    {"NewerSchema",
     [](IndexPersistence* t, const QString&) {
         static_cast<IndexBadDatabase*>(t)->runOnce();
         // The rows stay as they were; the file has to be turned down for its version number
         // alone.
         static_cast<IndexBadDatabase*>(t)->sql("PRAGMA user_version = 2");
     }},
    {"DanglingParent",
     [](IndexPersistence* t, const QString&) {
         static_cast<IndexBadDatabase*>(t)->runOnce();
         static_cast<IndexBadDatabase*>(t)->sql(
             "UPDATE entries SET parent = 999999 WHERE id = (SELECT id FROM entries WHERE parent "
             ">= 0 LIMIT 1)");
     }},
    {"ParentBeyondAnyNode",
     [](IndexPersistence* t, const QString&) {
         static_cast<IndexBadDatabase*>(t)->runOnce();
         // The value does not fit the 32 bits node ids have here: cut down, it would become
         // 705032704. It has to be caught as out of range or as dangling, not wrapped into an id.
         static_cast<IndexBadDatabase*>(t)->sql(
             "UPDATE entries SET parent = 5000000000 WHERE id = (SELECT max(id) FROM entries)");
     }},
};

// An unusable file is never served: it is moved aside, the index is walked and stored anew.
TEST_P(IndexBadDatabase, MovedAsideAndRebuilt)
{
    GetParam().spoil(this, dbPath());
    {
        auto svc = startService();
        EXPECT_EQ(svc->walksAtReady(), 1u);
        EXPECT_EQ(files(*svc, "notes"), std::set<std::string>{"Documents/notes.txt"});
        svc->flush();
    }
    // The unusable file is kept under another name, not deleted, and it is the only one there.
    EXPECT_EQ(setAside().size(), 1);
    auto again = startService();
    EXPECT_EQ(again->walksAtReady(), 0u);
    EXPECT_EQ(files(*again, "notes"), std::set<std::string>{"Documents/notes.txt"});
}

INSTANTIATE_TEST_SUITE_P(Files, IndexBadDatabase, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& row) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and wants them distinct, which limits what BadFile::name may
                             // hold.
                             return row.param.name;
                         });

}  // namespace

namespace {

// Name, size, time and node id all carry the same number, so a value from a wrong row shows at
// once. Digit runs sort by value, file2 before file10, so name order is the order of adding and
// each view id equals its node id, with the root at 0. The view holds files + 1 entries.
std::shared_ptr<const KIndexView> syntheticView(uint32_t files)
{
    KRawEntries raw;
    raw.add("/data", KRawEntries::kNoParent, 0, 1, kEntryDir | kEntryLocal | kEntryRoot, 0);
    for (uint32_t i = 1; i <= files; ++i)
        raw.add("file" + std::to_string(i), 0, i, i, kEntryLocal, i);
    return KIndexView::build(std::move(raw));
}

// Rows are read in id ranges side by side: joined, they are every row in id order, whatever gaps
// the ids have; damage in the last range is found as in the first.
TEST(IndexStoreLoad, ManyIdRangesLoadAsStored)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/ntfs.db";
    const auto view = syntheticView(300000);
    {
        KIndexStore store(path);
        KRawEntries none;
        std::string note;
        ASSERT_EQ(store.open(&none, &note), KIndexStore::OpenResult::Empty);
        store.writeAll(view);
        store.flush();
    }
    auto exec = [&](const char* statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    // Leaves one wide gap and many single ones (3, 10, 17 and so on), so equal id ranges hold
    // unequal numbers of rows. The root, id 0, stays, and with it the parent of every remaining
    // row.
    exec("DELETE FROM entries WHERE id BETWEEN 70000 AND 150000 OR id % 7 = 3");
    std::set<uint32_t> kept;
    // Repeats the condition of the DELETE in reverse; the set iterates in ascending order, the
    // order the load must give.
    for (uint32_t id = 0; id <= 300000; ++id)
        if (!(id >= 70000 && id <= 150000) && id % 7 != 3)
            kept.insert(id);
    {
        KIndexStore store(path);
        KRawEntries loaded;
        std::string note;
        ASSERT_EQ(store.open(&loaded, &note), KIndexStore::OpenResult::Loaded) << note;
        ASSERT_EQ(loaded.count(), kept.size());
        auto expected = kept.begin();
        for (uint32_t i = 0; i < loaded.count(); ++i, ++expected) {
            ASSERT_EQ(loaded.nodeId[i], *expected) << i;
            const uint32_t v = *expected;  // the synthetic view's ids are its node ids
            ASSERT_EQ(view->nodeId(v), v);
            EXPECT_EQ(loaded.name(i), view->nameView(v)) << i;
            EXPECT_EQ(loaded.size[i], view->size(v)) << i;
            EXPECT_EQ(loaded.mtime[i], view->mtime(v)) << i;
            // Loaded parents are row indexes, not node ids; the root has the lowest id and so is
            // row 0.
            EXPECT_EQ(loaded.parent[i], i == 0 ? KRawEntries::kNoParent : 0u) << i;
        }
    }
    // Both rows survived the DELETE, as 299999 % 7 is 0 and 300000 % 7 is 1. The new parent
    // therefore exists but is a file, and a parent that is no folder must be reported as dangling
    // too.
    exec("UPDATE entries SET parent = 299999 WHERE id = 300000");
    KIndexStore store(path);
    KRawEntries loaded;
    std::string note;
    EXPECT_EQ(store.open(&loaded, &note), KIndexStore::OpenResult::Replaced) << note;
    EXPECT_NE(note.find("dangling parent"), std::string::npos) << note;
}

// A writer killed at any moment leaves the old or the new content, never a damaged file.
TEST(IndexStoreCrash, KilledWriterLeavesOldOrNewContent)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/ntfs.db";
    // The row counts, 20001 and 30001, are enough to tell the two contents apart, and a mixture of
    // them from either.
    const auto small = syntheticView(20000), large = syntheticView(30000);
    {
        KIndexStore store(path);
        KRawEntries none;
        std::string note;
        ASSERT_EQ(store.open(&none, &note), KIndexStore::OpenResult::Empty);
        store.writeAll(small);
        store.flush();
    }
    for (int delayUs : {0, 2000, 10000, 30000, 60000}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // Each store of this process is out of scope by now: an SQLite connection must not be
        // carried across a fork.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KIndexStore store(path);
            KRawEntries loaded;
            std::string note;
            store.open(&loaded, &note);
            // Sent only after open(), so the delay is counted from the start of the writing.
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            // Starts with the large view because the small one is in place in the first round. The
            // loop has no end; the child stops only when it is killed.
            for (bool big = true;; big = !big) {
                store.writeAll(big ? large : small);
                store.flush();
            }
        }
        char c;
        ::close(ready[1]);
        // This process has closed its own write end, so a child that dies early makes the read
        // return 0 instead of blocking forever.
        const bool started = ::read(ready[0], &c, 1) == 1;
        ::usleep(useconds_t(delayUs));  // picks the moment of the crash; any moment must do
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        // Checked only after the child is killed and reaped, so a failed start leaves no process
        // behind.
        ASSERT_TRUE(started);

        KIndexStore store(path);
        KRawEntries loaded;
        std::string note;
        ASSERT_EQ(store.open(&loaded, &note), KIndexStore::OpenResult::Loaded)
            << note << " after " << delayUs;
        EXPECT_TRUE(loaded.count() == small->count() || loaded.count() == large->count())
            << loaded.count();
    }
}

// Node ids in another order than names, in runs that follow one another and with gaps, folders
// among the parents, over several of the write's chunks: what a load gives back must be each row
// as written.
KRawEntries scatteredEntries()
{
    KRawEntries raw;
    // The root's id lies between the two id ranges of the files, so in id order the folders and
    // the first 40001 files come before their topmost parent.
    raw.add("/data", KRawEntries::kNoParent, 0, 1, kEntryDir | kEntryLocal | kEntryRoot, 90001);
    for (uint32_t d = 0; d < 3; ++d)
        raw.add("dir" + std::to_string(d), 0, 0, 2, kEntryDir | kEntryLocal, 7 + d);
    const uint32_t files = 70000;
    // Names count down from f70000 while ids go up. Up to i = 40000 the ids run on with a gap
    // after every thousand: i = 999 gives 1019, i = 1000 gives 1023. Then they jump from 40140 to
    // 180002 and go on in steps of two. Parents cycle through rows 1 to 3, the folders.
    for (uint32_t i = 0; i < files; ++i)
        raw.add("f" + std::to_string(files - i), 1 + i % 3, int64_t(i) * 4099, -int64_t(i),
                i % 2 ? kEntryLocal : 0, i <= 40000 ? 20 + i + 3 * (i / 1000) : 100000 + 2 * i);
    return raw;
}

void expectLoadedAsWritten(const KRawEntries& written, const KRawEntries& loaded)
{
    ASSERT_EQ(loaded.count(), written.count());
    // Maps a node id to its written row, with kNoParent for ids never written. The size must stay
    // above the highest id of scatteredEntries(), 239998, as the filling loop does not check it.
    std::vector<uint32_t> byNode(300000, KRawEntries::kNoParent);
    for (uint32_t i = 0; i < written.count(); ++i)
        byNode[written.nodeId[i]] = i;
    for (uint32_t i = 0; i < loaded.count(); ++i) {
        // at() throws for an id beyond the table, so a badly damaged id fails the test instead of
        // reading past the end.
        const uint32_t w = byNode.at(loaded.nodeId[i]);
        ASSERT_NE(w, KRawEntries::kNoParent) << loaded.nodeId[i];
        ASSERT_EQ(loaded.name(i), written.name(w)) << w;
        ASSERT_EQ(loaded.size[i], written.size[w]) << w;
        ASSERT_EQ(loaded.mtime[i], written.mtime[w]) << w;
        ASSERT_EQ(loaded.flags[i], written.flags[w]) << w;
        // Parents are indexes into their own set of rows, and the two sets are ordered
        // differently: the root is row 0 as written but row 40004 in id order. So the parents are
        // compared by node id, once both sides agree that there is one.
        const uint32_t p = loaded.parent[i], wp = written.parent[w];
        ASSERT_EQ(p == KRawEntries::kNoParent, wp == KRawEntries::kNoParent) << w;
        if (p != KRawEntries::kNoParent) {
            ASSERT_EQ(loaded.nodeId[p], written.nodeId[wp]) << w;
        }
    }
}

struct FullWriteCase
{
    const char* name;
    void (*before)(const QString& path);  // what the database holds, or what stands beside it
};

class IndexStoreFullWrite : public ::testing::TestWithParam<FullWriteCase>
{
};

// A full write then a load gives the same index, into a new file, over a complete index, and
// where no file can be made beside the database.
TEST_P(IndexStoreFullWrite, LoadGivesWhatWasWritten)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/ntfs.db";
    GetParam().before(path);
    const KRawEntries raw = scatteredEntries();
    {
        KIndexStore store(path);
        KRawEntries loaded;
        std::string note;
        // The result depends on the case, Empty for a new file but Loaded over a complete index,
        // so only Failed is ruled out.
        ASSERT_NE(store.open(&loaded, &note), KIndexStore::OpenResult::Failed) << note;
        // Builds from a copy, because raw is still needed for the comparison at the end.
        store.writeAll(KIndexView::build(KRawEntries(raw)));
        store.flush();
        EXPECT_TRUE(store.writeState().complete) << store.writeState().error;
    }
    KIndexStore store(path);
    KRawEntries loaded;
    std::string note;
    ASSERT_EQ(store.open(&loaded, &note), KIndexStore::OpenResult::Loaded) << note;
    expectLoadedAsWritten(raw, loaded);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// OverCompleteIndex stores 50001 other rows first, so any that survive the second write break the
// count of 70004. NoRoomBeside puts a folder at the path ending in .new, where no file can then be
// created.
const FullWriteCase kFullWrites[] = {
    {"NewFile", [](const QString&) {}},
    {"OverCompleteIndex",
     [](const QString& path) {
         KIndexStore store(path);
         KRawEntries none;
         std::string note;
         ASSERT_EQ(store.open(&none, &note), KIndexStore::OpenResult::Empty);
         store.writeAll(syntheticView(50000));
         store.flush();
     }},
    {"NoRoomBeside", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path + ".new")); }},
};

INSTANTIATE_TEST_SUITE_P(Files, IndexStoreFullWrite, ::testing::ValuesIn(kFullWrites),
                         [](const ::testing::TestParamInfo<FullWriteCase>& row) {
                             return row.param.name;
                         });

// Runs a first full write of a new database in a writer process, killed killAfterUs after it
// starts (or never, for -1), its files limited to maxBytes (or not, for 0). Then the database must
// hold either nothing complete or the whole index, and nothing may be left beside it. Returns the
// writer's wait status. oneCore: the writer may run on one core only, so nothing runs beside it.
int cutFirstWrite(const QString& path, int killAfterUs, unsigned long maxBytes,
                  bool oneCore = false)
{
    // SQLite's -wal and -shm files go with the database, so every call begins with a true first
    // write and no log of an earlier one is replayed.
    for (const char* file : {"", "-wal", "-shm"})
        QFile::remove(path + file);
    const uint32_t files = 150000;
    const QByteArray db = QFile::encodeName(path);
    // The argument strings are made before the fork, so the child has nothing to allocate before
    // execv.
    const std::string rows = std::to_string(files), limit = std::to_string(maxBytes);
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ready[1], STDOUT_FILENO);
        cpu_set_t cores;
        // The lowest core this process may use is looked up, since core 0 need not be among them.
        // The affinity set here stays in force through execv.
        if (oneCore && ::sched_getaffinity(0, sizeof cores, &cores) == 0) {
            int first = 0;
            while (!CPU_ISSET(first, &cores))
                ++first;
            CPU_ZERO(&cores);
            CPU_SET(first, &cores);
            ::sched_setaffinity(0, sizeof cores, &cores);
        }
        // With maxBytes at 0 the third argument is null and ends the list early, so the writer
        // gets no limit at all.
        const char* args[] = {INDEX_STORE_WRITER_PATH, db.constData(), rows.c_str(),
                              maxBytes ? limit.c_str() : nullptr, nullptr};
        ::execv(args[0], const_cast<char**>(args));
        ::_exit(90);
    }
    ::close(ready[1]);
    char c;
    // The byte comes from the writer's standard output, which is the pipe. If execv fails, the
    // child exits, the pipe closes and the read returns 0.
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (started && killAfterUs >= 0) {
        ::usleep(useconds_t(killAfterUs));  // picks the moment of the crash; any moment must do
        ::kill(child, SIGKILL);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(started) << "the writer did not start: " << status;

    KIndexStore store(path);
    KRawEntries loaded;
    std::string note;
    const KIndexStore::OpenResult r = store.open(&loaded, &note);
    // Exit code 0 promises a whole index. After a kill or a failed write Empty is allowed too, and
    // so is Loaded, since the kill may come after the write was complete. Replaced is not allowed:
    // it would mean that an unusable file was left in place.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        EXPECT_EQ(r, KIndexStore::OpenResult::Loaded) << note;
    else
        EXPECT_TRUE(r == KIndexStore::OpenResult::Empty || r == KIndexStore::OpenResult::Loaded)
            << note;
    if (r == KIndexStore::OpenResult::Loaded) {
        // The whole index or none: 150000 files and the root.
        EXPECT_EQ(loaded.count(), files + 1);
    }
    // Looked for only after open(), so a file aside may be cleared by the writer or by the next
    // start.
    EXPECT_FALSE(QFileInfo::exists(path + ".new"));
    return status;
}

TEST(IndexStoreCrash, KilledFirstWriteIsNeverTakenAsComplete)
{
    QTemporaryDir dir;
    // The status is ignored here, because with a longer delay the writer may finish before the
    // signal reaches it.
    for (int delayUs : {0, 10000, 30000, 60000, 100000, 200000}) {
        SCOPED_TRACE(delayUs);
        cutFirstWrite(dir.path() + "/ntfs.db", delayUs, 0);
    }
}

// With no second core the rows are gathered and inserted on one thread, every one of them.
TEST(IndexStoreFullWrite, OneCoreWritesTheWholeIndex)
{
    QTemporaryDir dir;
    // No kill and no size limit: exit code 0 then makes cutFirstWrite() demand all 150001 rows.
    const int status = cutFirstWrite(dir.path() + "/ntfs.db", -1, 0, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The file stops growing halfway (a quota, a full disk): the write fails, and neither the file
// aside nor the database in place is taken as complete.
TEST(IndexStoreCrash, FirstWriteThatCannotGrowIsNeverTakenAsComplete)
{
    QTemporaryDir dir;
    // The limit is 524288 bytes, less than four for each of the 150001 rows, so the write cannot
    // fit.
    const int status = cutFirstWrite(dir.path() + "/ntfs.db", -1, 512 * 1024);
    // Code 3 is asked for exactly, so a writer ended by a signal, or one that could not be run and
    // left with 90, does not pass for a write that failed in good order.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the write did not fail";
}

}  // namespace
