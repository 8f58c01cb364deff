/*
 * Formats search hits as table rows for people or as JSON for programs. The table holds rows back
 * until enough have arrived, derives the column widths from them once, and uses those widths for
 * every later row. Widths are counted in terminal columns, not characters, which works only while
 * a Utf8Widths object has switched the thread's locale. Each row is masked, measured, shortened
 * and highlighted in that order, since each step relies on the one before.
 */
#include "cliformat.h"

#include <locale.h>
#include <time.h>
#include <wchar.h>

#include <QChar>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "clihighlight.h"

namespace ktarvex {
namespace cli {

namespace {

const QString kEllipsis = QString(QChar(0x2026));
const int kSizeColumn = 10;  // "1023.9 KiB"
const int kTimeColumn = 16;  // "yyyy-MM-dd HH:mm"
const int kGap = 2;
const int kMinNameColumn = 12;
const int kMinPathColumn = 12;

// wcwidth() reads the thread's character type: names are UTF-8 whatever the locale says, and
// a script's "C" locale knows no widths beyond ASCII.
class Utf8Widths
{
public:
    // The locale is created once and kept for the life of the process; uselocale() switches the
    // calling thread only. If "C.UTF-8" does not exist, the current locale stays in force and
    // there is nothing to restore.
    Utf8Widths()
    {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        m_previous = utf8 ? ::uselocale(utf8) : locale_t(nullptr);
    }
    // Puts back what the constructor found, so objects may nest: add() holds one while format()
    // and elide() create their own.
    ~Utf8Widths()
    {
        if (m_previous) {
            ::uselocale(m_previous);
        }
    }
    Utf8Widths(const Utf8Widths&) = delete;
    Utf8Widths& operator=(const Utf8Widths&) = delete;

    // Static, yet its results depend on an object of this class being alive in the same thread.
    static int of(uint cp)
    {
        const int w = ::wcwidth(wchar_t(cp));
        return w < 0 ? 1 : w;  // a control character is shown as '?'
    }

private:
    locale_t m_previous;
};

// The code point at i and how many UTF-16 units it takes.
uint codePointAt(const QString& text, int i, int* units)
{
    const QChar c = text.at(i);
    // An unpaired surrogate is returned as it is, as one unit. The count is never 0, so loops
    // stepping by it always move on.
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    *units = 1;
    return c.unicode();
}

// The code point that ends just before `end`.
uint codePointBefore(const QString& text, int end, int* units)
{
    const QChar c = text.at(end - 1);
    if (c.isLowSurrogate() && end >= 2 && text.at(end - 2).isHighSurrogate()) {
        *units = 2;
        return QChar::surrogateToUcs4(text.at(end - 2), c);
    }
    *units = 1;
    return c.unicode();
}

// The caller must hold a Utf8Widths.
int widthOf(const QString& text)
{
    int width = 0;
    int units = 1;
    for (int i = 0; i < text.size(); i += units) {
        width += Utf8Widths::of(codePointAt(text, i, &units));
    }
    return width;
}

// Where the front part ends: whole characters (a base and its marks) within `columns`.
int frontEnd(const QString& text, int columns, int* used)
{
    *used = 0;
    int i = 0;
    int units = 1;
    for (; i < text.size(); i += units) {
        const int w = Utf8Widths::of(codePointAt(text, i, &units));
        // Characters of width 0 pass even when the columns are used up, so a combining mark stays
        // with the base already taken.
        if (w > 0 && *used + w > columns) {
            break;
        }
        *used += w;
    }
    return i;
}

// Where the back part starts; marks count with the base before them.
int backStart(const QString& text, int columns)
{
    int used = 0;
    int start = text.size();
    int units = 1;
    for (int end = text.size(); end > 0; end -= units) {
        const int w = Utf8Widths::of(codePointBefore(text, end, &units));
        // Going backwards, marks are met before their base. The start moves only once the base
        // fits, so a mark is never kept without it.
        if (w == 0) {
            continue;
        }
        if (used + w > columns) {
            break;
        }
        used += w;
        start = end - units;
    }
    return start;
}

// The shown width is passed in because the text may already contain highlighting, which would
// spoil a measurement.
void padRight(QString* text, int width, int textWidth)
{
    if (textWidth < width) {
        text->append(QString(width - textWidth, QLatin1Char(' ')));
    }
}

}  // namespace

QString formatKinds(int dirs, int files)
{
    return (dirs == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(dirs)) +
           QStringLiteral(", ") +
           (files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files));
}

QString formatSize(qint64 bytes)
{
    if (bytes < 0) {
        return QStringLiteral("-");
    }
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // A qint64 ends just below 8 EiB, so the last unit is enough for any size.
    const int lastUnit = int(sizeof(units) / sizeof(units[0])) - 1;
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // Compare the rounded value, or 1048575 bytes would print as "1024.0 KiB".
    while (unit < lastUnit && std::round(value * 10.0) / 10.0 >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatTime(qint64 secondsSinceEpoch, bool utc)
{
    // The C library keeps the zone it read once; a QDateTime per row would look it up again.
    const time_t t = time_t(secondsSinceEpoch);
    tm parts{};
    // A time whose year does not fit the structure gives null and is shown as "-".
    if (!(utc ? ::gmtime_r(&t, &parts) : ::localtime_r(&t, &parts))) {
        return QStringLiteral("-");
    }
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min);
    return QString::fromLatin1(text);
}

int displayWidth(const QString& text)
{
    const Utf8Widths widths;
    return widthOf(text);
}

// Masks the control ranges below 0x20 and from 0x7F to 0x9F, so a newline or escape in a file name
// cannot upset the table. The length stays the same.
QString printable(const QString& text)
{
    QString out = text;
    for (QChar& ch : out) {
        const ushort u = ch.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            ch = QLatin1Char('?');
        }
    }
    return out;
}

QString elide(const QString& text, int width)
{
    const Utf8Widths widths;
    if (widthOf(text) <= width) {
        return text;
    }
    if (width <= 0) {
        return QString();
    }
    // With width 10, 9 columns are left: 5 for the front and 4 for the back, so "abcdefghijklmnop"
    // becomes "abcde…mnop". Columns the front cannot fill, as before a wide character, go to the
    // back.
    const int budget = width - 1;  // the ellipsis takes one column
    int used = 0;
    const int front = frontEnd(text, (budget + 1) / 2, &used);
    const int back = std::max(front, backStart(text, budget - used));
    return text.left(front) + kEllipsis + text.mid(back);
}

// With 80 columns and 32 fixed, 48 remain. Name 30 and path 40 get 19 and 29; name 40 and path 20
// get 28 and 20. Without a terminal width nothing is limited, and -1 marks the path as open. On a
// very narrow terminal the minimum widths win and rows run over.
ColumnWidths fitColumns(int nameNatural, int pathNatural, int fixedWidth, int terminalWidth)
{
    if (terminalWidth <= 0) {
        return {nameNatural, -1};
    }
    const int avail = terminalWidth - fixedWidth;
    if (nameNatural + pathNatural <= avail) {
        return {nameNatural, pathNatural};
    }
    // The name gets up to two fifths when both are too long; the path usually tells less.
    const int nameShare = std::max(kMinNameColumn, avail * 2 / 5);
    if (pathNatural <= avail - std::min(nameNatural, nameShare)) {
        return {avail - pathNatural, pathNatural};
    }
    const int name = std::min(nameNatural, nameShare);
    return {name, std::max(kMinPathColumn, avail - name)};
}

// The highlighter may be null, which means plain names; otherwise it has to outlive the table.
KCliTable::KCliTable(int terminalWidth, bool utc, const KCliHighlighter* highlighter,
                     int settleRows)
    : m_terminalWidth(terminalWidth),
      m_utc(utc),
      m_highlighter(highlighter),
      m_settleRows(settleRows)
{
}

// Returns the lines ready to print, which is none while rows are still being collected for the
// widths.
QStringList KCliTable::add(HitKind kind, const QVector<KSearchResult>& page)
{
    const Utf8Widths widths;
    const bool dir = kind == HitKind::Dir;
    m_pending.reserve(m_pending.size() + page.size());
    for (const KSearchResult& hit : page) {
        Row row{dir, printable(hit.name), printable(hit.path), 0,
                0,   hit.fileSize,        hit.lastModifyTime};
        if (dir) {
            row.name += QLatin1Char('/');
        }
        // Measured after masking and with the folder's slash, so the width is that of the text
        // printed.
        row.nameWidth = widthOf(row.name);
        row.pathWidth = widthOf(row.path);
        m_pending.append(row);
    }
    if (!m_columnsSet && m_pending.size() < m_settleRows) {
        return {};
    }
    return format();
}

// Has to be called after the last page: with fewer than m_settleRows hits, all rows are still
// waiting here.
QStringList KCliTable::finish()
{
    return format();
}

QStringList KCliTable::format()
{
    const Utf8Widths widths;
    // Set once, because lines already printed cannot be realigned. Later rows that are wider get
    // shortened, or run over when no terminal width is set.
    if (!m_columnsSet) {
        int nameNatural = 0;
        int pathNatural = 0;
        for (const Row& row : m_pending) {
            nameNatural = std::max(nameNatural, row.nameWidth);
            pathNatural = std::max(pathNatural, row.pathWidth);
        }
        m_widths = fitColumns(nameNatural, pathNatural, kSizeColumn + kTimeColumn + 3 * kGap,
                              m_terminalWidth);
        m_columnsSet = true;
    }
    const bool elideRows = m_terminalWidth > 0;
    const QString gap(kGap, QLatin1Char(' '));
    QStringList lines;
    lines.reserve(m_pending.size());
    for (Row& row : m_pending) {
        if (elideRows && row.nameWidth > m_widths.name) {
            row.name = elide(row.name, m_widths.name);
            // Measured again, as the result can be narrower than the column when a wide character
            // did not fit.
            row.nameWidth = widthOf(row.name);
        }
        if (elideRows && m_widths.path >= 0 && row.pathWidth > m_widths.path) {
            row.path = elide(row.path, m_widths.path);
        }
        // Highlighting comes after shortening, so whatever it inserts is neither cut nor counted.
        QString line = m_highlighter ? m_highlighter->apply(row.name) : row.name;
        padRight(&line, m_widths.name, row.nameWidth);
        const QString size = row.dir ? QStringLiteral("-") : formatSize(row.size);
        line += gap;
        line += QString(std::max(0, kSizeColumn - size.size()), QLatin1Char(' '));
        line += size;
        line += gap;
        line += formatTime(row.mtime, m_utc);
        line += gap;
        // The last column gets no padding, which keeps trailing blanks off the line.
        line += row.path;
        lines << line;
    }
    m_pending.clear();
    return lines;
}

// Name and path go in unmasked and a folder gets no slash, unlike in the table. Numbers are stored
// as double, exact up to 2^53. The compact form has no newline at its end.
QByteArray jsonLine(HitKind kind, const KSearchResult& hit)
{
    QJsonObject o;
    o.insert(QStringLiteral("kind"),
             kind == HitKind::Dir ? QStringLiteral("dir") : QStringLiteral("file"));
    o.insert(QStringLiteral("name"), hit.name);
    o.insert(QStringLiteral("path"), hit.path);
    o.insert(QStringLiteral("size"), double(hit.fileSize));
    o.insert(QStringLiteral("mtime"), double(hit.lastModifyTime));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace cli
}  // namespace ktarvex
