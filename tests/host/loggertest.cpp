#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QStringList>
#include <thread>
#include <vector>

#include "kxloggerlite.h"
#include "testsupport.h"

namespace {

QStringList logLines(const testsupport::IsolatedHome& home)
{
    return QString::fromUtf8(home.readLog()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(HostLogger, WritesOneLinePerCallInTheDocumentedFormat)
{
    testsupport::IsolatedHome home;
    KxLoggerLite::writeInfo(L"KTarvexEngine", L"KTarvexEngine");
    KxLoggerLite::writeInfo(L"Tag", L"grüße \u65e5\u672c");

    const QStringList lines = logLines(home);
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression format(QStringLiteral(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (\d+) INFO KTarvexEngine: KTarvexEngine$)"));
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
                KxLoggerLite::writeInfo(L"T" + std::to_wstring(t), L"line " + std::to_wstring(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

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
    const QString other = home.root() + "/elsewhere/custom.log";
    {
        testsupport::ScopedEnv env("VELMOR_OFFICE_LOG", QFile::encodeName(other));
        KxLoggerLite::writeInfo(L"A", L"to the custom file");
    }
    KxLoggerLite::writeInfo(L"B", L"to the default file");

    QFile custom(other);
    ASSERT_TRUE(custom.open(QIODevice::ReadOnly));
    EXPECT_TRUE(custom.readAll().contains("INFO A: to the custom file"));
    EXPECT_TRUE(home.readLog().contains("INFO B: to the default file"));
    EXPECT_FALSE(home.readLog().contains("custom file"));
}

TEST(HostLogger, AForkedChildLogsItsOwnPid)
{
    testsupport::IsolatedHome home;
    KxLoggerLite::writeInfo(L"Parent", L"before the fork");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KxLoggerLite::writeInfo(L"Child", L"after the fork");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const QString log = QString::fromUtf8(home.readLog());
    EXPECT_TRUE(log.contains(QStringLiteral(" %1 INFO Parent: ").arg(::getpid())));
    EXPECT_TRUE(log.contains(QStringLiteral(" %1 INFO Child: ").arg(child))) << log.toStdString();
}

}  // namespace
