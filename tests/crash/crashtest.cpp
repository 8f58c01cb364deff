// The real server killed with SIGKILL at random moments, during its first build and during bursts
// of changes under the indexed folder. After each kill the database must pass SQLite's own check,
// and the next server must serve exactly what is on disk once it has caught up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "faultsupport.h"
#include "testsupport.h"

using testsupport::waitUntil;
using Paths = std::set<QString>;

namespace {

constexpr int kIterations = 20;
constexpr int kDirs = 200;
constexpr int kFilesPerDir = 150;

void makeTree(const QString& root)
{
    for (int d = 0; d < kDirs; ++d) {
        const QString dir = root + QStringLiteral("/d%1").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < kFilesPerDir; ++f) {
            QFile file(
                dir +
                (f % 2 ? QStringLiteral("/note%1.txt") : QStringLiteral("/other%1.dat")).arg(f));
            file.open(QIODevice::WriteOnly);
        }
    }
}

// What a search for "note" must find: every file below root whose name holds it.
Paths notesOnDisk(const QString& root)
{
    Paths out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().contains(QLatin1String("note"), Qt::CaseInsensitive))
            out.insert(it.filePath());
    }
    return out;
}

// SQLite's verdict on a copy of the database as the next opener finds it, so that the check
// itself cannot repair or change what the server left. "missing" when there is none.
std::string integrityOf(const QString& db)
{
    if (!QFile::exists(db))
        return "missing";
    QTemporaryDir dir;
    const QString copy = dir.path() + "/check.db";
    QFile::copy(db, copy);
    if (QFile::exists(db + "-wal"))
        QFile::copy(db + "-wal", copy + "-wal");
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(copy).constData(), &handle, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return "cannot open";
    }
    std::string verdict;
    sqlite3_exec(
        handle, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            auto* text = static_cast<std::string*>(out);
            *text += (text->empty() ? "" : "; ") + std::string(values[0] ? values[0] : "null");
            return 0;
        },
        &verdict, nullptr);
    sqlite3_close(handle);
    return verdict;
}

// Creates, renames and removes notes below folder until stopped.
class Burst
{
public:
    Burst(QString folder, unsigned seed) : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        m_thread = std::thread([this, seed] {
            std::mt19937 random(seed);
            for (int i = 0; !m_stop; ++i) {
                const QString a = m_folder + QStringLiteral("/note_new%1.txt").arg(random() % 40);
                const QString b =
                    m_folder + QStringLiteral("/renamed_note%1.md").arg(random() % 40);
                switch (random() % 4) {
                    case 0:
                        QFile::rename(a, b);
                        break;
                    case 1:
                        QFile::remove(b);
                        break;
                    case 2:
                        QDir(m_folder + QStringLiteral("/sub%1").arg(i % 7)).mkpath(".");
                        break;
                    default: {
                        QFile f(a);
                        f.open(QIODevice::WriteOnly);
                    }
                }
            }
        });
    }
    ~Burst() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    QString m_folder;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The paths of the server's file hits for "note", through the plug-in.
bool indexedNotes(faultsupport::EngineProbe& probe, Paths* out)
{
    bool got = false;
    Paths paths;
    auto connection = QObject::connect(&probe.engine(), &IKSearchEngine::sigFileResults,
                                       [&](const QVector<KSearchResult>& page) {
                                           for (const KSearchResult& r : page)
                                               paths.insert(r.path);
                                           got = true;
                                       });
    probe.engine().searchAll(QStringLiteral("note"));
    probe.engine().getFileResults(0, 100000);
    waitUntil([&] { return got || probe.disconnected > 0; }, 10000);
    QObject::disconnect(connection);
    *out = paths;
    return got;
}

TEST(Crash, KilledServerLeavesAConsistentIndexOrRebuildsIt)
{
    faultsupport::becomeSubreaper();
    testsupport::IsolatedHome home;
    const QString tree = home.home() + "/tree";
    const QString db = home.root() + "/data/velmor-office/tarvex/database/ntfs.db";
    makeTree(tree);
    const unsigned seed = unsigned(std::random_device{}());
    std::printf("crash seed %u\n", seed);
    std::mt19937 random(seed);
    faultsupport::RealServer server(home.logFile());
    std::map<std::string, int> openings;  // how each restart found the database
    int killedDuringBuild = 0;
    int killedDuringBurst = 0;

    for (int i = 0; i < kIterations; ++i) {
        const bool firstBuild = i % 2 == 0;
        SCOPED_TRACE((firstBuild ? "first build, iteration " : "live updates, iteration ") +
                     std::to_string(i));
        QString why;
        if (firstBuild) {
            server.kill();
            for (const char* suffix : {"", "-wal", "-shm"})
                QFile::remove(db + suffix);
            ASSERT_TRUE(server.start(&why)) << why.toStdString();
            QThread::msleep(random() % 120);
            killedDuringBuild += server.waitReady(0) ? 0 : 1;
            server.kill();
        } else {
            ASSERT_GT(server.pid(), 0);
            Burst burst(tree + QStringLiteral("/burst%1").arg(i), unsigned(random()));
            QThread::msleep(20 + random() % 300);
            server.kill();
            ++killedDuringBurst;
        }
        EXPECT_TRUE(integrityOf(db) == "ok" || integrityOf(db) == "missing")
            << integrityOf(db) << "\n"
            << home.readLog().toStdString();

        ASSERT_TRUE(server.start(&why)) << why.toStdString();
        ASSERT_TRUE(server.waitReady(30000)) << home.readLog().toStdString();
        static const QRegularExpression opened(
            QStringLiteral("KTarvexServer: index database [^:]*: ([a-z ]+)"));
        QString note = QStringLiteral("?");
        for (const QString& line : QString::fromUtf8(home.readLog()).split('\n')) {
            const auto m = opened.match(line);
            if (m.hasMatch() && line.contains(QStringLiteral(" %1 ").arg(server.pid())))
                note = m.captured(1).trimmed();
        }
        ++openings[note.toStdString()];
        // A kill leaves nothing foreign or corrupt, so nothing may have been moved aside.
        const QFileInfoList aside =
            QFileInfo(db).dir().entryInfoList({QFileInfo(db).fileName() + ".bad-*"}, QDir::Files);
        for (const QFileInfo& f : aside)
            ADD_FAILURE() << "moved aside: " << f.fileName().toStdString() << ", " << f.size()
                          << " bytes, after: " << note.toStdString();

        const Paths expected = notesOnDisk(tree);
        faultsupport::EngineProbe probe;
        ASSERT_TRUE(probe.initialize());
        Paths served;
        const bool caughtUp =
            waitUntil([&] { return indexedNotes(probe, &served) && served == expected; }, 15000);
        EXPECT_TRUE(caughtUp) << served.size() << " served, " << expected.size() << " on disk";
        if (!caughtUp || HasFailure())
            break;
    }
    server.kill();
    std::printf(
        "crash: %d iterations, killed %d times during the first build and %d times during "
        "a burst of changes\n",
        kIterations, killedDuringBuild, killedDuringBurst);
    for (const auto& [how, count] : openings)
        std::printf("  restart found the database: %s x%d\n", how.c_str(), count);
}

// What a kill during the very first creation of the database leaves: an empty file, or one that
// SQLite set up but that got no table yet. It holds nothing, so it is replaced, not kept aside.
TEST(Crash, DatabaseCutShortAtItsCreationIsReplacedNotKeptAside)
{
    faultsupport::becomeSubreaper();
    struct Case
    {
        const char* name;
        const char* sql;  // run on a fresh file; null: leave it empty
    };
    for (const Case& c :
         {Case{"empty file", nullptr}, Case{"no table yet", "PRAGMA journal_mode=WAL"}}) {
        SCOPED_TRACE(c.name);
        testsupport::IsolatedHome home;
        const QString tree = home.home() + "/tree";
        QDir().mkpath(tree);
        QFile(tree + "/note.txt").open(QIODevice::WriteOnly);
        const QString db = home.root() + "/data/velmor-office/tarvex/database/ntfs.db";
        QDir().mkpath(QFileInfo(db).absolutePath());
        QFile(db).open(QIODevice::WriteOnly);
        if (c.sql) {
            sqlite3* handle = nullptr;
            ASSERT_EQ(sqlite3_open(QFile::encodeName(db).constData(), &handle), SQLITE_OK);
            sqlite3_exec(handle, c.sql, nullptr, nullptr, nullptr);
            sqlite3_close(handle);
        }
        faultsupport::RealServer server(home.logFile());
        QString why;
        ASSERT_TRUE(server.start(&why)) << why.toStdString();
        ASSERT_TRUE(server.waitReady(20000));
        faultsupport::EngineProbe probe;
        ASSERT_TRUE(probe.initialize());
        Paths served;
        EXPECT_TRUE(waitUntil([&] { return indexedNotes(probe, &served) && served.size() == 1; }));
        const QStringList aside = QFileInfo(db).dir().entryList({"ntfs.db.bad-*"}, QDir::Files);
        EXPECT_TRUE(aside.isEmpty()) << aside.join(' ').toStdString();
    }
}

}  // namespace
