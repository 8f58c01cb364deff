/*
 * Checks the text shown to users and scripts: sizes, times, shortened names, table rows, marked
 * matches and JSON lines. Widths are counted in terminal cells, which differ from the number of
 * QChars for wide, combined and surrogate characters, and several samples exist to keep the two
 * apart. Most tests call a function once per row; the table test is about state, as rows may be
 * held back until the columns are known. The time test changes the process's time zone for a
 * moment.
 */
#include "cliformat.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <ctime>

#include "clihighlight.h"
#include "testsupport.h"

using namespace ktarvex::cli;

namespace {

// Spelled as UTF-8 bytes, so the value does not depend on how the source is read. It has two
// QChars but takes four cells.
const QString kCjk = QString::fromUtf8("\xe6\x8a\xa5\xe5\x91\x8a");  // two wide characters
const QString kCombined = QString::fromUtf8("e\xcc\x81");            // e + combining acute
const QString kEllipsis = QString(QChar(0x2026));

// Covers the steps between units and both ends of the range. 1048575 is one byte short of 1 MiB
// and would round to 1024.0 in the smaller unit, so the next unit is used. A negative size shows
// as a dash.
TEST(CliFormat, Sizes)
{
    const struct
    {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"},  // would round to "1024.0 KiB"
        {5LL * 1024 * 1024 * 1024, "5.0 GiB"},
        {std::numeric_limits<qint64>::max(), "8.0 EiB"},
        {-1, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatSize(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    }
}

TEST(CliFormat, TimeInUtcOrTheLocalZone)
{
    const qint64 t = 1700000000;  // 2023-11-14 22:13:20 UTC
    // The 20 seconds are cut off, not rounded.
    EXPECT_EQ(formatTime(t, true), "2023-11-14 22:13");
    EXPECT_EQ(formatTime(0, true), "1970-01-01 00:00");
    {
        // In a POSIX zone string the sign is reversed: "IST-5:30" lies 5:30 east of Greenwich, so
        // 22:13 becomes 03:43 on the next day. The C library picks up a changed TZ through
        // tzset(), so it is called inside the block and once more after the variable's scope has
        // ended.
        testsupport::ScopedEnv zone("TZ", "IST-5:30");
        ::tzset();
        EXPECT_EQ(formatTime(t), "2023-11-15 03:43");
    }
    ::tzset();
}

TEST(CliFormat, WidthAndElisionKeepCharactersWhole)
{
    EXPECT_EQ(displayWidth("abc"), 3);
    EXPECT_EQ(displayWidth(kCjk), 4);
    EXPECT_EQ(displayWidth(kCombined), 1);
    EXPECT_EQ(displayWidth(QString::fromUtf8("\xf0\x9f\x93\x84")), 2);  // emoji, a surrogate pair
    EXPECT_EQ(displayWidth(QString::fromUtf8("\xf0\x9f\xab\xa0")), 2);  // an emoji of Unicode 14
    // A single QChar that takes two cells, so neither QChars nor code points can be counted
    // instead.
    EXPECT_EQ(displayWidth(QString::fromUtf8("\xef\xbc\xa1")), 2);      // a full-width letter

    EXPECT_EQ(elide("abcdef", 6), "abcdef");
    // The ellipsis takes 1 of the 11 cells; the other 10 are split into 5 from the front and 5
    // from the back, which keeps the file extension visible.
    EXPECT_EQ(elide("report-2023-final.pdf", 11), "repor" + kEllipsis + "l.pdf");
    // With no room at all even the ellipsis is left out.
    EXPECT_EQ(elide("abcdef", 0), "");
    // A wide character that does not fit is left out, not cut in half.
    EXPECT_EQ(elide(kCjk + kCjk, 4), kCjk.left(1) + kEllipsis);
    // Of 6 cells the ellipsis takes 1. The remaining 5 hold two wide characters of 2 cells each,
    // so the result is 5 wide and one cell stays unused.
    EXPECT_EQ(displayWidth(elide(kCjk + kCjk + kCjk, 6)), 5);
    // The combining mark stays with its letter.
    EXPECT_EQ(elide(kCombined + "xy" + kCombined, 3), kCombined + kEllipsis + kCombined);
}

TEST(CliFormat, PrintableReplacesControlCharacters)
{
    // Each control character becomes a single question mark. Once the escape character is gone,
    // the "[31m" behind it is ordinary text to the terminal.
    EXPECT_EQ(printable(QString::fromUtf8("a\nb\x1b[31mc\tdé")), "a?b?[31mc?dé");
    // A control character above the ASCII range, which a test for values below 0x20 alone would
    // let through.
    EXPECT_EQ(printable(QString(QChar(0x9b))), "?");
}

TEST(CliFormat, ColumnsShareTheTerminal)
{
    const struct
    {
        const char* label;
        // The widths that the longest name and path would like to have, and the width of the
        // terminal; 0 means there is none, and then the path gets -1.
        int name, path, width;
        ColumnWidths expected;
    } cases[] = {
        {"not a terminal", 30, 200, 0, {30, -1}},
        {"everything fits", 10, 20, 100, {10, 20}},
        {"short name, long path", 10, 200, 100, {10, 90}},
        {"long name, short path", 200, 10, 100, {90, 10}},
        {"both long", 200, 200, 100, {40, 60}},
        {"narrow terminal keeps a minimum", 200, 200, 10, {12, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // With 0 as the third argument the two columns share the full width: a name of 10 leaves
        // 90 for the path, and two long ones get 40 and 60. At width 10 both keep their minimum of
        // 12, although together they exceed the terminal.
        const ColumnWidths w = fitColumns(c.name, c.path, 0, c.width);
        EXPECT_EQ(w.name, c.expected.name);
        EXPECT_EQ(w.path, c.expected.path);
    }
}

TEST(CliFormat, TableAlignsWideNamesAndFitsTheWidth)
{
    // All hits share one time, so the "2023" of the date serves as a marker for where that column
    // begins.
    auto hit = [](const QString& name, qint64 size) {
        return KSearchResult{name, "/srv/" + name, size, 1700000000};
    };
    KCliTable table(0, true);
    // add() returns the rows that are ready to print, which may be none; finish() hands out those
    // still held back. A caller has to print both.
    QStringList lines = table.add(HitKind::Dir, {hit("docs", 0)});
    lines += table.add(HitKind::File, {hit(kCjk, 2048), hit("evil\nname", 5),
                                       hit(QString::fromUtf8("\xf0\x9f\x93\x84") + "x", 1)});
    EXPECT_TRUE(lines.isEmpty());  // still measuring the columns
    lines += table.finish();
    // The checks below index into the list, so a wrong count must end the test here.
    ASSERT_EQ(lines.size(), 4);
    // The date column starts at the same terminal column in every row.
    const int dateColumn = displayWidth(lines[1].left(lines[1].indexOf("2023")));
    for (const QString& line : lines) {
        // The position found by indexOf() counts QChars, so the text before the date is measured
        // in cells. The two wide characters would otherwise seem to shift the column.
        EXPECT_EQ(displayWidth(line.left(line.indexOf("2023"))), dateColumn) << line.toStdString();
    }
    EXPECT_TRUE(lines[0].startsWith("docs/ ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("2.0 KiB"));
    // The line break inside the name is replaced, so one hit stays one line.
    EXPECT_FALSE(lines[2].contains('\n'));

    // On a terminal the first rows set the columns: a longer name later is shortened to them.
    KCliTable narrow(80, true, nullptr, 1);
    // With 1 as the last constructor argument the first row is enough to settle the columns, so
    // add() already returns it instead of holding it back.
    const QStringList first = narrow.add(HitKind::File, {hit("short.txt", 1)});
    const QStringList later = narrow.add(HitKind::File, {hit(QString(80, 'n'), 1)});
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(later.size(), 1);
    EXPECT_EQ(later[0].indexOf("2023"), first[0].indexOf("2023")) << later[0].toStdString();
    KCliTable wide(80, true);
    // The returned list is ignored, because the row is still held back and comes out of finish()
    // below.
    wide.add(HitKind::File, {hit(QString(80, 'n'), 1)});
    for (const QString& line : wide.finish()) {
        EXPECT_LE(displayWidth(line), 80) << line.toStdString();
    }
}

TEST(MatchRanges, MarkWhatEachTermMatched)
{
    struct Row
    {
        const char* query;
        const char* name;
        // Start and length of each mark, in order. In "Annual-Report.pdf", "nu" covers 2 to 3 and
        // "nual" covers 2 to 5, which gives the single range {2, 4}. Adjacent marks merge as well:
        // "case:A|b" on "aAbB" marks A, b and B as {1, 3}.
        QVector<KMatchRange> ranges;
    } rows[] = {
        {"report", "Annual-Report.pdf", {{7, 6}}},
        {"an rep", "Annual-Report.pdf", {{0, 2}, {7, 3}}},
        {"nu nual", "Annual-Report.pdf", {{2, 4}}},  // overlaps merge
        {"\"al-re\"", "Annual-Report.pdf", {{4, 5}}},
        {"*.pdf", "a.pdf.pdf", {{1, 4}}},
        {"re*t", "Report", {{0, 2}, {5, 1}}},
        {"docs/rep", "report", {{0, 3}}},
        {"!report rep", "report", {{0, 3}}},
        {"cat|dog", "hotdog", {{3, 3}}},
        {"case:Re", "re-Re", {{3, 2}}},
        {"regex:[0-9]+", "q3-2025", {{1, 1}, {3, 4}}},
        {"regex:(", "a(b", {}},
        {"ext:pdf size:>1k", "a.pdf", {}},
        {"zzz", "report", {}},
        // As the server reads them: quotes make wildcards plain, case: binds one alternative,
        // a pattern ignores case unless asked, and an unknown prefix is plain text.
        {"\"a*b\" x?z", "a*b-xyz", {{0, 3}, {4, 1}, {6, 1}}},
        {"case:A|b", "aAbB", {{1, 3}}},
        {"regex:R.P case:regex:E", "rep-e-E", {{0, 3}, {6, 1}}},
        {"!\"a b\" a:b", "a b a:b", {{4, 3}}},
        {"docs/*.pdf", "x.pdf", {{1, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.query) + " in " + row.name);
        // The query comes first and the name second; both are strings, so a swap would still
        // compile.
        EXPECT_EQ(matchRanges(row.query, row.name), row.ranges);
    }
}

TEST(CliFormat, HighlightMarksWhatTheWordsMatched)
{
    // Bold red and reset, the exact bytes expected around each marked piece.
    const QString on = "\x1b[1;31m";
    const QString off = "\x1b[0m";
    const struct
    {
        const char* label;
        QStringList words;
        // Positional in the rows below: exact case first, then patterns.
        bool caseSensitive, regex;
        QString name, marked;
    } cases[] = {
        {"every occurrence, any case",
         {"re"},
         false,
         false,
         "Report-re.txt",
         on + "Re" + off + "port-" + on + "re" + off + ".txt"},
        {"overlapping words become one mark",
         {"repo", "port"},
         false,
         false,
         "report",
         on + "report" + off},
        {"exact case", {"re"}, true, false, "Report-re", "Report-" + on + "re" + off},
        {"alternatives and phrases; not excluded words or filters",
         {"a|zz", "\"b c\"", "!x", "size:>1k"},
         false,
         false,
         "a b c x",
         on + "a" + off + " " + on + "b c" + off + " x"},
        {"patterns", {"^r.p"}, false, true, "repRep", on + "rep" + off + "Rep"},
        {"wildcards mark their pieces, path words their last part",
         {"*.txt", "a/b"},
         false,
         false,
         "a.txt",
         "a" + on + ".txt" + off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built from the separate words and the two flags, not from a finished query text, and
        // then applied to a name.
        const KCliHighlighter marks(c.words, c.caseSensitive, c.regex);
        EXPECT_EQ(marks.apply(c.name).toStdString(), c.marked.toStdString());
    }
}

TEST(CliFormat, JsonLinesParseBackToTheSameValues)
{
    // Brings together what a JSON writer has to get right: a quote, a backslash, control
    // characters, a Unicode line separator, wide characters and a surrogate pair.
    const QString odd = QString::fromUtf8("quote\" back\\ nl\n tab\t bell\x07 ") + kCjk +
                        QChar(0x2028) + QString::fromUtf8("\xf0\x9f\x93\x84");
    const QByteArray line =
        jsonLine(HitKind::File, KSearchResult{odd, "/p/" + odd, 123456789012LL, 1700000000});
    // One hit has to stay one line, so the line break in the name must come out escaped.
    EXPECT_FALSE(line.contains('\n'));

    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    EXPECT_EQ(o["kind"].toString(), "file");
    EXPECT_EQ(o["name"].toString(), odd);
    EXPECT_EQ(o["path"].toString(), "/p/" + odd);
    // The size does not fit into 32 bits. JSON numbers are read back as doubles, which hold whole
    // numbers of this size exactly.
    EXPECT_EQ(o["size"].toDouble(), 123456789012.0);
    EXPECT_EQ(o["mtime"].toDouble(), 1700000000.0);

    // An unpaired surrogate cannot be written as UTF-8; the line still parses.
    const QString broken = QString("a") + QChar(0xD800) + "b";
    const QJsonObject b =
        QJsonDocument::fromJson(jsonLine(HitKind::Dir, KSearchResult{broken, "/", 0, 0}), &error)
            .object();
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(b["kind"].toString(), "dir");
    // Only the part before the bad character is checked, which leaves open what is written in its
    // place.
    EXPECT_TRUE(b["name"].toString().startsWith("a"));
}

}  // namespace
