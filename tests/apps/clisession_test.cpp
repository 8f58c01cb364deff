/*
 * Runs KCliSession against an in-process fake engine and checks exit codes, printed lines and the
 * order of engine calls. runCommand() parses the arguments, points the session's output callbacks
 * at a CommandRun and blocks until the session returns. The fake logs a call in `calls` first,
 * then queues its signal for the event loop, where the waiting session receives it. Tests bend the
 * fake through its public fields or through `intercept`, and a fake used for several runs keeps
 * its log until it is cleared. The last test covers loading the engine from a shared library
 * instead.
 */
#include "clisession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include "engineplugin.h"
#include "iksearchengine.h"
#include "testsupport.h"

using namespace ktarvex::cli;

// Readable failure output; QString lives in the global namespace, so its printer does too.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A host-side stand-in for the plug-in: answers like a healthy server through the event
// loop, unless a test changes one of its knobs.
class FakeEngine : public IKSearchEngine
{
public:
    // How initial() answers: Ready emits connected() and initialized(), Building stops after
    // connected(), Error emits initializedError(), and Silent emits nothing, so the session has to
    // give up by itself.
    enum class Start
    {
        Ready,
        Building,
        Error,
        Silent
    };
    Start start = Start::Ready;
    // False: the search never finishes, and what the server answers only after it never comes.
    bool finishSearch = true;
    // setFilterByPath() accepts a folder that equals an entry as text. Nothing is resolved, so a
    // link and its target count as two different folders.
    QStringList indexedFolders = {"/data"};
    // The verdict carried by sigSetHotkeyFinished.
    bool hotkeyOk = true;
    // What the session's "is a server running" probe reads through runCommand(). quitServer()
    // clears it, and tests preset it to false to play a stopped server.
    bool running = true;
    // The hits, whatever the keyword, filter or sort order. Counts and pages are read from here
    // when the queued answer fires, not when it is asked for.
    QVector<KSearchResult> dirs, files;
    // Requests in order, with their arguments after a colon. runCommand() adds its "write:N"
    // entries here too, so a test can see how output interleaves with requests.
    QStringList calls;
    // Runs before the normal answer; returning true suppresses it.
    std::function<bool(const QString& call)> intercept;

    void initial(bool) override
    {
        if (record("initial")) {
            return;
        }
        switch (start) {
            case Start::Ready:
                later([this] {
                    emit connected();
                    // Set between the two signals, so a slot run by initialized() already sees
                    // isInitialized() return true.
                    m_ready = true;
                    emit initialized();
                });
                break;
            case Start::Building:
                // m_ready stays false: the link is up, but the index is not usable yet.
                later([this] { emit connected(); });
                break;
            case Start::Error:
                later([this] { emit initializedError(); });
                break;
            case Start::Silent:
                break;
        }
    }
    bool isInitialized() override { return m_ready; }
    bool hasDBCache() override { return true; }
    void clearAll() override { record("clearAll"); }
    // The three kinds of search differ in the name they log; the answer, searchDataChanged(), is
    // the same.
    void searchAll(const QString& k) override { searched("searchAll:" + k); }
    void searchDetailDictionary(const QString& k) override
    {
        searched("searchDetailDictionary:" + k);
    }
    void searchLocalFile(const QString& k) override { searched("searchLocalFile:" + k); }
    void getDirsCount() override
    {
        // record() has to stand left of the &&: with finishSearch false the count is held back,
        // but the request must still show up in the log.
        if (!record("getDirsCount") && finishSearch) {
            later([this] { emit sigDirsCount(dirs.size()); });
        }
    }
    void getFilesCount() override
    {
        if (!record("getFilesCount") && finishSearch) {
            later([this] { emit sigFilesCount(files.size()); });
        }
    }
    // The single-result getters are logged and never answered; results travel through the paged
    // getters below.
    void getDirResult(int) override { record("getDirResult"); }
    void getFileResult(int) override { record("getFileResult"); }
    void getDirResults(int i, int n) override
    {
        if (!record(QString("getDirResults:%1,%2").arg(i).arg(n))) {
            // mid() cuts the page short at the end of the list: from three folders, i=2 and n=1
            // gives the third, and a start past the end gives an empty page.
            later([this, i, n] { emit sigDirResults(dirs.mid(i, n)); });
        }
    }
    void getFileResults(int i, int n) override
    {
        if (!record(QString("getFileResults:%1,%2").arg(i).arg(n))) {
            later([this, i, n] { emit sigFileResults(files.mid(i, n)); });
        }
    }
    void sortByFileName() override
    {
        sorted("sortByFileName", [this] { emit sigSortByFileNameFinished(true); });
    }
    void sortByFileSize() override
    {
        sorted("sortByFileSize", [this] { emit sigSortByFileSizeFinished(true); });
    }
    void sortByFileDate() override
    {
        sorted("sortByFileDate", [this] { emit sigSortByFileDateFinished(true); });
    }
    void setFilterByPath(const QString& p) override
    {
        if (!record("setFilterByPath:" + p)) {
            // Decided when asked, so a later change to indexedFolders does not alter an answer
            // already on its way.
            const bool ok = indexedFolders.contains(p);
            later([this, ok] { emit sigSetFilterByPathFinished(ok); });
        }
    }
    void setFilterType(const QString& t, bool b) override
    {
        // No signal answers this one, so a caller has nothing to wait for. The flag is spelt out
        // to keep the log readable in expected lists.
        record(QString("setFilterType:%1,%2").arg(t, b ? "true" : "false"));
    }
    void setHotkey(const QString& k, const QString& c) override
    {
        if (!record("setHotkey:" + k + "," + c)) {
            later([this] { emit sigSetHotkeyFinished(hotkeyOk); });
        }
    }
    void quitServer() override
    {
        if (!record("quitServer")) {
            // The connection goes first and `running` is cleared after it, so a slot called
            // directly by disconnected() still finds the server running. A quit that trusted the
            // signal alone would end too early.
            later([this] {
                dropConnection();
                running = false;
            });
        }
    }

    // Public so that an interceptor can break the link in the middle of a request. Readiness is
    // cleared before the signal, so its slots see isInitialized() return false.
    void dropConnection()
    {
        m_ready = false;
        emit disconnected();
    }

private:
    // Logs the call, then lets the interceptor decide; true means the caller must not answer.
    // Logging comes first so that suppressed calls are seen too. The empty-function test matters
    // because calling an empty std::function throws.
    bool record(const QString& call)
    {
        calls << call;
        return intercept && intercept(call);
    }
    // Queues f with a zero timer, so the answer comes from the event loop and not from inside the
    // request. The caller thus has time to start waiting. With `this` as context, an answer still
    // pending when the fake is destroyed is dropped.
    void later(std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); }
    void searched(const QString& call)
    {
        if (!record(call) && finishSearch) {
            later([this] { emit searchDataChanged(); });
        }
    }
    // Unlike the searches, sorting does not look at finishSearch: it is answered unless
    // intercepted.
    void sorted(const QString& call, std::function<void()> answer)
    {
        if (!record(call)) {
            later(std::move(answer));
        }
    }

    bool m_ready = false;
};

// A hit directly under /data. The fixed time, 1700000000 seconds after the epoch, is 2023-11-14
// 22:13:20 UTC, which the table test expects to the minute.
KSearchResult entry(const QString& name, qint64 size = 0)
{
    return KSearchResult{name, "/data/" + name, size, 1700000000};
}

// What one command left behind. `hits` keeps raw bytes for checks on separators, while `out` holds
// the same output cut into lines together with the other messages.
struct CommandRun
{
    ExitCode code;
    QStringList out;  // lines, of hits and of anything else
    QByteArray hits;  // the hits' bytes as written
    QStringList err;
};

// Where the output goes, as main() would find it.
struct Output
{
    int terminalWidth = 0;  // 0: a pipe or a file
    // How many pages the reader takes before it goes away (a closed pipe); -1: all.
    int pagesRead = -1;
    int pipeFd = -1;  // the write end of a real pipe standing for stdout
};

// Runs one command line to its end. readyMs is the first of the two session time-outs and the
// other stays at 300. The engine belongs to the caller, so its log and state carry over into the
// next run.
CommandRun runCommand(FakeEngine& engine, const QStringList& args, int readyMs = 2000,
                      Output output = {})
{
    const ParseResult parsed = parseArguments(args);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(parsed.ok()) << parsed.error.toStdString();
    CommandRun run{ExitCode::Usage, {}, {}, {}};
    CliIo io;
    io.out = [&run](const QString& line) { run.out << line; };
    io.write = [&run, &engine, &output](const QByteArray& bytes) {
        // False plays the closed pipe, and the refused page is neither logged nor kept. Starting
        // from -1 the counter moves away from zero, so no page is refused.
        if (output.pagesRead == 0) {
            return false;
        }
        --output.pagesRead;
        // Counts terminators, newline or NUL, to log how many hits a write carried: 100 plain
        // paths give "write:100". A newline inside a path would be counted as well.
        engine.calls << QString("write:%1").arg(bytes.count('\n') + bytes.count('\0'));
        run.hits += bytes;
        // Dropping empty parts removes the piece after the final newline. NUL-separated output is
        // not cut apart here, so its test reads `hits`.
        run.out << QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
        return true;
    };
    io.err = [&run](const QString& line) { run.err << line; };
    io.terminalWidth = output.terminalWidth;
    io.pipeFd = output.pipeFd;
    // Keeps printed times independent of the time zone of the machine running the tests.
    io.utc = true;
    // The probe reads engine.running afresh at each call, so the session notices when quitServer()
    // clears it.
    KCliSession session(
        &engine, [&engine] { return engine.running; }, io, CliTimeouts{readyMs, 300});
    // Never a real server's file: one running on this machine would answer for the fake.
    session.setStatusFilePath(QStringLiteral("/nonexistent/tarvex-status.json"));
    run.code = session.run(parsed.options);
    return run;
}

QStringList withPrefix(const QStringList& calls, const QString& prefix)
{
    // The group lets a caller pass alternatives such as "getFileResults|write"; without it the ^
    // would bind to the first of them alone.
    return calls.filter(QRegularExpression("^(" + prefix + ")"));
}

TEST(CliSession, SearchDrivesFiltersSortsAndPagesInOrder)
{
    FakeEngine engine;
    for (int i = 0; i < 3; ++i) {
        engine.dirs << entry(QString("dir%1").arg(i));
    }
    // Size equals index, so a size seen in the output tells which file it belongs to.
    for (int i = 0; i < 1500; ++i) {
        engine.files << entry(QString("file%1").arg(i), i);
    }
    // Folders come before files in one list. Offset 2 skips dir0 and dir1, leaving dir2; the other
    // 1,199 hits of the limit are file0 to file1198.
    const CommandRun run = runCommand(
        engine, {"search", "--type", "document", "--in", "/data", "--sort", "size", "--reverse",
                 "--offset", "2", "--limit", "1200", "--json", "annual", "report"});
    ASSERT_EQ(run.code, ExitCode::Ok) << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err.isEmpty());
    // Filters must be set before the search, and sorting must be over before counts and pages are
    // asked for. --reverse appears as the second sortByFileSize. Folders and files are paged and
    // written separately, hence the two writes.
    const QStringList expected = {"initial",
                                  "setFilterType:document,false",
                                  "setFilterByPath:/data",
                                  "searchAll:annual report",
                                  "sortByFileSize",
                                  "sortByFileSize",
                                  "getDirsCount",
                                  "getFilesCount",
                                  "getDirResults:2,1",
                                  "getFileResults:0,1199",
                                  "write:1",
                                  "write:1199"};
    EXPECT_EQ(engine.calls, expected);
    ASSERT_EQ(run.out.size(), 1200);
    const QJsonObject first = QJsonDocument::fromJson(run.out.first().toUtf8()).object();
    EXPECT_EQ(first["kind"].toString(), "dir");
    EXPECT_EQ(first["name"].toString(), "dir2");
    EXPECT_EQ(first["path"].toString(), "/data/dir2");
    EXPECT_EQ(QJsonDocument::fromJson(run.out.at(1).toUtf8()).object()["name"].toString(), "file0");
    // 1,199 files starting at file0 end with file1198, whose size is 1198.
    EXPECT_EQ(QJsonDocument::fromJson(run.out.last().toUtf8()).object()["size"].toInt(), 1198);
}

// A folder given through a symbolic link is asked again where the link leads; one indexed
// under the name given is asked once.
TEST(CliSession, AFolderThroughASymbolicLinkIsAskedWhereItLeads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
    // The temporary folder may itself lie behind a link; the canonical path makes the comparison
    // with the resolved folder hold on such systems too.
    const QString real = QFileInfo(dir.path() + "/real").canonicalFilePath();
    const QString link = dir.path() + "/link";
    ASSERT_TRUE(QFile::link(real, link));

    FakeEngine engine;
    engine.files << entry("file0");
    // The fake refuses the link's own name, so the search succeeds only through the second
    // request, the one with the resolved path.
    engine.indexedFolders = QStringList{real};
    CommandRun run = runCommand(engine, {"search", "--in", link, "x"});
    EXPECT_EQ(run.code, ExitCode::Ok) << run.err.join('\n').toStdString();
    EXPECT_EQ(engine.calls.filter("setFilterByPath"),
              QStringList({"setFilterByPath:" + link, "setFilterByPath:" + real}));

    FakeEngine asNamed;
    asNamed.files << entry("file0");
    // The first request is accepted, and a second one would show up as an extra log entry.
    asNamed.indexedFolders = QStringList{link};
    run = runCommand(asNamed, {"search", "--in", link, "x"});
    EXPECT_EQ(run.code, ExitCode::Ok) << run.err.join('\n').toStdString();
    EXPECT_EQ(asNamed.calls.filter("setFilterByPath"), QStringList({"setFilterByPath:" + link}));
}

// Each page is written as soon as it is in, with the next one already asked for; a reader
// that goes away ends the command at once and quietly.
TEST(CliSession, HitsStreamAPageAheadAndAClosedPipeEndsQuietly)
{
    FakeEngine engine;
    for (int i = 0; i < 9000; ++i) {
        engine.files << entry(QString("f%1").arg(i));
    }
    CommandRun run = runCommand(engine, {"search", "f"});
    ASSERT_EQ(run.code, ExitCode::Ok) << run.err.join('\n').toStdString();
    // 9,000 hits split into 100 + 4,000 + 4,000 + 900. The request for hits 100 to 4099 stands
    // before "write:100": the session asks ahead, then writes what it has. After the request at
    // 8100 nothing is left to ask for, and two writes close the list.
    EXPECT_EQ(withPrefix(engine.calls, "getFileResults|write"),
              QStringList({"getFileResults:0,100", "getFileResults:100,4000", "write:100",
                           "getFileResults:4100,4000", "write:4000", "getFileResults:8100,900",
                           "write:4000", "write:900"}));
    EXPECT_EQ(run.out.size(), 9000);  // no default limit into a pipe

    engine.calls.clear();
    // The reader takes one page. When the second is refused, the page at 4100 has already been
    // requested, so that request is in the log, but none for 8100 may follow.
    run = runCommand(engine, {"search", "f"}, 2000, Output{0, 1});
    EXPECT_EQ(run.code, ExitCode::Ok);
    EXPECT_TRUE(run.err.isEmpty()) << run.err.join('\n').toStdString();
    EXPECT_EQ(withPrefix(engine.calls, "getFileResults|write"),
              QStringList({"getFileResults:0,100", "getFileResults:100,4000", "write:100",
                           "getFileResults:4100,4000"}));

    // The reader goes while the next page is owed: the command ends then, not at a time-out.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    engine.calls.clear();
    // Swallows the second page and closes the pipe's read end in its place. No write is due at
    // that moment, so a failing write cannot reveal the loss; the session has the pipe descriptor
    // to go by.
    engine.intercept = [&fds](const QString& call) {
        if (call == "getFileResults:100,4000") {
            ::close(fds[0]);
            return true;
        }
        return false;
    };
    run = runCommand(engine, {"search", "f"}, 2000, Output{0, -1, fds[1]});
    ::close(fds[1]);
    EXPECT_EQ(run.code, ExitCode::Ok);
    // A time-out would leave a message here, so an empty list shows that the wait ended because of
    // the reader.
    EXPECT_TRUE(run.err.isEmpty()) << run.err.join('\n').toStdString();
    // The first page was written before the second went missing.
    EXPECT_EQ(run.out.size(), 100);
}

TEST(CliSession, PipeGetsPathsAndATerminalTheTable)
{
    FakeEngine engine;
    engine.dirs = {entry("docs")};
    for (int i = 0; i < 60; ++i) {
        engine.files << entry(QString("file%1").arg(i), i);
    }
    // A path with a line break tells the three outputs apart: raw in the plain list, unambiguous
    // between NULs, and replaced by "?" in the table so that a row stays one line.
    engine.files[1].path = "/data/new\nline";

    CommandRun run = runCommand(engine, {"search", "x"});
    EXPECT_EQ(run.code, ExitCode::Ok);
    // 61 hits end in a newline each, and the line break inside one path makes 62.
    EXPECT_EQ(run.hits.count('\n'), 62);
    EXPECT_TRUE(run.hits.startsWith("/data/docs\n/data/file0\n/data/new\nline\n/data/file2\n"));

    run = runCommand(engine, {"search", "-0", "x"});
    EXPECT_EQ(run.hits.count('\0'), 61);
    // The length is given because the text contains NULs, at which the constructor would otherwise
    // stop: 11 + 12 + 15 bytes for the three paths with their terminators make 38.
    EXPECT_TRUE(run.hits.startsWith(QByteArray("/data/docs\0/data/file0\0/data/new\nline\0", 38)));

    run = runCommand(engine, {"search", "x"}, 2000, Output{100, -1});
    EXPECT_EQ(run.code, ExitCode::Ok);
    ASSERT_EQ(run.out.size(), 51);  // the default limit, then the closing line
    // Folders lead the table too and carry a trailing slash. Row 0 is docs, so file0 is row 1, and
    // file1 with its line break is row 2.
    EXPECT_TRUE(run.out[0].startsWith("docs/  ")) << run.out[0].toStdString();
    EXPECT_TRUE(run.out[2].endsWith("  /data/new?line")) << run.out[2].toStdString();
    EXPECT_TRUE(run.out[3].contains("2 B  2023-11-14 22:13  /data/file2"))
        << run.out[3].toStdString();
    // The total counts 1 folder and 60 files, although 50 rows are shown.
    EXPECT_EQ(run.out.last(),
              "Hits 1\u201350 of 61 (1 folder, 60 files). --limit 0 shows them all.");

    // --files leaves the folder out of the total as well, so the closing line says 60 and not 61.
    // The colour codes wrap the matched "file" and leave the "0" of file0 plain.
    run = runCommand(engine, {"search", "-l", "3", "--files", "--color", "always", "file"}, 2000,
                     Output{100, -1});
    ASSERT_EQ(run.out.size(), 4);
    EXPECT_TRUE(run.out[0].startsWith("\x1b[1;31mfile\x1b[0m0 ")) << run.out[0].toStdString();
    EXPECT_EQ(run.out.last(),
              "Hits 1\u20133 of 60 (0 folders, 60 files). --limit 0 shows them all.");
}

TEST(CliSession, ModesKindsAndCounts)
{
    FakeEngine engine;
    engine.dirs = {entry("a")};
    engine.files = {entry("b", 10), entry("c", 20)};

    CommandRun run = runCommand(engine, {"search", "--mode", "path", "-c", "x"});
    EXPECT_EQ(run.code, ExitCode::Ok);
    EXPECT_TRUE(engine.calls.contains("searchDetailDictionary:x"));
    // One folder plus two files, added up into a single number.
    EXPECT_EQ(run.out, QStringList({"3"}));

    engine.calls.clear();
    run = runCommand(engine, {"search", "--mode", "local", "--files", "--count", "--json", "x"});
    EXPECT_TRUE(engine.calls.contains("searchLocalFile:x"));
    // As JSON the count is named by kind, and a kind that was not asked for has no key.
    EXPECT_EQ(run.out, QStringList({"{\"files\":2}"}));

    engine.calls.clear();
    run = runCommand(engine, {"search", "--files", "x"});
    // Leaving folders out must save the request, not just hide the answer.
    EXPECT_FALSE(engine.calls.join(' ').contains("getDirResults"));
    EXPECT_EQ(run.out, QStringList({"/data/b", "/data/c"}));
}

TEST(CliSession, NothingFoundIsExitOne)
{
    FakeEngine engine;
    // The engine does hold a folder; --files excludes it, so "nothing found" is judged by the
    // kinds asked for.
    engine.dirs = {entry("a")};
    // The exit code is the same in all four. What is printed differs: nothing into a pipe, a
    // sentence on a terminal, and a zero wherever a count was requested.
    const struct
    {
        QStringList args;
        int terminalWidth;
        QStringList out;
    } cases[] = {
        {{"search", "--files", "x"}, 0, {}},
        {{"search", "--files", "x"}, 80, {"No hits."}},
        {{"search", "--files", "-c", "x"}, 0, {"0"}},
        {{"search", "--files", "--json", "-c", "x"}, 0, {"{\"files\":0}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandRun run = runCommand(engine, c.args, 2000, Output{c.terminalWidth, -1});
        EXPECT_EQ(run.code, ExitCode::NoMatch);
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(run.err.isEmpty());
    }
    // Something matched, though the offset shows none of it.
    const CommandRun past = runCommand(engine, {"search", "--offset", "5", "x"});
    EXPECT_EQ(past.code, ExitCode::Ok);
}

TEST(CliSession, EveryFailureIsOneMessageAndItsOwnCode)
{
    // `setup` bends a fresh fake before the run, and `message` is a part of the one error line
    // expected.
    struct Case
    {
        const char* label;
        std::function<void(FakeEngine&)> setup;
        QStringList args;
        ExitCode code;
        const char* message;
    };
    // Building and Silent both end in TimedOut, but the messages must differ, since connected()
    // arrived in one and not in the other. The unfinished search gets past its start and stalls
    // later, at the counts that finishSearch holds back.
    const Case cases[] = {
        {"server cannot start",
         [](FakeEngine& e) { e.start = FakeEngine::Start::Error; },
         {"search", "x"},
         ExitCode::ServerFailed,
         "cannot start or reach"},
        {"index still building",
         [](FakeEngine& e) { e.start = FakeEngine::Start::Building; },
         {"search", "x"},
         ExitCode::TimedOut,
         "still being built"},
        {"server never answers",
         [](FakeEngine& e) { e.start = FakeEngine::Start::Silent; },
         {"search", "x"},
         ExitCode::TimedOut,
         "waiting for the index"},
        {"not an indexed folder",
         [](FakeEngine&) {},
         {"search", "--in", "/elsewhere", "x"},
         ExitCode::Refused,
         "not an indexed folder: /elsewhere"},
        {"search never finishes",
         [](FakeEngine& e) { e.finishSearch = false; },
         {"search", "x"},
         ExitCode::TimedOut,
         "waiting for the number of hits"},
        {"server dies while counting",
         [](FakeEngine& e) {
             e.intercept = [&e](const QString& call) {
                 if (call == "getFilesCount") {
                     // Queued, so the link breaks while the session is waiting for the count and
                     // not inside its request.
                     QTimer::singleShot(0, &e, [&e] { e.dropConnection(); });
                     return true;
                 }
                 return false;
             };
         },
         {"search", "x"},
         ExitCode::ConnectionLost,
         "lost the connection"},
        {"a failure answer after the link broke",
         [](FakeEngine& e) {
             e.intercept = [&e](const QString& call) {
                 if (call.startsWith("setFilterByPath")) {
                     // What the plug-in answers when sending fails: false, then the signal.
                     QTimer::singleShot(0, &e, [&e] {
                         // The link breaks before the false arrives. Taken by itself, that false
                         // would read as "not an indexed folder" with the code Refused; the lost
                         // connection has to win.
                         e.dropConnection();
                         emit e.sigSetFilterByPathFinished(false);
                     });
                     return true;
                 }
                 return false;
             };
         },
         {"search", "--in", "/data", "x"},
         ExitCode::ConnectionLost,
         "lost the connection"},
        {"hot key refused",
         [](FakeEngine& e) { e.hotkeyOk = false; },
         {"hotkey", "Ctrl+F", "true"},
         ExitCode::Refused,
         "could not register the hot key"},
        {"server never stops",
         [](FakeEngine& e) {
             // Swallowing the request leaves the fake connected and `running` true, so the wait
             // for the connection to close runs out.
             e.intercept = [](const QString& call) { return call == "quitServer"; };
         },
         {"quit"},
         ExitCode::TimedOut,
         "close the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeEngine engine;
        // Gives the search something to find, so an empty result cannot stand in for the failure
        // under test.
        engine.dirs = {entry("a")};
        c.setup(engine);
        // A short readiness time-out keeps the cases that wait it out quick.
        const CommandRun run = runCommand(engine, c.args, 300);
        EXPECT_EQ(run.code, c.code);
        // Fatal, because err[0] is read next.
        ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
        EXPECT_TRUE(run.err[0].contains(c.message)) << run.err[0].toStdString();
        // A failed command leaves standard output empty, so a script reading it gets no
        // half-finished result.
        EXPECT_TRUE(run.out.isEmpty()) << run.out.join('\n').toStdString();
    }
}

TEST(CliSession, QuitAndStatusNeverStartAServer)
{
    FakeEngine engine;
    // With the probe saying "not running", even initial() must stay out of the log.
    engine.running = false;
    CommandRun run = runCommand(engine, {"quit"});
    EXPECT_EQ(run.code, ExitCode::Ok);
    EXPECT_TRUE(engine.calls.isEmpty());
    EXPECT_EQ(run.out, QStringList({"The search server is not running."}));

    run = runCommand(engine, {"status"});
    EXPECT_EQ(run.code, ExitCode::Ok);
    EXPECT_TRUE(engine.calls.isEmpty());
    EXPECT_TRUE(run.out.contains("server:   not running"));
    // Comes from hasDBCache(), which the fake answers without a server and without logging it.
    EXPECT_TRUE(run.out.contains("database: present"));
}

TEST(CliSession, QuitWaitsUntilTheLockIsFree)
{
    FakeEngine engine;
    const CommandRun run = runCommand(engine, {"quit"});
    EXPECT_EQ(run.code, ExitCode::Ok) << run.err.join('\n').toStdString();
    // Quitting has to connect first: the request travels over the same link as the others.
    EXPECT_EQ(engine.calls, QStringList({"initial", "quitServer"}));
    // The fake clears this after emitting disconnected(), and nothing but the session's own
    // waiting runs the event loop here.
    EXPECT_FALSE(engine.running);
}

TEST(CliSession, StatusTellsABuildingIndexFromAReadyOne)
{
    FakeEngine engine;
    // The same state makes a search time out, whereas for status it is a valid answer with exit
    // code Ok.
    engine.start = FakeEngine::Start::Building;
    CommandRun run = runCommand(engine, {"status"});
    EXPECT_EQ(run.code, ExitCode::Ok);
    EXPECT_TRUE(run.out.contains("index:    being built")) << run.out.join('\n').toStdString();

    FakeEngine ready;
    run = runCommand(ready, {"status"});
    EXPECT_TRUE(run.out.contains("server:   running"));
    EXPECT_TRUE(run.out.contains("index:    ready")) << run.out.join('\n').toStdString();
}

// What the server publishes about its index reaches the user, plain and as JSON.
TEST(CliSession, StatusShowsTheServersDetailsAndWarnings)
{
    QTemporaryDir dir;
    const QString statusPath = dir.path() + "/tarvex-status.json";
    QFile file(statusPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"version":1,"roots":["/home/me","/srv/x"],"entries":1234,"state":"catching-up",
        "progress":77,"live":{"complete":false,"unwatchedFolders":5},
        "database":{"state":"not-written","error":"disk I/O error"},
        "config":{"path":"","warnings":[]},
        "warnings":["Live updates are partial: 5 folders are not watched"]})");
    file.close();

    // Wires its own session, since runCommand() points the status file at a path that does not
    // exist. The options are filled in directly, without the parser. A new fake in each run keeps
    // the two output forms independent.
    auto status = [&](bool json) {
        FakeEngine engine;
        CliOptions options;
        options.command = Command::Status;
        options.json = json;
        CommandRun run{ExitCode::Usage, {}, {}, {}};
        CliIo io;
        io.out = [&run](const QString& line) { run.out << line; };
        io.err = [&run](const QString& line) { run.err << line; };
        KCliSession session(
            &engine, [] { return true; }, io, CliTimeouts{2000, 300});
        session.setStatusFilePath(statusPath);
        run.code = session.run(options);
        return run;
    };

    CommandRun run = status(false);
    ASSERT_EQ(run.code, ExitCode::Ok) << run.err.join('\n').toStdString();
    // Each line joins fields of the file: the two roots are separated by "; ", the live line takes
    // its 5 from unwatchedFolders, and an empty config path reads as "none: defaults".
    for (const char* line : {"server:   running", "entries:  1234", "roots:    /home/me; /srv/x",
                             "live:     partial (5 folders not watched)",
                             "database: not written: disk I/O error", "config:   none: defaults",
                             "warning:  Live updates are partial: 5 folders are not watched"}) {
        EXPECT_TRUE(run.out.contains(line)) << line << "\n" << run.out.join('\n').toStdString();
    }
    // Matched as part of a line, so whatever follows these words is left open, while the count
    // still demands exactly one such line.
    EXPECT_TRUE(run.out.filter("index:    catching up").size() == 1)
        << run.out.join('\n').toStdString();

    run = status(true);
    ASSERT_EQ(run.out.size(), 1);
    // JSON output is one object on one line, with the published fields next to a "running" flag
    // that the file does not contain.
    const QJsonObject o = QJsonDocument::fromJson(run.out[0].toUtf8()).object();
    EXPECT_EQ(o.value("running").toBool(), true);
    EXPECT_EQ(o.value("state").toString(), "catching-up");
    EXPECT_EQ(o.value("entries").toInt(), 1234);
    EXPECT_EQ(o.value("database").toObject().value("error").toString(), "disk I/O error");

    // An unreadable file only means fewer details.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // With nothing to parse, the index state has to come from the engine, and a default fake
    // reports ready.
    file.write("{not json");
    file.close();
    run = status(false);
    EXPECT_EQ(run.code, ExitCode::Ok);
    EXPECT_TRUE(run.out.contains("index:    ready")) << run.out.join('\n').toStdString();
}

// A runtime folder that is not ours: named at once, instead of a wait for a server that cannot
// listen there.
TEST(CliSession, UnsafeRuntimeFolderIsRefusedAtOnce)
{
    QTemporaryDir run;
    const QString unsafe = run.path() + "/velmor-office";
    ASSERT_TRUE(QDir().mkpath(unsafe));
    // Set explicitly because the mode mkpath() gives depends on the umask. The owner has full
    // access and others may read and enter.
    QFile::setPermissions(unsafe, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);
    // Must be in place before the session runs: the folder under test is looked for below
    // XDG_RUNTIME_DIR.
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    for (const QStringList& args : {QStringList{"status"}, QStringList{"search", "report"}}) {
        FakeEngine engine;
        const CommandRun result = runCommand(engine, args);
        // Status fails here too, although it succeeds when there is simply no server.
        EXPECT_EQ(result.code, ExitCode::ServerFailed);
        ASSERT_EQ(result.err.size(), 1);
        EXPECT_TRUE(result.err[0].contains(unsafe)) << result.err[0].toStdString();
        // The refusal comes before initial(), so no server is contacted or started.
        EXPECT_TRUE(engine.calls.isEmpty());
    }
}

TEST(CliSession, KeywordOverTheServersCapIsRefusedBeforeAnythingIsAsked)
{
    FakeEngine engine;
    // Counted in UTF-8 bytes, as the server counts: 2,049 two-byte letters are too many.
    const CommandRun run = runCommand(engine, {"search", QString(2049, QChar(0xe9))});
    EXPECT_EQ(run.code, ExitCode::Usage);
    ASSERT_EQ(run.err.size(), 1);
    EXPECT_TRUE(run.err[0].contains("4098 bytes") && run.err[0].contains("4096"))
        << run.err[0].toStdString();
    EXPECT_TRUE(engine.calls.isEmpty());

    // At the cap the search is asked; the fake holds no hits, so nothing matched.
    FakeEngine fits;
    // 4,096 one-byte letters fill the cap exactly, so the limit is inclusive.
    EXPECT_EQ(runCommand(fits, {"search", QString(4096, 'a')}).code, ExitCode::NoMatch);
}

}  // namespace

namespace {

TEST(CliEnginePlugin, ModulesThatCannotServeAreClearErrors)
{
    QString error;
    // A failed load gives a null pointer together with a text naming the file, so a user can tell
    // which module was tried.
    EXPECT_EQ(EnginePlugin::load("/nonexistent/libktarvex.so", &error), nullptr);
    EXPECT_TRUE(error.contains("/nonexistent/libktarvex.so")) << error.toStdString();

    // A real library without the two exports.
    error.clear();
    // The text was cleared first, so this check cannot pass on what the earlier failure left
    // behind.
    EXPECT_EQ(EnginePlugin::load(KTARVEX_TEST_LIBRARY_WITHOUT_EXPORTS, &error), nullptr);
    EXPECT_TRUE(error.contains("CreateKTarvexHelper")) << error.toStdString();
}

}  // namespace
