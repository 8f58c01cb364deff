#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include "ksearchresult.h"

namespace ktarvex {
namespace cli {

class KCliHighlighter;

enum class HitKind
{
    Dir,
    File
};

// "512 B", "1.5 KiB", "3.0 GiB"; "-" for a negative (unknown) size.
QString formatSize(qint64 bytes);
// "1 folder, 12 files": the hits of a search by kind.
QString formatKinds(int dirs, int files);
// Seconds since the epoch as "yyyy-MM-dd HH:mm", in local time or in UTC.
QString formatTime(qint64 secondsSinceEpoch, bool utc = false);

// Columns a terminal gives the text, from the C library's character widths: wide East Asian
// characters and emoji take two, combining marks none.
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

// Aligned lines "name  size  modified  path", folders with a trailing '/' and no size, a page
// at a time. The first `settleRows` rows (or all, if fewer) set the columns; later rows keep
// them, so the table stays straight while memory holds no more than a page.
class KCliTable
{
public:
    KCliTable(int terminalWidth, bool utc, const KCliHighlighter* highlighter = nullptr,
              int settleRows = 100);

    // The lines ready to show; none while the columns are still being measured.
    QStringList add(HitKind kind, const QVector<KSearchResult>& page);
    // Whatever is still held back.
    QStringList finish();

private:
    struct Row
    {
        bool dir;
        QString name, path;
        int nameWidth, pathWidth;
        qint64 size, mtime;
    };
    QStringList format();

    int m_terminalWidth;
    bool m_utc;
    const KCliHighlighter* m_highlighter;
    int m_settleRows;
    bool m_columnsSet = false;
    ColumnWidths m_widths{0, -1};
    QVector<Row> m_pending;
};

// {"kind":"dir|file","mtime":N,"name":...,"path":...,"size":N} on one line, no newline.
QByteArray jsonLine(HitKind kind, const KSearchResult& hit);

}  // namespace cli
}  // namespace ktarvex
