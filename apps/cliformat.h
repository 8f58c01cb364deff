#pragma once

#include <QString>
#include <QTimeZone>
#include <QVector>

#include "ksearchresult.h"

namespace ktarvex {
namespace cli {

enum class HitKind
{
    Dir,
    File
};

struct Hit
{
    HitKind kind = HitKind::File;
    KSearchResult result;
};

// "512 B", "1.5 KiB", "3.0 GiB"; "-" for a negative (unknown) size.
QString formatSize(qint64 bytes);
// Seconds since the epoch as "yyyy-MM-dd HH:mm" in the given zone.
QString formatTime(qint64 secondsSinceEpoch, const QTimeZone& zone = QTimeZone::systemTimeZone());

// Columns a terminal gives the text: wide East Asian characters take two, combining marks none.
int displayWidth(const QString& text);
// Control characters (a newline or an escape sequence in a file name) would break the table
// or drive the terminal; each becomes '?'.
QString printable(const QString& text);

// Shortens text to at most `width` columns with an ellipsis in the middle, which keeps both a
// name's extension and its start; never splits a character.
QString elide(const QString& text, int width);

struct ColumnWidths
{
    int name;
    int path;  // -1: as long as it is
};
// Shares the columns left after the fixed ones between name and path; terminalWidth <= 0
// (not a terminal) leaves both whole.
ColumnWidths fitColumns(int nameNatural, int pathNatural, int fixedWidth, int terminalWidth);

// Aligned lines "name  size  modified  path", folders with a trailing '/' and no size.
QStringList formatTable(const QVector<Hit>& hits, int terminalWidth,
                        const QTimeZone& zone = QTimeZone::systemTimeZone());

// A JSON string literal; unpaired surrogates become U+FFFD so the output stays valid UTF-8.
QString jsonString(const QString& text);
// {"kind":"dir|file","name":...,"path":...,"size":N,"mtime":N} on one line.
QString jsonLine(const Hit& hit);

}  // namespace cli
}  // namespace ktarvex
