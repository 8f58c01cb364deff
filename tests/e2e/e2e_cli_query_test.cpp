// The search options that become query terms, against a tree of known names, sizes and dates:
// what the server makes of case:, regex:, size:, dm: and age: as the options spell them.
#include <gtest/gtest.h>
#include <utime.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <ctime>
#include <set>

#include "e2esupport.h"

using namespace e2e;

namespace {

// Runs the command-line search against five files with fixed sizes and modification times and
// compares what it prints with what is expected. The fixture builds the files anew for each test,
// before the first search. One test feeds a table of option lists through the same user and
// compares sets of file names; the other compares a whole output line, colour codes included.
const qint64 kDay = 86400;

struct FixtureFile
{
    const char* name;
    qint64 size;
    qint64 mtime;  // seconds since the epoch
};

// Counts back from the current clock, so a row such as "7d" keeps its meaning whenever the test
// runs.
qint64 daysAgo(int days)
{
    return qint64(std::time(nullptr)) - days * kDay;
}

// Local time. Noon lies twelve hours from either midnight, so the file stays well inside its day
// when a date option sets the bounds.
qint64 noonOf(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0)).toSecsSinceEpoch();
}

class E2eQueryOptions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_user.valid());
        ASSERT_TRUE(QDir().mkpath(m_user.tree()));
        // Four names hold "report" in differing case. notes.md does not, so it shows up if a
        // filter is applied without the word: its 1024 bytes, one day old, would pass both "-1k"
        // and "7d".
        const FixtureFile files[] = {
            {"Report-Alpha.pdf", 20 * 1024, daysAgo(2)},
            {"report-beta.txt", 100, daysAgo(40)},
            {"big-report.iso", 12 * 1024 * 1024, daysAgo(400)},
            {"REPORT_old.doc", 5 * 1024, noonOf(2024, 3, 1)},
            {"notes.md", 1024, daysAgo(1)},
        };
        for (const FixtureFile& f : files) {
            const QString path = m_user.tree() + "/" + f.name;
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Sets the length without writing any content; only name, size and time matter here.
            ASSERT_TRUE(file.resize(f.size));
            file.close();
            // Must follow the resize, which would itself set the modification time to now.
            const utimbuf times{time_t(f.mtime), time_t(f.mtime)};
            ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
        }
    }

    // Drops the folder and, being a set, the order and any repeats, so the table does not check
    // these.
    std::set<QString> names(const CliResult& r)
    {
        std::set<QString> found;
        for (const QString& line : r.lines()) {
            found.insert(QFileInfo(line).fileName());
        }
        return found;
    }

    E2eUser m_user;
};

TEST_F(E2eQueryOptions, EachOptionFindsWhatItSays)
{
    // Stops the test early if the plain search does not already see all four reports; otherwise
    // every row below would fail for the same reason.
    const CliResult first = m_user.run({"search", "-c", "report"});
    ASSERT_EQ(first.exitCode, 0) << first.describe().toStdString() << m_user.log().toStdString();
    ASSERT_EQ(first.out, "4\n") << first.describe().toStdString();

    const struct
    {
        const char* label;
        QStringList args;
        // For example, "filters together": Report-Alpha.pdf passes on size (20 KiB) and age (2
        // days) but not on case, big-report.iso is too large, and report-beta.txt, at 100 bytes
        // and 40 days, is left.
        std::set<QString> expected;
    } cases[] = {
        {"exact case", {"-s", "Report"}, {"Report-Alpha.pdf"}},
        {"exact case, upper", {"--case-sensitive", "REPORT"}, {"REPORT_old.doc"}},
        {"-i after -s",
         {"-s", "-i", "REPORT"},
         {"Report-Alpha.pdf", "report-beta.txt", "big-report.iso", "REPORT_old.doc"}},
        {"a pattern ignores case", {"-r", "^report-"}, {"Report-Alpha.pdf", "report-beta.txt"}},
        {"a pattern with exact case", {"-rs", "^report-"}, {"report-beta.txt"}},
        {"a pattern over the whole name",
         {"-r", "\\.(pdf|iso)$"},
         {"Report-Alpha.pdf", "big-report.iso"}},
        {"at least", {"--size", "+10M", "report"}, {"big-report.iso"}},
        {"at most", {"--size", "-1k", "report"}, {"report-beta.txt"}},
        {"a range from two sizes",
         {"--size", "+4k", "--size", "-32k", "report"},
         {"Report-Alpha.pdf", "REPORT_old.doc"}},
        {"exactly", {"--size", "100", "report"}, {"report-beta.txt"}},
        {"a filter alone", {"--size", "+10M"}, {"big-report.iso"}},
        {"changed within a duration", {"--changed-within", "7d", "report"}, {"Report-Alpha.pdf"}},
        {"changed before a duration",
         {"--changed-before", "1y", "report"},
         {"big-report.iso", "REPORT_old.doc"}},
        {"changed before a date", {"--changed-before", "2025-01-01", "report"}, {"REPORT_old.doc"}},
        {"changed within a date: the day itself counts",
         {"--changed-within", "2024-03-01", "--changed-before", "2024-03-02", "report"},
         {"REPORT_old.doc"}},
        {"extensions, any of them",
         {"-e", "PDF", "-e", ".iso"},
         {"Report-Alpha.pdf", "big-report.iso"}},
        {"an extension and a word", {"-e", "txt", "report"}, {"report-beta.txt"}},
        {"filters together",
         {"--size", "-64k", "--changed-within", "3mo", "-s", "report"},
         {"report-beta.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const CliResult r = m_user.run(QStringList{"search"} + c.args);
        EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
        EXPECT_EQ(names(r), c.expected) << r.describe().toStdString();
    }

    // No file reaches this size. Finding nothing gives exit code 1 and no output, unlike the 0 of
    // a search with hits.
    const CliResult none = m_user.run({"search", "--size", "+1t", "report"});
    EXPECT_EQ(none.exitCode, 1) << none.describe().toStdString();
    EXPECT_TRUE(none.out.isEmpty());
}

TEST_F(E2eQueryOptions, ColourMarksWhatAPatternMatched)
{
    const CliResult r = m_user.run({"search", "--color", "always", "-rs", "^report-"});
    ASSERT_EQ(r.exitCode, 0) << r.describe().toStdString() << m_user.log().toStdString();
    // The folder stays uncoloured, and "^" matches at the start of the file name, not of the
    // printed path.
    EXPECT_EQ(r.lines(), QStringList{m_user.tree() + "/\x1b[1;31mreport-\x1b[0mbeta.txt"})
        << r.describe().toStdString();
}

}  // namespace
