/*
 * Writes through KxLoggerLite and reads the files back, checking line format, level marks, the
 * choice of file and rotation at a size cap. Each test that writes does so under its own
 * IsolatedHome, so line counts start from nothing; a different file or cap is set by a scoped
 * object that ends with its block. The fork tests matter because the child gets a copy of the
 * logger's memory while both processes write to the same files.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <thread>
#include <vector>

#include "kxloggerlite.h"
#include "testsupport.h"

namespace {

// The text ends with a newline, so a plain split of two lines would give three parts; skipping
// empty parts keeps the count equal to the number of lines.
QStringList logLines(const testsupport::IsolatedHome& home)
{
    return QString::fromUtf8(home.readLog()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(HostLogger, WritesOneLinePerCallInTheDocumentedFormat)
{
    testsupport::IsolatedHome home;
    KxLoggerLite::writeInfo(L"KTarvexEngine", L"KTarvexEngine");
    // Characters outside ASCII show that the wide string reaches the file as UTF-8, which is how
    // logLines decodes it.
    KxLoggerLite::writeInfo(L"Tag", L"grüße \u65e5\u672c");

    const QStringList lines = logLines(home);
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression format(QStringLiteral(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (\d+) INFO KTarvexEngine: KTarvexEngine$)"));
    // Group 1 is the process id, compared with getpid() below.
    const auto match = format.match(lines[0]);
    ASSERT_TRUE(match.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(match.captured(1).toLongLong(), static_cast<qint64>(::getpid()));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" INFO Tag: grüße \u65e5\u672c")))
        << lines[1].toStdString();
}

TEST(HostLogger, LinesFromManyThreadsStayWholeAndReachTheSink)
{
    testsupport::IsolatedHome home;
    testsupport::LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // The thread number goes into the tag and must stay one digit, T0 to T7, to match
                // the pattern T\d below.
                KxLoggerLite::writeInfo(L"T" + std::to_wstring(t), L"line " + std::to_wstring(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // Read only after the joins, when all 8 * 200 = 1600 lines have been written. The order
    // between threads is left open.
    const QStringList lines = logLines(home);
    ASSERT_EQ(lines.size(), kThreads * kLines);
    const QRegularExpression whole(QStringLiteral(R"(^\S+ \d+ INFO T\d: line \d+$)"));
    for (const QString& line : lines) {
        ASSERT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
    }
    EXPECT_EQ(capture.lines().size(), static_cast<size_t>(kThreads * kLines));
}

TEST(HostLogger, FollowsTheConfiguredFile)
{
    testsupport::IsolatedHome home;
    // The test does not create this folder itself, so the logger has to make it before it can open
    // the file.
    const QString other = home.root() + "/elsewhere/custom.log";
    {
        testsupport::ScopedEnv env("VELMOR_OFFICE_LOG", QFile::encodeName(other));
        KxLoggerLite::writeInfo(L"A", L"to the custom file");
    }
    // With the override gone the same process must return to the default path, so the logger
    // cannot keep the first path it found.
    KxLoggerLite::writeInfo(L"B", L"to the default file");

    QFile custom(other);
    ASSERT_TRUE(custom.open(QIODevice::ReadOnly));
    EXPECT_TRUE(custom.readAll().contains("INFO A: to the custom file"));
    EXPECT_TRUE(home.readLog().contains("INFO B: to the default file"));
    EXPECT_FALSE(home.readLog().contains("custom file"));
}

TEST(HostLogger, CreatesNothingInAFolderOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can hold a folder of another user";
    }
    testsupport::IsolatedHome home;
    const QString theirs = home.root() + "/theirs";
    ASSERT_TRUE(QDir().mkpath(theirs));
    // Root could write here regardless of the mode, so it is the check of the owner that has to
    // stop the logger.
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
    {
        testsupport::ScopedEnv env("VELMOR_OFFICE_LOG",
                                   QFile::encodeName(theirs + "/velmor-office/ktarvex.log"));
        KxLoggerLite::writeInfo(L"A", L"not into their folder");
    }
    EXPECT_FALSE(QFileInfo::exists(theirs + "/velmor-office"));
    // The process's own log still works afterwards.
    KxLoggerLite::writeInfo(L"B", L"into my own folder");
    EXPECT_TRUE(home.readLog().contains("INFO B: into my own folder"));
}

TEST(HostLogger, AForkedChildLogsItsOwnPid)
{
    testsupport::IsolatedHome home;
    KxLoggerLite::writeInfo(L"Parent", L"before the fork");
    // The child inherits whatever the logger has set up for the parent's line, so a process id
    // remembered from then would be wrong in it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which runs no destructors: the IsolatedHome stays for
        // the parent to read and clean up.
        KxLoggerLite::writeInfo(L"Child", L"after the fork");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const QString log = QString::fromUtf8(home.readLog());
    EXPECT_TRUE(log.contains(QStringLiteral(" %1 INFO Parent: ").arg(::getpid())));
    EXPECT_TRUE(log.contains(QStringLiteral(" %1 INFO Child: ").arg(child))) << log.toStdString();
}

TEST(HostLogger, WarningsAndErrorsAreMarkedInPlaceOfInfo)
{
    testsupport::IsolatedHome home;
    const struct
    {
        KxLoggerLite::Level level;
        const char* mark;
    } cases[] = {{KxLoggerLite::Level::Info, "INFO"},
                 {KxLoggerLite::Level::Warning, "WARN"},
                 {KxLoggerLite::Level::Error, "ERROR"}};
    for (const auto& c : cases) {
        KxLoggerLite::write(c.level, L"KTarvexServer", L"bad roots entry");
    }
    const QStringList lines = logLines(home);
    ASSERT_EQ(lines.size(), 3);
    // Lines are matched to cases by index, which holds because one thread wrote them in table
    // order.
    for (int i = 0; i < 3; ++i) {
        const QRegularExpression format(
            QStringLiteral(R"(^\S+ \d+ %1 KTarvexServer: bad roots entry$)").arg(cases[i].mark));
        EXPECT_TRUE(format.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

// The size cap for one test, the default again after it.
class LogSizeLimit
{
public:
    explicit LogSizeLimit(qint64 bytes) { orxlite::testing::setLogSizeLimit(bytes); }
    // Also runs when a failed ASSERT returns early, so a small cap does not carry over into later
    // tests.
    ~LogSizeLimit() { orxlite::testing::setLogSizeLimit(0); }
};

// A file that cannot be opened reads as empty: upper bounds on its size then hold, while checks
// for content fail.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Numbers of the "line N" messages in a log text, in file order.
std::vector<int> lineNumbers(const QByteArray& text)
{
    std::vector<int> numbers;
    for (const QByteArray& line : text.split('\n')) {
        const int at = line.lastIndexOf("line ");
        if (at >= 0) {
            numbers.push_back(line.mid(at + 5).toInt());
        }
    }
    return numbers;
}

TEST(HostLogger, StaysBelowItsCapWithOneOlderFile)
{
    testsupport::IsolatedHome home;
    constexpr qint64 kCap = 8192;
    LogSizeLimit limit(kCap);
    const std::wstring padding(60, L'x');
    constexpr int kLines = 1000;  // about ten times the cap
    for (int i = 0; i < kLines; ++i) {
        // With a five-digit process id a line takes about 110 bytes, so roughly 74 fit below the
        // cap and the file rotates many times.
        KxLoggerLite::writeInfo(L"Tag", padding + L" line " + std::to_wstring(i));
    }

    const QByteArray current = readFile(home.logFile());
    const QByteArray older = readFile(home.logFile() + ".1");
    EXPECT_LE(current.size(), kCap);
    EXPECT_LE(older.size(), kCap);
    // Rotation must wait until the file is well filled; it also proves that the older file exists.
    EXPECT_GT(older.size(), kCap / 2);
    EXPECT_FALSE(QFile::exists(home.logFile() + ".2"));
    // The newest lines, without a gap between the two files, up to the last one written.
    std::vector<int> kept = lineNumbers(older + current);
    // Guards kept.back(), which is undefined on an empty vector.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), kLines - 1);
    for (size_t i = 1; i < kept.size(); ++i) {
        // The older file comes first in the joined text, so numbers rise by one: 926 followed by
        // 928 would mean that 927 was lost.
        ASSERT_EQ(kept[i], kept[i - 1] + 1) << "lost lines before line " << kept[i];
    }
}

TEST(HostLogger, AProcessFollowsAFileThatAnotherProcessRotated)
{
    testsupport::IsolatedHome home;
    constexpr qint64 kCap = 8192;
    LogSizeLimit limit(kCap);
    // Written before the fork so that the parent has used the file that the child will rotate
    // away.
    KxLoggerLite::writeInfo(L"Parent", L"opens the file");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 200; ++i) {
            // Each line has about 100 bytes, so 200 lines come to some 20000, more than twice the
            // cap, and rotation must happen.
            KxLoggerLite::writeInfo(L"Child", std::wstring(60, L'c'));
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(QFile::exists(home.logFile() + ".1"));

    // Still holding the file that is now the older one, the parent must move on to the new one.
    for (int i = 0; i < 100; ++i) {
        // These lines add up to about 11000 bytes, again over the cap, so the parent must also
        // rotate correctly after switching files.
        KxLoggerLite::writeInfo(L"Parent", std::wstring(60, L'p') + L" line " + std::to_wstring(i));
    }
    EXPECT_LE(readFile(home.logFile() + ".1").size(), kCap);
    EXPECT_LE(readFile(home.logFile()).size(), kCap);
    EXPECT_TRUE(readFile(home.logFile()).contains("line 99"));
}

}  // namespace
