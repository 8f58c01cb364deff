/*
 * Works out which characters of a name a query matched and wraps them in terminal colour codes.
 * The KNameMatcher constructor walks the query once, gathers each alternative in a Builder and
 * hands it to add, which stores it as literal pieces or a regular expression, or drops it. ranges
 * tries the stored alternatives on a name and returns sorted, merged ranges, from which
 * KCliHighlighter::apply builds the marked text. The query is read at construction, so one matcher
 * serves many names.
 */
#include "clihighlight.h"

#include <algorithm>

#include "cliquery.h"

namespace ktarvex {
namespace cli {

namespace {

// Bold red on, then a reset of all attributes, which also ends any style set before the mark.
const QLatin1String kMarkOn("\x1b[1;31m");
const QLatin1String kMarkOff("\x1b[0m");

}  // namespace

// One alternative as the walk over the query collects it.
struct KNameMatcher::Builder
{
    QString literal;     // the text without quotes, wildcards included
    QStringList pieces;  // the literal runs between wildcards
    bool wildcard = false;
    int plainLead = 0;  // characters typed before the first quote: where a prefix may be
    bool quoteSeen = false;

    // Counting stops for good at the first quote: ca"se:x" leaves plainLead at 2, so
    // startsWithForm finds no case: prefix there.
    void note(bool quoted)
    {
        quoteSeen = quoteSeen || quoted;
        if (!quoteSeen)
            ++plainLead;
    }
    void addLiteral(QChar c, bool quoted)
    {
        note(quoted);
        literal += c;
        if (pieces.isEmpty())
            pieces << QString();
        pieces.last() += c;
    }
    // Opens a new piece that may stay empty: "a*" gives "a" and an empty one, which add removes
    // later.
    void addWildcard(QChar c)
    {
        note(false);
        literal += c;
        pieces << QString();
        wildcard = true;
    }
    bool startsWithForm(int from, QLatin1String prefix) const
    {
        return plainLead >= from + prefix.size() &&
               literal.midRef(from).startsWith(prefix, Qt::CaseInsensitive);
    }
    // A pattern takes the rest of its term, | and all.
    bool isRegex() const
    {
        return startsWithForm(0, QLatin1String("regex:")) ||
               startsWithForm(0, QLatin1String("case:regex:"));
    }
};

KNameMatcher::KNameMatcher(const QString& query)
{
    Builder alt;
    bool negated = false;
    bool inQuote = false;
    bool termStarted = false;
    // The builder starts afresh even for an excluded alternative, while negated lasts until the
    // term ends, so "!a|b" drops both a and b.
    auto endAlternative = [&] {
        if (!negated)
            add(alt);
        alt = Builder();
    };
    auto endTerm = [&] {
        endAlternative();
        negated = false;
        termStarted = false;
    };
    for (const QChar c : query) {
        if (c == QLatin1Char('"')) {
            inQuote = !inQuote;
            // A quote starts the term, so a '!' after it is ordinary text.
            termStarted = true;
            alt.note(true);
        } else if (inQuote) {
            alt.addLiteral(c, true);
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
                   c == QLatin1Char('\r')) {
            endTerm();
        } else if (c == QLatin1Char('!') && !termStarted) {
            negated = true;
            termStarted = true;
        } else {
            termStarted = true;
            // Asked again at each character because the prefix may just have been completed: in
            // "a|regex:b|c" the first bar splits, the second belongs to the pattern.
            if (c == QLatin1Char('|') && !alt.isRegex())
                endAlternative();
            else if ((c == QLatin1Char('*') || c == QLatin1Char('?')) && !alt.isRegex())
                alt.addWildcard(c);
            else
                alt.addLiteral(c, false);
        }
    }
    // The last term has no blank behind it to close it.
    endTerm();
}

void KNameMatcher::add(const Builder& b)
{
    if (b.literal.isEmpty())
        return;
    const QLatin1String casePrefix("case:");
    const bool exact = b.startsWithForm(0, casePrefix);
    const int skip = exact ? casePrefix.size() : 0;
    Alternative a;
    a.cs = exact ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const QLatin1String regexPrefix("regex:");
    // A bare "regex:" has no pattern and goes on as literal text.
    if (b.startsWithForm(skip, regexPrefix) && b.literal.size() > skip + regexPrefix.size()) {
        a.pattern = QRegularExpression(b.literal.mid(skip + regexPrefix.size()),
                                       exact ? QRegularExpression::NoPatternOption
                                             : QRegularExpression::CaseInsensitiveOption);
        // The server judges the pattern; one it cannot read simply marks nothing here.
        if (a.pattern.isValid())
            m_alternatives << a;
        return;
    }
    // After case: these forms are plain text, so "case:size:1" looks for "size:1". "ext:" is
    // dropped even with nothing behind it; the others need a value to count as conditions.
    if (!exact) {
        for (const char* condition : {"ext:", "size:", "dm:", "age:"}) {
            const QLatin1String form(condition);
            if (b.startsWithForm(0, form) &&
                (form == QLatin1String("ext:") || b.literal.size() > form.size()))
                return;
        }
    }
    // A path term matches the folders too; only its last part can be in the name.
    QStringList pieces = b.pieces;
    QString& first = pieces.first();
    first.remove(0, std::min<int>(skip, first.size()));
    // Searches backwards for the last slash and keeps what follows it: "src/a*b" has the pieces
    // "src/a" and "b" and ends as "a" and "b".
    for (int i = pieces.size() - 1; i >= 0; --i) {
        const int slash = pieces[i].lastIndexOf(QLatin1Char('/'));
        if (slash >= 0) {
            pieces = pieces.mid(i);
            pieces.first().remove(0, slash + 1);
            break;
        }
    }
    // ranges depends on this: it takes an alternative without pieces for a regex, and its search
    // loop would never advance on an empty text.
    pieces.removeAll(QString());
    if (pieces.isEmpty())
        return;
    a.pieces = pieces;
    a.wildcard = b.wildcard;
    m_alternatives << a;
}

QVector<KMatchRange> KNameMatcher::ranges(const QString& name) const
{
    QVector<KMatchRange> found;
    for (const Alternative& a : m_alternatives) {
        if (a.pieces.isEmpty()) {
            QRegularExpressionMatchIterator it = a.pattern.globalMatch(name);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                // A pattern such as "x*" also matches nothing at all between characters; such a
                // match has no text to mark.
                if (m.capturedLength() > 0)
                    found.push_back({m.capturedStart(), m.capturedLength()});
            }
        } else if (a.wildcard) {
            // A wildcard matches the whole name: its literal pieces are what shows, in order.
            QVector<KMatchRange> pieces;
            int from = 0;
            for (const QString& piece : a.pieces) {
                const int at = name.indexOf(piece, from, a.cs);
                // With one piece missing this alternative did not match the name, so the marks
                // gathered for it are dropped.
                if (at < 0) {
                    pieces.clear();
                    break;
                }
                pieces.push_back({at, int(piece.size())});
                from = at + piece.size();
            }
            found += pieces;
        } else {
            const QString& text = a.pieces.first();
            // Continues behind each find, so "aa" in "aaa" is found once, at 0.
            for (int at = name.indexOf(text, 0, a.cs); at >= 0;
                 at = name.indexOf(text, at + text.size(), a.cs))
                found.push_back({at, int(text.size())});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const KMatchRange& x, const KMatchRange& y) { return x.start < y.start; });
    QVector<KMatchRange> merged;
    for (const KMatchRange& r : found) {
        // Start 0, length 2 and start 2, length 3 join into length 5. The maximum keeps a long
        // range whole when a shorter one lies inside it.
        if (!merged.isEmpty() && r.start <= merged.last().start + merged.last().length)
            merged.last().length =
                std::max(merged.last().start + merged.last().length, r.start + r.length) -
                merged.last().start;
        else
            merged.push_back(r);
    }
    return merged;
}

QVector<KMatchRange> matchRanges(const QString& query, const QString& name)
{
    return KNameMatcher(query).ranges(name);
}

// composeQuery leaves the term empty on failure, and an empty query gives a matcher without
// alternatives.
KCliHighlighter::KCliHighlighter(const QStringList& words, bool caseSensitive, bool regex)
    // Words the server would refuse find nothing to mark.
    : m_matcher(composeQuery(words, caseSensitive, regex, {}).term)
{
}

QString KCliHighlighter::apply(const QString& text) const
{
    const QVector<KMatchRange> ranges = m_matcher.ranges(text);
    if (ranges.isEmpty())
        return text;
    QString out;
    // The two codes take 11 characters a range, so 12 leaves the text room without growing.
    out.reserve(text.size() + ranges.size() * 12);
    int written = 0;
    // One forward pass is enough because the ranges are in order and do not overlap.
    for (const KMatchRange& r : ranges) {
        out += text.midRef(written, r.start - written);
        out += kMarkOn;
        out += text.midRef(r.start, r.length);
        out += kMarkOff;
        written = r.start + r.length;
    }
    out += text.midRef(written);
    return out;
}

}  // namespace cli
}  // namespace ktarvex
