#include "cliformat.h"

#include <QChar>
#include <QDateTime>
#include <algorithm>
#include <cmath>

namespace ktarvex {
namespace cli {

namespace {

const QString kEllipsis = QString(QChar(0x2026));
const int kSizeColumn = 10;  // "1023.9 KiB"
const int kTimeColumn = 16;  // "yyyy-MM-dd HH:mm"
const int kGap = 2;
const int kMinNameColumn = 12;
const int kMinPathColumn = 12;

bool isWide(uint cp)
{
    struct Range
    {
        uint first, last;
    };
    static const Range wide[] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
        {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const Range& r : wide) {
        if (cp >= r.first && cp <= r.last) {
            return true;
        }
    }
    return false;
}

int codePointWidth(uint cp)
{
    switch (QChar::category(cp)) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
            return 0;
        default:
            return isWide(cp) ? 2 : 1;
    }
}

// One character as the terminal draws it: a base code point and its combining marks.
struct Cluster
{
    QString text;
    int width;
};

QVector<Cluster> clusters(const QString& text)
{
    QVector<Cluster> out;
    for (int i = 0; i < text.size(); ++i) {
        uint cp = text.at(i).unicode();
        QString piece(text.at(i));
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            piece += text.at(++i);
        }
        const int w = codePointWidth(cp);
        if (w == 0 && !out.isEmpty()) {
            out.last().text += piece;
        } else {
            out.append(Cluster{piece, w});
        }
    }
    return out;
}

QString padRight(const QString& text, int width)
{
    return text + QString(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
}

QString padLeft(const QString& text, int width)
{
    return QString(std::max(0, width - displayWidth(text)), QLatin1Char(' ')) + text;
}

}  // namespace

QString formatSize(qint64 bytes)
{
    if (bytes < 0) {
        return QStringLiteral("-");
    }
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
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

QString formatTime(qint64 secondsSinceEpoch, const QTimeZone& zone)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, zone)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

int displayWidth(const QString& text)
{
    int width = 0;
    for (const Cluster& c : clusters(text)) {
        width += c.width;
    }
    return width;
}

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
    const QVector<Cluster> parts = clusters(text);
    int total = 0;
    for (const Cluster& c : parts) {
        total += c.width;
    }
    if (total <= width) {
        return text;
    }
    if (width <= 0) {
        return QString();
    }
    const int budget = width - 1;  // the ellipsis takes one column
    auto takeFront = [&parts](int columns, int* used) {
        QString s;
        *used = 0;
        for (const Cluster& c : parts) {
            if (*used + c.width > columns) {
                break;
            }
            s += c.text;
            *used += c.width;
        }
        return s;
    };
    auto takeBack = [&parts](int columns) {
        QString s;
        int used = 0;
        for (int i = parts.size() - 1; i >= 0; --i) {
            if (used + parts.at(i).width > columns) {
                break;
            }
            s.prepend(parts.at(i).text);
            used += parts.at(i).width;
        }
        return s;
    };
    int used = 0;
    const QString front = takeFront((budget + 1) / 2, &used);
    return front + kEllipsis + takeBack(budget - used);
}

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

QStringList formatTable(const QVector<Hit>& hits, int terminalWidth, const QTimeZone& zone)
{
    struct Row
    {
        QString name, size, time, path;
    };
    QVector<Row> rows;
    rows.reserve(hits.size());
    int nameNatural = 0;
    int pathNatural = 0;
    for (const Hit& hit : hits) {
        const bool dir = hit.kind == HitKind::Dir;
        Row row{printable(hit.result.name) + (dir ? QStringLiteral("/") : QString()),
                dir ? QStringLiteral("-") : formatSize(hit.result.fileSize),
                formatTime(hit.result.lastModifyTime, zone), printable(hit.result.path)};
        nameNatural = std::max(nameNatural, displayWidth(row.name));
        pathNatural = std::max(pathNatural, displayWidth(row.path));
        rows.append(row);
    }
    const ColumnWidths widths =
        fitColumns(nameNatural, pathNatural, kSizeColumn + kTimeColumn + 3 * kGap, terminalWidth);
    const QString gap(kGap, QLatin1Char(' '));
    QStringList lines;
    for (const Row& row : rows) {
        const QString path = widths.path < 0 ? row.path : elide(row.path, widths.path);
        lines << padRight(elide(row.name, widths.name), widths.name) + gap +
                     padLeft(row.size, kSizeColumn) + gap + row.time + gap + path;
    }
    return lines;
}

QString jsonString(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const ushort u = ch.unicode();
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += ch;
            out += text.at(++i);
            continue;
        }
        if (ch.isSurrogate()) {
            out += QChar(QChar::ReplacementCharacter);
            continue;
        }
        switch (u) {
            case '"':
                out += QLatin1String("\\\"");
                break;
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            default:
                // U+2028 and U+2029 end lines in some JSON readers.
                if (u < 0x20 || u == 0x7F || u == 0x2028 || u == 0x2029) {
                    out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
                } else {
                    out += ch;
                }
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString jsonLine(const Hit& hit)
{
    return QStringLiteral("{\"kind\":%1,\"name\":%2,\"path\":%3,\"size\":%4,\"mtime\":%5}")
        .arg(hit.kind == HitKind::Dir ? QStringLiteral("\"dir\"") : QStringLiteral("\"file\""),
             jsonString(hit.result.name), jsonString(hit.result.path),
             QString::number(hit.result.fileSize), QString::number(hit.result.lastModifyTime));
}

}  // namespace cli
}  // namespace ktarvex
