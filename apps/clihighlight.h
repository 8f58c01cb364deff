#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

namespace ktarvex {
namespace cli {

struct KMatchRange
{
    int start;
    int length;
    bool operator==(const KMatchRange& o) const { return start == o.start && length == o.length; }
};

// Finds the parts of a name that the terms of a query matched, reading the query as the server
// does. Terms the name cannot show (exclusions, extension, size or date conditions) mark nothing;
// a wildcard marks its literal pieces, a path term only its last part.
class KNameMatcher
{
public:
    KNameMatcher() = default;  // marks nothing
    explicit KNameMatcher(const QString& query);

    bool isEmpty() const { return m_alternatives.isEmpty(); }
    // In order and without overlaps; touching ranges are one.
    QVector<KMatchRange> ranges(const QString& name) const;

private:
    struct Alternative
    {
        QStringList pieces;  // literal text between wildcards, in order
        bool wildcard = false;
        Qt::CaseSensitivity cs = Qt::CaseInsensitive;
        QRegularExpression pattern;  // set for a regex term, which has no pieces
    };
    struct Builder;
    void add(const Builder& alternative);

    QVector<Alternative> m_alternatives;
};

QVector<KMatchRange> matchRanges(const QString& query, const QString& name);

// Marks the parts of a name that the typed words matched, for a terminal that shows colour.
class KCliHighlighter
{
public:
    KCliHighlighter() = default;  // marks nothing
    KCliHighlighter(const QStringList& words, bool caseSensitive, bool regex);

    bool isEmpty() const { return m_matcher.isEmpty(); }
    QString apply(const QString& text) const;

private:
    KNameMatcher m_matcher;
};

}  // namespace cli
}  // namespace ktarvex
