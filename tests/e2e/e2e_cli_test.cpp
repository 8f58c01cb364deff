/*
 * Runs the command-line client end to end against a real server: a generated file tree is
 * searched, and the answers are checked against the numbers it was built from, the disk, the
 * server's log and the kernel's lock table. The tree is complete before the first command, and the
 * first search is what starts the server. Within a test the commands share that server, its log
 * and its database, so the blocks run in order and later checks rely on earlier ones. Google Test
 * builds a new fixture for each test, so no home folder or server carries over.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>

#include "e2esupport.h"

using namespace e2e;

namespace {

// The names make hits countable: "report" occurs in the pdf names and in the "reports" folders,
// but in a summary file's path only through its folder. create() and the expected values use the
// same constants, so they move together. Literals in the tests, such as proj07/sub2 and the 50
// table rows, still need a tree that is large enough.
struct Tree
{
    static constexpr int kProjects = 24;
    static constexpr int kSubs = 5;
    static constexpr int kNotes = 10;
    static constexpr int kReports = 5;
    static constexpr int kPhotos = 10;
    static constexpr int kSummaries = 2;  // in each project's "reports" folder

    // Needs case folding and UTF-8 all the way from the command line to the disk and back.
    static QString unicodeName()
    {
        // The literal is split after \x9c because a hex escape takes in all hex digits that
        // follow, and the "be" of the next part would be read as more of the number.
        return QString::fromUtf8(
            "\xc3\x9c"
            "berblick \xe6\x8a\xa5\xe5\x91\x8a.txt");
    }

    // 24 projects * 5 sub-folders * 5 reports = 600 files.
    static constexpr int reportFiles() { return kProjects * kSubs * kReports; }
    static constexpr int summaryFiles() { return kProjects * kSummaries; }

    // Stops at the first failure and leaves a partial tree behind. The creation order is fixed, so
    // sizes can be worked out: the Unicode name gets 1 byte, the summaries of proj00 get 2 and 3,
    // then in sub0 the notes get 4 to 13, the reports 14 to 18 and the photos 19 to 28.
    static bool create(const QString& root)
    {
        int serial = 0;
        auto file = [&serial](const QString& path) {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly)) {
                return false;
            }
            // Counted up before the write, so the first file has one byte and none is empty.
            ++serial;
            f.write(QByteArray(serial, 'x'));  // size: unique per file
            // Closing flushes the buffered bytes. It has to come before utime(), since a later
            // write would set the modification time to now.
            f.close();
            // Dates in another order than sizes, so the two sorts differ.
            const time_t when = 1600000000 + time_t((serial * 7919) % 4099) * 60;
            // The tree has 3049 files, fewer than the prime 4099, so no two share a minute.
            // Example: sizes 14, 15 and 16 land on minutes 193, 4013 and 3734, so a list in size
            // order is not in date order.
            const utimbuf times{when, when};
            return ::utime(QFile::encodeName(path).constData(), &times) == 0;
        };
        // The root must exist before the first file can be opened in it; the || keeps that order.
        if (!QDir().mkpath(root) || !file(root + "/" + unicodeName())) {
            return false;
        }
        for (int p = 0; p < kProjects; ++p) {
            // Padded to two digits, so project 3 is "proj03", a name the tests spell out.
            const QString project = root + QStringLiteral("/proj%1").arg(p, 2, 10, QChar('0'));
            // mkpath() makes the project folder on the way to "reports".
            if (!QDir().mkpath(project + "/reports")) {
                return false;
            }
            for (int k = 0; k < kSummaries; ++k) {
                if (!file(project + QStringLiteral("/reports/summary%1.md").arg(k))) {
                    return false;
                }
            }
            for (int s = 0; s < kSubs; ++s) {
                const QString sub = project + QStringLiteral("/sub%1").arg(s);
                QDir().mkpath(sub);
                bool ok = true;
                for (int k = 0; k < kNotes; ++k) {
                    // After one failure ok stays false and the && skips the remaining files. A
                    // sub-folder that could not be made shows up here too, as a file that cannot
                    // be opened.
                    ok = ok && file(sub + QStringLiteral("/note%1.txt").arg(k));
                }
                for (int k = 0; k < kReports; ++k) {
                    ok = ok && file(sub + QStringLiteral("/report%1.pdf").arg(k));
                }
                for (int k = 0; k < kPhotos; ++k) {
                    ok = ok && file(sub + QStringLiteral("/photo%1.jpg").arg(k));
                }
                if (!ok) {
                    return false;
                }
            }
        }
        return true;
    }
};

class E2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_user.valid());
        // A fatal failure here keeps the test body from running, so no test counts hits in a
        // partial tree.
        ASSERT_TRUE(Tree::create(m_user.tree()));
    }

    // The counts of `search --count --json` as {dirs, files}; -1 for one not given.
    std::pair<int, int> counts(QStringList args)
    {
        args.prepend("search");
        args << "--count"
             << "--json";
        const CliResult r = m_user.run(args);
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        // Output that is not a JSON object gives an empty object, and so -1 for both.
        const std::pair<int, int> c{o["dirs"].toInt(-1), o["files"].toInt(-1)};
        // Also checks the exit code rule on every call: 0 with hits, 1 without. With --files the
        // sum is -1 + 600 = 599, still above zero; {0, 0} expects 1.
        EXPECT_EQ(r.exitCode, c.first + c.second > 0 ? 0 : 1) << r.describe().toStdString();
        return c;
    }

    std::vector<qint64> field(const QList<QJsonObject>& hits, const char* name)
    {
        std::vector<qint64> values;
        for (const QJsonObject& o : hits) {
            // JSON numbers are read as doubles, which hold the sizes and the seconds used here
            // exactly. A missing key would read as 0.
            values.push_back(qint64(o[name].toDouble()));
        }
        return values;
    }

    // Its destructor stops the servers it knows of, also when an ASSERT has ended the test early.
    E2eUser m_user;
};

TEST_F(E2e, FirstSearchStartsTheServerAndHitsMatchTheTree)
{
    // Building the tree starts nothing, so a server seen after the search was started by it.
    ASSERT_EQ(m_user.lockHolder(), 0);
    CliResult r = m_user.run({"search", "--json", "--limit", "0", "report"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString() << m_user.log().toStdString();
    const qint64 server = m_user.lockHolder();
    ASSERT_GT(server, 0) << "no server holds the instance lock";
    // Exactly one start in the log, by the process that holds the lock.
    EXPECT_EQ(m_user.startedServers(), QList<qint64>{server});

    const QList<QJsonObject> hits = jsonHits(r);
    // 24 "reports" folders and 600 pdf files, 624 hits; the size must hold before the loop relies
    // on the first 24 being folders.
    ASSERT_EQ(hits.size(), Tree::kProjects + Tree::reportFiles());
    for (int i = 0; i < hits.size(); ++i) {
        const QJsonObject& o = hits[i];
        const QString name = o["name"].toString();
        const QString path = o["path"].toString();
        EXPECT_TRUE(path.startsWith(m_user.tree() + "/proj")) << path.toStdString();
        EXPECT_TRUE(path.endsWith("/" + name)) << path.toStdString();
        if (i < Tree::kProjects) {  // folders come first
            EXPECT_EQ(o["kind"].toString(), "dir");
            EXPECT_EQ(name, "reports");
            continue;
        }
        EXPECT_EQ(o["kind"].toString(), "file");
        EXPECT_TRUE(name.startsWith("report")) << name.toStdString();
        const QFileInfo info(path);
        // Each file has its own size, so a hit carrying another file's data is noticed.
        EXPECT_EQ(info.size(), qint64(o["size"].toDouble()));
        EXPECT_EQ(info.lastModified().toSecsSinceEpoch(), qint64(o["mtime"].toDouble()));
    }

    {
        SCOPED_TRACE("counts, modes and filters");
        EXPECT_EQ(counts({"report"}), std::make_pair(Tree::kProjects, Tree::reportFiles()));
        // Matching the path adds the 48 summary files, whose own names lack "report": 600 + 48 =
        // 648.
        EXPECT_EQ(counts({"--mode", "path", "report"}),
                  std::make_pair(Tree::kProjects, Tree::reportFiles() + Tree::summaryFiles()));
        EXPECT_EQ(counts({"--mode", "local", "report"}), std::make_pair(0, Tree::reportFiles()));
        EXPECT_EQ(counts({"--type", "folder", "report"}), std::make_pair(Tree::kProjects, 0));
        // Notes and photos contain an "o" as well, so the type alone narrows this to the 600
        // reports.
        EXPECT_EQ(counts({"--type", "pdf", "o"}), std::make_pair(0, Tree::reportFiles()));
        // One project holds one "reports" folder and 5 * 5 = 25 reports.
        EXPECT_EQ(counts({"--in", m_user.tree() + "/proj03", "report"}),
                  std::make_pair(1, Tree::kSubs * Tree::kReports));
        // With --files the folder count is left out of the JSON, which counts() reports as -1.
        EXPECT_EQ(counts({"--files", "report"}), std::make_pair(-1, Tree::reportFiles()));
        EXPECT_EQ(counts({"zzz-nothing-matches"}), std::make_pair(0, 0));

        // Run directly, since counts() accepts no exit code but 0 and 1.
        const CliResult refused = m_user.run({"search", "--in", m_user.home() + "/nowhere", "x"});
        EXPECT_EQ(refused.exitCode, 7) << refused.describe().toStdString();
        EXPECT_TRUE(refused.err.contains("not an indexed folder")) << refused.err.toStdString();
    }

    {
        SCOPED_TRACE("a name beyond ASCII");
        // The query has a small u-umlaut before capitals, the reverse of the name on disk, so
        // folding ASCII letters alone would not find it.
        const CliResult u = m_user.run({"search", "--json",
                                        QString::fromUtf8("\xc3\xbc"
                                                          "BERBLICK \xe6\x8a\xa5")});
        const QList<QJsonObject> uHits = jsonHits(u);
        ASSERT_EQ(uHits.size(), 1) << u.describe().toStdString();
        EXPECT_EQ(uHits[0]["name"].toString(), Tree::unicodeName());
        EXPECT_EQ(uHits[0]["path"].toString(), m_user.tree() + "/" + Tree::unicodeName());
    }

    {
        SCOPED_TRACE("sorts and pages");
        auto sorted = [this](const QStringList& sortArgs, const char* key) {
            const CliResult s =
                m_user.run(QStringList{"search", "--files", "--json", "--limit", "0"} + sortArgs +
                           QStringList{"report"});
            EXPECT_EQ(s.exitCode, 0) << s.describe().toStdString();
            return field(jsonHits(s), key);
        };
        const std::vector<qint64> bySize = sorted({"--sort", "size"}, "size");
        // Fatal, because the page check below takes iterators up to bySize.begin() + 15.
        ASSERT_EQ(int(bySize.size()), Tree::reportFiles());
        EXPECT_TRUE(std::is_sorted(bySize.begin(), bySize.end()));
        std::vector<qint64> bySizeDown = sorted({"--sort", "size", "--reverse"}, "size");
        EXPECT_TRUE(std::is_sorted(bySizeDown.rbegin(), bySizeDown.rend()));
        EXPECT_FALSE(bySizeDown == bySize);
        const std::vector<qint64> byDate = sorted({"--sort", "date"}, "mtime");
        EXPECT_TRUE(std::is_sorted(byDate.begin(), byDate.end()));

        const CliResult byName =
            m_user.run({"search", "--files", "--json", "--limit", "0", "--sort", "name", "report"});
        QStringList names;
        for (const QJsonObject& o : jsonHits(byName)) {
            names << o["name"].toString();
        }
        // Each name occurs 24 * 5 = 120 times. The strict "<" lets such equal neighbours pass in
        // any order.
        EXPECT_TRUE(
            std::is_sorted(names.begin(), names.end(), [](const QString& a, const QString& b) {
                return a.compare(b, Qt::CaseInsensitive) < 0;
            }));

        // Pages of the size order are slices of the whole list.
        const CliResult page = m_user.run({"search", "--files", "--json", "--sort", "size",
                                           "--offset", "5", "--limit", "10", "report"});
        // Entries 5 to 14 of the whole list: the reports of proj00/sub1 with sizes 39 to 43, then
        // those of sub2 with 64 to 68.
        EXPECT_EQ(field(jsonHits(page), "size"),
                  std::vector<qint64>(bySize.begin() + 5, bySize.begin() + 15));
        // Without --files the folders come first; into a pipe no default limit holds.
        const CliResult mixed = m_user.run({"search", "--json", "report"});
        const QList<QJsonObject> mixedHits = jsonHits(mixed);
        // Fatal, so that the two indexes around the border, 23 and 24, exist.
        ASSERT_EQ(mixedHits.size(), Tree::kProjects + Tree::reportFiles());
        EXPECT_EQ(mixedHits[Tree::kProjects - 1]["kind"].toString(), "dir");
        EXPECT_EQ(mixedHits[Tree::kProjects]["kind"].toString(), "file");
    }

    {
        SCOPED_TRACE("paths into a pipe");
        const CliResult paths =
            m_user.run({"search", "--limit", "3", "--files", "--sort", "size", "report"});
        ASSERT_EQ(paths.exitCode, 0) << paths.describe().toStdString();
        QStringList expected;
        // The same search as JSON gives the expected paths, and also covers the short, joined form
        // -l3.
        for (const QJsonObject& o : jsonHits(
                 m_user.run({"search", "-l3", "--files", "--sort", "size", "--json", "report"}))) {
            expected << o["path"].toString();
        }
        EXPECT_EQ(paths.lines(), expected);
        // Without this, two empty lists would compare as equal.
        EXPECT_EQ(expected.size(), 3);
    }

    {
        SCOPED_TRACE("the server kept running through all of it");
        const CliResult status = m_user.run({"status"});
        EXPECT_EQ(status.exitCode, 0) << status.describe().toStdString();
        EXPECT_TRUE(status.out.contains("server:   running")) << status.out.toStdString();
        EXPECT_TRUE(status.out.contains("index:    ready")) << status.out.toStdString();
        EXPECT_EQ(m_user.lockHolder(), server);
        // Still a single start in the log, so no command above replaced the server.
        EXPECT_EQ(m_user.startedServers(), QList<qint64>{server});
    }
}

TEST_F(E2e, PipesGetPathsTerminalsATableAndAReaderMayStopEarly)
{
    // Made before the first search, hence before the server starts. The name contains no "report",
    // so its newline cannot upset the line count below.
    const QString odd = m_user.tree() + "/line\nbreak-zq.txt";
    {
        QFile f(odd);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    CliResult r = m_user.run({"search", "report"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString() << m_user.log().toStdString();
    // Every hit, one full path per line, nothing else.
    ASSERT_EQ(r.lines().size(), Tree::kProjects + Tree::reportFiles())
        << r.describe().toStdString();
    for (const QString& line : r.lines()) {
        EXPECT_TRUE(line.startsWith(m_user.tree() + "/proj")) << line.toStdString();
    }

    {
        SCOPED_TRACE("NUL-terminated paths keep a newline in a name");
        // Compares raw bytes, so it uses start() and not run(), which decodes the output. The
        // process is not passed to finish(), which would delete it, so the unique_ptr owns it.
        std::unique_ptr<QProcess> p(m_user.start({"search", "-0", "zq"}));
        ASSERT_TRUE(p->waitForFinished(kRunTimeoutMs));
        EXPECT_EQ(p->exitCode(), 0);
        EXPECT_EQ(p->readAllStandardOutput(), odd.toUtf8() + QByteArray(1, '\0'));
    }

    {
        SCOPED_TRACE("nothing found");
        r = m_user.run({"search", "zzz-nothing-matches"});
        EXPECT_EQ(r.exitCode, 1) << r.describe().toStdString();
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.isEmpty());
    }

    {
        SCOPED_TRACE("a reader that stops after one line");
        QTemporaryDir scratch;
        QProcess shell;
        shell.setProcessEnvironment(m_user.environment());
        // Far more than a pipe holds, so the command is still writing when head goes away.
        shell.start("bash",
                    {"-c", R"("$0" search o 2>"$1" | head -1; echo "exit ${PIPESTATUS[0]}")",
                     KTARVEX_CLI_PATH, scratch.path() + "/err"});
        ASSERT_TRUE(shell.waitForFinished(kRunTimeoutMs));
        const QStringList lines = QString::fromUtf8(shell.readAllStandardOutput()).split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[0].startsWith(m_user.tree() + "/")) << lines[0].toStdString();
        EXPECT_EQ(lines[1], "exit 0");
        QFile err(scratch.path() + "/err");
        ASSERT_TRUE(err.open(QIODevice::ReadOnly));
        EXPECT_EQ(err.readAll(), QByteArray());
    }

    {
        SCOPED_TRACE("a terminal gets the table, the default limit and the closing line");
        // Sorting by name puts rows with the same file name next to each other; the pattern below
        // leaves the digit open.
        r = runOnTerminal(m_user.environment(), {"search", "--files", "--sort", "name", "report"},
                          100);
        EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
        const QStringList lines = r.lines();
        // 50 rows and the closing line; lines() drops empty lines.
        ASSERT_EQ(lines.size(), 51) << r.describe().toStdString();
        // Colour is on by default on a terminal: the matched part of each name is marked.
        static const QRegularExpression row(
            QStringLiteral("^\x1b\\[1;31mreport\x1b\\[0m\\d\\.pdf +[0-9.]+ K?i?B  "
                           "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  /.*\\.pdf$"));
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(row.match(lines[i]).hasMatch()) << lines[i].toStdString();
        }
        // One arg() replaces both %1, giving "of 600 (0 folders, 600 files)".
        EXPECT_EQ(lines[50], QStringLiteral("Hits 1\u201350 of %1 (0 folders, %1 files). --limit 0 "
                                            "shows them all.")
                                 .arg(Tree::reportFiles()));

        QProcessEnvironment plain = m_user.environment();
        plain.insert("NO_COLOR", "1");
        r = runOnTerminal(plain, {"search", "-l", "2", "--files", "report"}, 100);
        // Two rows and the closing line.
        EXPECT_EQ(r.lines().size(), 3) << r.describe().toStdString();
        EXPECT_FALSE(r.out.contains('\x1b')) << r.describe().toStdString();
    }
}

TEST_F(E2e, QuitReleasesTheLockAndTheNextSearchLoadsTheDatabase)
{
    CliResult r = m_user.run({"search", "--count", "photo"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString() << m_user.log().toStdString();
    const qint64 first = m_user.lockHolder();
    ASSERT_GT(first, 0);

    r = m_user.run({"quit"});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    // Checked without waiting: quit may return only once the lock is released. The process itself
    // gets up to ten seconds more to end.
    EXPECT_EQ(m_user.lockHolder(), 0);
    EXPECT_TRUE(waitFor([first] { return processGone(first); }, 10000));
    EXPECT_TRUE(QFile::exists(m_user.dbFile()));

    // Nothing runs now, and neither status nor quit starts anything.
    r = m_user.run({"quit"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("not running")) << r.describe().toStdString();
    r = m_user.run({"status"});
    EXPECT_TRUE(r.out.contains("server:   not running")) << r.describe().toStdString();
    EXPECT_TRUE(r.out.contains("database: present")) << r.describe().toStdString();
    EXPECT_EQ(m_user.lockHolder(), 0);

    r = m_user.run({"search", "--count", "photo"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString();
    // Without --json, --count prints one bare total, here 24 * 5 * 10 = 1200.
    EXPECT_EQ(r.out, QStringLiteral("%1\n").arg(Tree::kProjects * Tree::kSubs * Tree::kPhotos));
    const qint64 second = m_user.lockHolder();
    ASSERT_GT(second, 0);
    // The log holds the lines of both servers and readyFrom() tells them apart by pid, so the two
    // must differ.
    EXPECT_NE(second, first);
    // The first server walks the tree before its index is ready; the second one is ready from
    // the database (it may walk afterwards to catch up with changes made while it was down).
    auto readyFrom = [this](qint64 pid) {
        // Returns a word rather than a bool, so a failed comparison says what happened instead.
        // What counts is which line comes before "index ready"; a walk logged after it is ignored.
        const QStringList lines = m_user.logLinesOf(pid, "KTarvexServer");
        const int ready = lines.indexOf("index ready");
        // Qt's mid() takes a length of -1 as "to the end", so the result of a failed search is
        // raised to 0.
        const QStringList before = lines.mid(0, std::max(0, ready));
        if (ready < 0) {
            return QStringLiteral("never ready");
        }
        if (!before.filter(QRegularExpression("^walked ")).isEmpty()) {
            return QStringLiteral("walk");
        }
        return before.filter(QRegularExpression("^index database .*: loaded \\d+ entries"))
                       .isEmpty()
                   ? QStringLiteral("unknown")
                   : QStringLiteral("database");
    };
    EXPECT_EQ(readyFrom(first), "walk") << m_user.log().toStdString();
    EXPECT_EQ(readyFrom(second), "database") << m_user.log().toStdString();
}

TEST_F(E2e, KillingTheServerMidCommandGivesAClearErrorAndTheNextCommandRecovers)
{
    CliResult r = m_user.run({"search", "--count", "note"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString() << m_user.log().toStdString();
    const qint64 server = m_user.lockHolder();
    // Must be fatal: kill() with pid 0 would stop the test's own process group.
    ASSERT_GT(server, 0);

    // A stopped server still holds its lock and accepts connections into its backlog, so
    // the command is certain to be waiting on it when it dies.
    ASSERT_EQ(::kill(pid_t(server), SIGSTOP), 0);
    // Started without waiting, since run() would block on the stopped server.
    QProcess* waiting = m_user.start({"search", "note"});
    const qint64 cli = waiting->processId();
    // Not fatal, so that the kill and finish() below still run; finish() is what deletes the
    // waiting process.
    EXPECT_TRUE(waitFor(
        [&] {
            return m_user.logLinesOf(cli, "KTarvexClientPrivate")
                .contains("Connect Server Success");
        },
        20000))
        << m_user.log().toStdString();
    ::kill(pid_t(server), SIGKILL);
    // Still hanging after 30 seconds would give exit code -1, not the 5 expected for a lost
    // connection.
    r = m_user.finish(waiting, 30000);
    EXPECT_EQ(r.exitCode, 5) << r.describe().toStdString();
    EXPECT_EQ(r.err.trimmed().count('\n'), 0) << "one message: " << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("lost the connection")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    ASSERT_TRUE(waitFor([server] { return processGone(server); }, 10000));

    r = m_user.run({"search", "--count", "note"});
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    EXPECT_EQ(r.out, QStringLiteral("%1\n").arg(Tree::kProjects * Tree::kSubs * Tree::kNotes))
        << r.describe().toStdString();
    EXPECT_GT(m_user.lockHolder(), 0);
    // A new pid shows that the search started another server.
    EXPECT_NE(m_user.lockHolder(), server);
}

TEST_F(E2e, AFileCreatedUnderTheRootShowsUpInTheNextSearch)
{
    // Starts the server before the file exists, so a later hit must come from an update and not
    // from the first walk.
    CliResult r = m_user.run({"search", "--count", "freshly"});
    ASSERT_EQ(r.exitCode, 1) << r.describe().toStdString() << m_user.log().toStdString();
    EXPECT_EQ(r.out, "0\n") << r.describe().toStdString();

    const QString path = m_user.tree() + "/proj07/sub2/freshly-made.txt";
    {
        // The inner scope closes the file, so its three bytes are on disk before the first query.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("new");
    }
    // Live updates arrive on their own schedule; ask again until they have.
    CliResult found;
    // The lambda writes to the outer found, which keeps the last answer for the checks below. Each
    // try is a whole client run, and the deadline is looked at between tries.
    EXPECT_TRUE(waitFor(
        [&] {
            found = m_user.run({"search", "--json", "freshly"});
            return found.exitCode == 0 && found.out.contains("freshly-made.txt");
        },
        20000))
        << found.describe().toStdString();
    const QList<QJsonObject> hits = jsonHits(found);
    // Exactly one hit: the update must not list the file twice.
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0]["path"].toString(), path);
    EXPECT_EQ(hits[0]["size"].toInt(), 3);
}

}  // namespace
