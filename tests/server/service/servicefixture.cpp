/*
 * Sets up the ground the service tests stand on: an isolated home with five files of known size
 * and time, a config naming their folder as the root, and a server whose index is built. Its
 * helpers turn the session's callbacks into plain return values by sending a request and then
 * waiting for the answer or for a recorded event. Events are only appended during a test, so most
 * helpers that wait for one take its count before the request; an older event would otherwise end
 * the wait too early.
 */
#include "servicefixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "index/kindexservice.h"
#include "service/kserverconfig.h"

namespace servicetest {

using ktarvex::server::KServer;
using ktarvex::server::KServerConfig;
using ktarvex::server::KServerOptions;
using testsupport::waitUntil;

namespace {

const char* sortEvent(SortKey key)
{
    switch (key) {
        case SortKey::Name:
            return "sortByFileNameFinished";
        case SortKey::Size:
            return "sortByFileSizeFinished";
        case SortKey::Date:
            return "sortByFileDateFinished";
    }
    // Reached only by a value outside the enumerators above.
    return "";
}

std::string withResult(const char* event, bool result)
{
    return std::string(event) + (result ? "(true)" : "(false)");
}

// Fills the file with size bytes of 'x'. A failed ASSERT returns from this helper alone, so SetUp
// goes on with the failure recorded.
void writeFile(const QString& path, int size, time_t mtime)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(QByteArray(size, 'x'));
    // Closed before the times are set, since data flushed afterwards would move the modification
    // time to now.
    file.close();
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// R cannot be deduced, so the caller names it. The optional tells "no answer" from an answer equal
// to R(), such as a count of 0; after a timeout the failure is recorded and R() returned.
template <typename R, typename Call>
R awaitAnswer(Call call)
{
    std::optional<R> answer;
    call([&answer](const R& value) { answer = value; });
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); })) << "no answer";
    return answer.value_or(R());
}

}  // namespace

void RecordingNotifier::sortFinished(SortKey key, bool result)
{
    events.push_back(withResult(sortEvent(key), result));
}

void RecordingNotifier::filterByPathFinished(bool result)
{
    events.push_back(withResult("setFilterByPathFinished", result));
}

void RecordingNotifier::hotkeyFinished(bool result)
{
    events.push_back(withResult("setHotkeyFinished", result));
}

// Compares whole strings, so "sortByFileSizeFinished(false)" does not count towards
// "sortByFileSizeFinished(true)".
int RecordingNotifier::count(const std::string& event) const
{
    return int(std::count(events.begin(), events.end(), event));
}

void ServiceTest::SetUp()
{
    m_home = std::make_unique<testsupport::IsolatedHome>();
    for (const char* dir : {"tree/alpha", "tree/beta", "tree/gamma-report"})
        ASSERT_TRUE(QDir().mkpath(m_home->home() + "/" + dir));
    // Name, size and time give three different orders: report.docx is third by name, first by size
    // and last by time.
    writeFile(treePath("alpha/report.pdf"), 300, 1003);
    writeFile(treePath("alpha/notes.txt"), 100, 1001);
    writeFile(treePath("alpha/photo.JPG"), 200, 1002);
    writeFile(treePath("beta/report.docx"), 50, 1005);
    writeFile(treePath("beta/song.mp3"), 400, 1004);

    const QString configPath = KServerOptions::defaults().configPath;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(configPath).absolutePath()));
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("[index]\nroots=" + treePath().toUtf8() + "\n");
    config.close();

    createServer();
    m_server->startIndex();
    ASSERT_TRUE(waitUntil([this] { return m_server->isIndexReady(); }, 10000));
}

void ServiceTest::TearDown()
{
    // The server goes before the home that holds its files.
    m_server.reset();
    m_home.reset();
}

// The new server is constructed before the assignment destroys an old one, so a test that replaces
// the server resets m_server first.
void ServiceTest::createServer()
{
    m_server = std::make_unique<KServer>(KServerOptions::defaults());
}

Host ServiceTest::connect()
{
    Host host;
    host.notifier = std::make_shared<RecordingNotifier>();
    host.session = m_server->openSession(host.notifier);
    return host;
}

QString ServiceTest::treePath(const QString& relative) const
{
    return m_home->home() + "/tree" + (relative.isEmpty() ? QString() : "/" + relative);
}

std::string ServiceTest::treePathUtf8(const QString& relative) const
{
    return treePath(relative).toStdString();
}

// More events than asked for pass as well; a test that needs an exact number checks count()
// itself.
bool ServiceTest::waitForEvent(Host& host, const std::string& event, int times)
{
    return waitUntil([&] { return host.notifier->count(event) >= times; });
}

void ServiceTest::search(Host& host, const std::string& keyword, SearchMode mode)
{
    const int before = host.notifier->count("searchDataChanged");
    bool replied = false;
    host.session->search(mode, keyword, [&replied] { replied = true; });
    // Checked without waiting: the reply has to arrive inside the call to search().
    EXPECT_TRUE(replied) << "a search is answered at once";
    EXPECT_TRUE(waitForEvent(host, "searchDataChanged", before + 1)) << keyword;
}

int32_t ServiceTest::count(Host& host, HitList list)
{
    return awaitAnswer<int32_t>([&](auto done) { host.session->count(list, done); });
}

Entry ServiceTest::result(Host& host, HitList list, int32_t index)
{
    return awaitAnswer<Entry>([&](auto done) { host.session->result(list, index, done); });
}

std::vector<Entry> ServiceTest::results(Host& host, HitList list, int32_t index, int32_t range)
{
    return awaitAnswer<std::vector<Entry>>(
        [&](auto done) { host.session->results(list, index, range, done); });
}

std::vector<std::string> ServiceTest::names(Host& host, HitList list)
{
    std::vector<std::string> out;
    for (const Entry& entry : results(host, list, 0, 1000))
        out.push_back(entry.m_name);
    return out;
}

void ServiceTest::sortBy(Host& host, SortKey key)
{
    // Only a success ends the wait; a sort that reports false runs into the timeout.
    const std::string event = withResult(sortEvent(key), true);
    const int before = host.notifier->count(event);
    host.session->sortBy(key, [] {});
    EXPECT_TRUE(waitForEvent(host, event, before + 1));
}

void ServiceTest::filterByPath(Host& host, const std::string& path)
{
    // Either outcome ends the wait, so the test reads events.back() to learn which one came.
    const size_t before = host.notifier->events.size();
    host.session->filterByPath(path, [] {});
    EXPECT_TRUE(waitUntil([&] { return host.notifier->events.size() > before; }));
}

void ServiceTest::filterType(Host& host, const std::string& type, bool applyNow)
{
    const int before = host.notifier->count("searchDataChanged");
    bool replied = false;
    host.session->filterType(type, applyNow, [&replied] { replied = true; });
    EXPECT_TRUE(waitUntil([&] { return replied; }));
    // A filter held for later is not waited for beyond its reply.
    if (applyNow) {
        EXPECT_TRUE(waitForEvent(host, "searchDataChanged", before + 1));
    }
}

}  // namespace servicetest
