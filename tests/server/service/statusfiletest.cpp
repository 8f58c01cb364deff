/*
 * Checks the JSON status file the server publishes, reading it from disk while the server runs
 * inside the test process. The file changes in the background, so tests poll readStatus() through
 * waitUntil() until a wanted state shows, then compare fields. The last two tests stop the server
 * halfway, one while it loads the database and one while it walks the folders, by means of a gate.
 * Such a gate has to be in place before startIndex() and has to be opened again before the server
 * is stopped.
 */
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "index/kindexservice.h"
#include "index/kwatcher.h"
#include "service/kstatusfile.h"
#include "servicefixture.h"

using namespace servicetest;
using ktarvex::server::KServer;
using ktarvex::server::KServerOptions;
using ktarvex::server::KWatcher;
using testsupport::waitUntil;

namespace {

// A file that is missing or does not parse gives an empty object. Its values equal no state name,
// so a poll simply goes on.
QJsonObject readStatus()
{
    QFile f(KServerOptions::defaults().statusPath);
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

// One line of JSON, for failure messages and for looking for text wherever it stands in nested
// values.
QString statusText(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Holds every walk at its first folder until released: the state in between can be looked at
// without racing the walk.
class WalkGate
{
public:
    // The hook stands in for the watch call the walk makes on a folder, so the gate has to exist
    // before startIndex().
    WalkGate()
    {
        KWatcher::setAddWatchForTest([this](int fd, const char* path, uint32_t mask) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // m_open stays true once set, so folders reached after the release pass without
            // waiting.
            m_cv.wait(lock, [this] { return m_open; });
            return inotify_add_watch(fd, path, mask);
        });
    }
    ~WalkGate()
    {
        // Comes first, so that a test that ends early does not leave a walk waiting at the gate.
        open();
        KWatcher::setAddWatchForTest(nullptr);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

class StatusFile : public ServiceTest
{
protected:
    void writeConfig(const QByteArray& text)
    {
        QFile f(KServerOptions::defaults().configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // The old server goes completely before the new one is made, as both use the same status path.
    // A configuration written beforehand is in force for the new one.
    void restart()
    {
        m_server->shutdown();
        m_server.reset();
        createServer();
        m_server->startIndex();
    }
};

TEST_F(StatusFile, ReadyIndexIsPublishedUserOnlyAndRemovedOnQuit)
{
    const QString path = KServerOptions::defaults().statusPath;
    m_server->indexService().flush();
    // The database state follows the index with a delay, so it is polled. Once it is "written",
    // one reading serves for the checks below.
    ASSERT_TRUE(waitUntil([&] {
        return readStatus().value("database").toObject().value("state") == "written";
    })) << statusText(readStatus()).toStdString();
    const QJsonObject o = readStatus();
    EXPECT_EQ(o.value("version").toInt(), 1);
    EXPECT_EQ(o.value("state").toString(), "ready");
    EXPECT_EQ(o.value("roots").toArray(), QJsonArray({treePath()}));
    EXPECT_EQ(o.value("entries").toInt(), 9);  // the root, three folders, five files
    EXPECT_EQ(o.value("live").toObject().value("complete").toBool(), true);
    EXPECT_EQ(o.value("config").toObject().value("path").toString(),
              KServerOptions::defaults().configPath);
    EXPECT_EQ(o.value("warnings").toArray(), QJsonArray());
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask strips the file type bits from st_mode; 0600 leaves reading and writing to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QFileInfo(path).absolutePath(), m_home->runtimeDir() + "/velmor-office");

    m_server->shutdown();
    EXPECT_FALSE(QFileInfo::exists(path)) << "a server that is gone publishes nothing";
}

TEST_F(StatusFile, ConfigurationProblemsAndMissingRootsReachTheWarnings)
{
    // Two problems of different kinds: a folder that does not exist, and a value that is not a
    // boolean.
    writeConfig("[index]\nroots=" + treePath().toUtf8() +
                ";/nonexistent/folder\nfollowMounts=maybe\n");
    restart();
    ASSERT_TRUE(waitUntil([&] { return readStatus().value("state") == "ready"; }));
    const QJsonObject o = readStatus();
    const QJsonArray configWarnings = o.value("config").toObject().value("warnings").toArray();
    // Just one here: the missing folder is no error of the configuration text, so it appears only
    // in the top-level warnings, which carry both.
    ASSERT_EQ(configWarnings.size(), 1) << statusText(o).toStdString();
    EXPECT_TRUE(configWarnings[0].toString().contains("followMounts is not a boolean"));
    // Wrapped in an object because statusText() takes one. Searching the text leaves the order of
    // the warnings open.
    const QString all = statusText(QJsonObject{{"w", o.value("warnings")}});
    EXPECT_TRUE(all.contains("followMounts is not a boolean")) << all.toStdString();
    EXPECT_TRUE(all.contains("Folder not indexed") && all.contains("/nonexistent/folder"))
        << all.toStdString();

    QFile::remove(KServerOptions::defaults().configPath);
    restart();
    ASSERT_TRUE(waitUntil([&] { return readStatus().value("state") == "ready"; }));
    EXPECT_EQ(readStatus().value("config").toObject().value("path").toString(), "")
        << "no file: the defaults";
}

// Read back at a restart, the index says so until it is read, not that it is being walked.
TEST_F(StatusFile, RestartSaysTheIndexIsLoadedFromTheDatabase)
{
    // The restart can only load what was written, so the database has to be complete before the
    // shutdown.
    m_server->indexService().flush();
    ASSERT_TRUE(waitUntil(
        [&] { return readStatus().value("database").toObject().value("state") == "written"; }));
    m_server->shutdown();
    m_server.reset();
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void release()
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    // Shared by the test, the load hook and the opener, so it lives as long as the last of them.
    // The opener holds a null pointer, yet shared_ptr still calls its deleter, and that releases
    // the gate even when an assertion returns early.
    auto gate = std::make_shared<Gate>();
    // Opened however the test ends, before the fixture stops the server.
    const std::shared_ptr<void> opener(nullptr, [gate](void*) { gate->release(); });
    createServer();
    // Set between createServer() and startIndex(), or the load could be over before the hook is
    // there.
    m_server->indexService().setLoadHook([gate] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->open; });
    });
    m_server->startIndex();
    EXPECT_TRUE(waitUntil([&] { return readStatus().value("state") == "loading"; }))
        << statusText(readStatus()).toStdString();
    Host host = connect();
    // Asked while the load is still held, so the "initialized" event can only follow the release.
    host.session->initial([](bool) {});
    gate->release();
    // A host told the index is ready and then reading the status is told the same.
    ASSERT_TRUE(waitForEvent(host, "initialized"));
    // Both are right, depending on whether the walk after the load has finished yet. "loading"
    // would contradict the event.
    const QString state = readStatus().value("state").toString();
    EXPECT_TRUE(state == "catching-up" || state == "ready") << state.toStdString();
    EXPECT_TRUE(waitUntil([&] { return readStatus().value("state") == "ready"; }))
        << statusText(readStatus()).toStdString();
    EXPECT_EQ(readStatus().value("entries").toInt(), 9);
}

// Deleted while the server was down: hosts may get answers from the database at once, but the
// status says the index is catching up, and they hear when it has.
TEST_F(StatusFile, RestartCatchesUpThenTellsTheHosts)
{
    // Stopped before the file is removed, so no running watcher can notice the deletion.
    m_server->shutdown();
    m_server.reset();
    ASSERT_TRUE(QFile::remove(treePath("alpha/notes.txt")));
    {
        WalkGate gate;
        createServer();
        m_server->startIndex();
        ASSERT_TRUE(waitUntil([&] { return readStatus().value("state") == "catching-up"; }))
            << statusText(readStatus()).toStdString();
        Host host = connect();
        search(host, "notes");
        EXPECT_EQ(count(host, HitList::Files), 1) << "answered from the database";
        // Taken before the gate opens, so that only a notification caused by the walk satisfies
        // before + 1.
        const int before = host.notifier->count("searchDataChanged");
        gate.open();
        EXPECT_TRUE(waitForEvent(host, "searchDataChanged", before + 1));
        EXPECT_EQ(count(host, HitList::Files), 0);
        EXPECT_TRUE(waitUntil([&] { return readStatus().value("state") == "ready"; }));
    }
}

}  // namespace
