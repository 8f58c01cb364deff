#include "cliformat.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace ktarvex::cli;

namespace {

const QString kCjk = QString::fromUtf8("\xe6\x8a\xa5\xe5\x91\x8a");  // two wide characters
const QString kCombined = QString::fromUtf8("e\xcc\x81");            // e + combining acute
const QString kEllipsis = QString(QChar(0x2026));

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

TEST(CliFormat, TimeInTheGivenZone)
{
    const qint64 t = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(formatTime(t, QTimeZone::utc()), "2023-11-14 22:13");
    EXPECT_EQ(formatTime(t, QTimeZone(5 * 3600 + 1800)), "2023-11-15 03:43");
    EXPECT_EQ(formatTime(0, QTimeZone::utc()), "1970-01-01 00:00");
}

TEST(CliFormat, WidthAndElisionKeepCharactersWhole)
{
    EXPECT_EQ(displayWidth("abc"), 3);
    EXPECT_EQ(displayWidth(kCjk), 4);
    EXPECT_EQ(displayWidth(kCombined), 1);
    EXPECT_EQ(displayWidth(QString::fromUtf8("\xf0\x9f\x93\x84")), 2);  // emoji, a surrogate pair

    EXPECT_EQ(elide("abcdef", 6), "abcdef");
    EXPECT_EQ(elide("report-2023-final.pdf", 11), "repor" + kEllipsis + "l.pdf");
    EXPECT_EQ(elide("abcdef", 0), "");
    // A wide character that does not fit is left out, not cut in half.
    EXPECT_EQ(elide(kCjk + kCjk, 4), kCjk.left(1) + kEllipsis);
    EXPECT_EQ(displayWidth(elide(kCjk + kCjk + kCjk, 6)), 5);
    // The combining mark stays with its letter.
    EXPECT_EQ(elide(kCombined + "xy" + kCombined, 3), kCombined + kEllipsis + kCombined);
}

TEST(CliFormat, PrintableReplacesControlCharacters)
{
    EXPECT_EQ(printable(QString::fromUtf8("a\nb\x1b[31mc\tdé")), "a?b?[31mc?dé");
    EXPECT_EQ(printable(QString(QChar(0x9b))), "?");
}

TEST(CliFormat, ColumnsShareTheTerminal)
{
    const struct
    {
        const char* label;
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
        const ColumnWidths w = fitColumns(c.name, c.path, 0, c.width);
        EXPECT_EQ(w.name, c.expected.name);
        EXPECT_EQ(w.path, c.expected.path);
    }
}

TEST(CliFormat, TableAlignsWideNamesAndFitsTheWidth)
{
    auto hit = [](HitKind kind, const QString& name, qint64 size) {
        return Hit{kind, KSearchResult{name, "/srv/" + name, size, 1700000000}};
    };
    const QVector<Hit> hits = {hit(HitKind::Dir, "docs", 0), hit(HitKind::File, kCjk, 2048),
                               hit(HitKind::File, "evil\nname", 5)};
    const QStringList lines = formatTable(hits, 0, QTimeZone::utc());
    ASSERT_EQ(lines.size(), 3);
    // The date column starts at the same terminal column in every row.
    const int dateColumn = displayWidth(lines[0].left(lines[0].indexOf("2023")));
    for (const QString& line : lines) {
        EXPECT_EQ(displayWidth(line.left(line.indexOf("2023"))), dateColumn) << line.toStdString();
    }
    EXPECT_TRUE(lines[0].startsWith("docs/ ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("2.0 KiB"));
    EXPECT_FALSE(lines[2].contains('\n'));

    const QVector<Hit> longOne = {hit(HitKind::File, QString(80, 'n'), 1)};
    for (const QString& line : formatTable(longOne, 80, QTimeZone::utc())) {
        EXPECT_LE(displayWidth(line), 80) << line.toStdString();
    }
}

TEST(CliFormat, JsonLinesParseBackToTheSameValues)
{
    const QString odd = QString::fromUtf8("quote\" back\\ nl\n tab\t bell\x07 ") + kCjk +
                        QChar(0x2028) + QString::fromUtf8("\xf0\x9f\x93\x84");
    const Hit hit{HitKind::File, KSearchResult{odd, "/p/" + odd, 123456789012LL, 1700000000}};
    const QString line = jsonLine(hit);
    EXPECT_FALSE(line.contains('\n'));
    EXPECT_FALSE(line.contains(QChar(0x2028)));

    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    EXPECT_EQ(o["kind"].toString(), "file");
    EXPECT_EQ(o["name"].toString(), odd);
    EXPECT_EQ(o["path"].toString(), "/p/" + odd);
    EXPECT_EQ(o["size"].toDouble(), 123456789012.0);
    EXPECT_EQ(o["mtime"].toDouble(), 1700000000.0);

    // An unpaired surrogate cannot be written as UTF-8; it becomes U+FFFD.
    const QString broken = QString("a") + QChar(0xD800) + "b";
    EXPECT_EQ(jsonString(broken), QString("\"a") + QChar(0xFFFD) + "b\"");
    EXPECT_TRUE(jsonLine(Hit{HitKind::Dir, {}}).startsWith("{\"kind\":\"dir\""));
}

}  // namespace
