#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

namespace ktarvex {
namespace cli {

// Marks the parts of a name that the typed words matched, for a terminal that shows colour.
// It finds plain words, phrases and patterns; wildcards, path words and filters mark nothing.
class KCliHighlighter
{
public:
    KCliHighlighter() = default;  // marks nothing
    KCliHighlighter(const QStringList& words, bool caseSensitive, bool regex);

    bool isEmpty() const { return m_patterns.isEmpty(); }
    QString apply(const QString& text) const;

private:
    void addTerm(QString term, bool caseSensitive);
    void addPattern(const QString& pattern, bool caseSensitive);

    QVector<QRegularExpression> m_patterns;
};

}  // namespace cli
}  // namespace ktarvex
