#include "clihighlight.h"

#include <QPair>
#include <algorithm>

#include "cliquery.h"

namespace ktarvex {
namespace cli {

namespace {

const QLatin1String kMarkOn("\x1b[1;31m");
const QLatin1String kMarkOff("\x1b[0m");

}  // namespace

KCliHighlighter::KCliHighlighter(const QStringList& words, bool caseSensitive, bool regex)
{
    for (const QString& word : words) {
        if (regex) {
            addPattern(word, caseSensitive);
            continue;
        }
        for (const QString& term : splitTerms(word)) {
            if (term.startsWith(QLatin1Char('!'))) {
                continue;
            }
            for (const QString& alternative : term.split(QLatin1Char('|'))) {
                addTerm(alternative, caseSensitive);
            }
        }
    }
}

void KCliHighlighter::addTerm(QString term, bool caseSensitive)
{
    if (term.startsWith(QLatin1String("case:"))) {
        term = term.mid(5);
        caseSensitive = true;
    }
    if (term.startsWith(QLatin1String("regex:"))) {
        addPattern(term.mid(6), caseSensitive);
        return;
    }
    if (term.size() >= 2 && term.startsWith(QLatin1Char('"')) && term.endsWith(QLatin1Char('"'))) {
        term = term.mid(1, term.size() - 2);
    } else if (term.contains(QLatin1Char('*')) || term.contains(QLatin1Char('?')) ||
               term.contains(QLatin1Char('/')) || term.contains(QLatin1Char(':'))) {
        return;
    }
    if (!term.isEmpty()) {
        addPattern(QRegularExpression::escape(term), caseSensitive);
    }
}

void KCliHighlighter::addPattern(const QString& pattern, bool caseSensitive)
{
    QRegularExpression re(pattern, caseSensitive ? QRegularExpression::NoPatternOption
                                                 : QRegularExpression::CaseInsensitiveOption);
    // The server judges the pattern; one it cannot read simply marks nothing here.
    if (re.isValid()) {
        m_patterns << re;
    }
}

QString KCliHighlighter::apply(const QString& text) const
{
    QVector<QPair<int, int>> spans;  // start, end
    for (const QRegularExpression& re : m_patterns) {
        QRegularExpressionMatchIterator it = re.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedLength() > 0) {
                spans.append({m.capturedStart(), m.capturedEnd()});
            }
        }
    }
    if (spans.isEmpty()) {
        return text;
    }
    std::sort(spans.begin(), spans.end());
    QString out;
    out.reserve(text.size() + spans.size() * 12);
    int written = 0;
    int i = 0;
    while (i < spans.size()) {
        const int start = std::max(spans[i].first, written);
        int end = spans[i].second;
        // Overlapping or touching matches become one mark.
        while (++i < spans.size() && spans[i].first <= end) {
            end = std::max(end, spans[i].second);
        }
        if (end <= start) {
            continue;
        }
        out += text.midRef(written, start - written);
        out += kMarkOn;
        out += text.midRef(start, end - start);
        out += kMarkOff;
        written = end;
    }
    out += text.midRef(written);
    return out;
}

}  // namespace cli
}  // namespace ktarvex
