/*
 * Turns typed words and option values into one query text for the search server, or into a message
 * saying why that cannot be done. sizeTerm and changedTerm each make a single term from an option
 * value. composeQuery joins the words and such ready-made filters with blanks, then has
 * queryProblem run the server's own parser over the result before handing it out. A QueryTerm
 * carries either a term or an error, with the other left empty.
 */
#include "cliquery.h"

#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "index/kquery.h"
#include "index/kqueryregex.h"

namespace ktarvex {
namespace cli {

namespace {

const QString kCasePrefix = QStringLiteral("case:");
const QString kRegexPrefix = QStringLiteral("regex:");

QueryTerm failure(const QString& message)
{
    return QueryTerm{QString(), message};
}

// The server's own spelling of a size unit, or null for an unknown one.
QString sizeUnit(const QString& unit)
{
    const QString u = unit.toLower();
    static const char* const units[] = {"k", "m", "g", "t"};
    if (u.isEmpty() || u == QLatin1String("b")) {
        // Empty but not null: plain bytes have no unit letter, while the null string at the end
        // means an unknown unit. sizeTerm tells the two apart with isNull.
        return QStringLiteral("");
    }
    // After lower-casing, "K", "kb", "Ki" and "KiB" all give "k".
    for (const char* known : units) {
        const QLatin1String k(known);
        if (u == k || u == k + QLatin1String("b") || u == k + QLatin1String("i") ||
            u == k + QLatin1String("ib")) {
            return k;
        }
    }
    return QString();
}

// The server's unit for a duration word ("3weeks" -> "w"); null for an unknown one.
QString durationUnit(const QString& unit)
{
    struct Unit
    {
        const char* server;
        std::initializer_list<const char*> spellings;
    };
    // "M" is a month and "m" a minute, as most duration parsers read them.
    static const Unit units[] = {
        {"s", {"s", "sec", "secs", "second", "seconds"}},
        {"min", {"m", "min", "mins", "minute", "minutes"}},
        {"h", {"h", "hr", "hrs", "hour", "hours"}},
        {"d", {"d", "day", "days"}},
        {"w", {"w", "week", "weeks"}},
        {"mo", {"M", "mo", "month", "months"}},
        {"y", {"y", "yr", "yrs", "year", "years"}},
    };
    for (const Unit& u : units) {
        for (const char* spelling : u.spellings) {
            // Compared with case, since that alone separates "M" from "m"; "Days" is therefore
            // unknown.
            if (unit == QLatin1String(spelling)) {
                return QLatin1String(u.server);
            }
        }
    }
    return QString();
}

bool hasOperator(const QString& alternative)
{
    static const QRegularExpression known(QStringLiteral("^(case|regex|ext|size|dm|age):"));
    return known.match(alternative).hasMatch();
}

// "!a|b" -> "!case:a|case:b"; operator forms are left as the user wrote them.
QString exactCase(const QString& term)
{
    // The '!' covers the whole term, so it is taken off first and put back in front of the joined
    // alternatives.
    const bool negated = term.startsWith(QLatin1Char('!'));
    QStringList alternatives = (negated ? term.mid(1) : term).split(QLatin1Char('|'));
    for (QString& alternative : alternatives) {
        const bool plain = !alternative.isEmpty() && !hasOperator(alternative);
        // An alternative that already has case: is not given a second one, and ext: or a condition
        // stays as it is. regex: does take the prefix and becomes case:regex:, the form
        // composeQuery builds as well.
        if (plain || alternative.startsWith(kRegexPrefix)) {
            alternative.prepend(kCasePrefix);
        }
    }
    return (negated ? QStringLiteral("!") : QString()) + alternatives.join(QLatin1Char('|'));
}

}  // namespace

// Quotes stay in the terms, so the server still sees the phrase: a "b c" gives a and "b c". A
// quote left open takes in the rest of the text, blanks included.
QStringList splitTerms(const QString& text)
{
    QStringList terms;
    QString current;
    bool quoted = false;
    for (const QChar ch : text) {
        if (ch == QLatin1Char('"')) {
            quoted = !quoted;
        }
        if (!quoted && ch.isSpace()) {
            if (!current.isEmpty()) {
                terms << current;
                current.clear();
            }
            continue;
        }
        current += ch;
    }
    // The last term has no blank behind it to push it out.
    if (!current.isEmpty()) {
        terms << current;
    }
    return terms;
}

QueryTerm sizeTerm(const QString& value)
{
    static const QRegularExpression form(
        QStringLiteral("^([+-]?)([0-9]+)(?:\\.([0-9]+))?([A-Za-z]*)$"));
    const QRegularExpressionMatch m = form.match(value.trimmed());
    const QString unit = m.hasMatch() ? sizeUnit(m.captured(4)) : QString();
    // A value that does not fit the form also has a null unit, so one test catches both. The whole
    // part may have at most 15 digits.
    if (unit.isNull() || m.captured(2).size() > 15) {
        return failure(QStringLiteral("--size needs +N (at least), -N (at most) or N (exactly), "
                                      "N with an optional unit k, m, g or t, not \"%1\"")
                           .arg(value));
    }
    const QString sign = m.captured(1);
    const QString comparison = sign == QLatin1String("+")   ? QStringLiteral(">=")
                               : sign == QLatin1String("-") ? QStringLiteral("<=")
                                                            : QString();
    // A whole amount keeps its unit: "+10M" becomes size:>=10m.
    QString amount = m.captured(2) + unit;
    if (!m.captured(3).isEmpty()) {
        // The query language takes whole numbers: a fraction becomes bytes.
        static const QString units = QStringLiteral("kmgt");
        const double scale = std::pow(1024.0, units.indexOf(unit) + 1);
        // "1.5k" becomes 1536: the unit is already multiplied in, so it is not appended again, and
        // the cast drops a part of a byte.
        amount = QString::number(
            qint64((m.captured(2) + QLatin1Char('.') + m.captured(3)).toDouble() * scale));
    }
    return QueryTerm{QStringLiteral("size:") + comparison + amount, QString()};
}

QueryTerm changedTerm(const QString& value, bool within)
{
    const QString option =
        within ? QStringLiteral("--changed-within") : QStringLiteral("--changed-before");
    const QString text = value.trimmed();
    // At most nine digits, so the number fits easily in the conversion below. "3 weeks" with
    // within gives age:<3w; going through a number also drops leading zeros.
    static const QRegularExpression duration(QStringLiteral("^([0-9]{1,9}) *([A-Za-z]+)$"));
    const QRegularExpressionMatch d = duration.match(text);
    if (d.hasMatch()) {
        const QString unit = durationUnit(d.captured(2));
        // An unknown unit falls through to the date test, which cannot match it either, and ends
        // in the message that names both forms.
        if (!unit.isNull()) {
            return QueryTerm{QStringLiteral("age:") +
                                 (within ? QLatin1Char('<') : QLatin1Char('>')) +
                                 QString::number(d.captured(1).toLongLong()) + unit,
                             QString()};
        }
    }
    static const QRegularExpression dateForm(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    // The pattern fixes the number of digits; QDate then refuses days that do not exist, such as
    // 2026-02-30.
    if (dateForm.match(text).hasMatch() &&
        QDate::fromString(text, QStringLiteral("yyyy-MM-dd")).isValid()) {
        // A date names the whole day: within takes that day in, before leaves it out.
        return QueryTerm{
            QStringLiteral("dm:") + (within ? QStringLiteral(">=") : QStringLiteral("<")) + text,
            QString()};
    }
    return failure(QStringLiteral("%1 needs a duration such as 2d, 12h, 90min, 3w, 6mo, 1y "
                                  "or a date YYYY-MM-DD, not \"%2\"")
                       .arg(option, value));
}

// canonicalFilePath resolves links in all parts of the path and gives an empty string when nothing
// is there. A path that merely contains ".." or a link higher up also differs from its target, so
// it is returned too.
QString folderBehindLink(const QString& folder)
{
    const QString target = QFileInfo(folder).canonicalFilePath();
    return target == folder ? QString() : target;
}

QString queryProblem(const QString& query)
{
    const server::KQuery parsed = server::KQuery::parse(query.toStdString());
    // Operators and quotes alone ("!", "|", a lone quote) leave no word at all.
    if (parsed.isEmpty()) {
        return QStringLiteral("no word to search for, only operators or quotes");
    }
    // Several terms may be wrong at once; the first problem is the one reported.
    const std::vector<std::string> problems = server::queryProblems(parsed);
    return problems.empty() ? QString() : QString::fromStdString(problems.front());
}

QString everyName()
{
    return QStringLiteral("*");
}

QueryTerm composeQuery(const QStringList& words, bool caseSensitive, bool regex,
                       const QStringList& filters)
{
    QStringList terms;
    for (const QString& word : words) {
        // A word stays whole here: quotes, bars and a leading '!' in it are part of the pattern,
        // not split off as in the exact-case branch.
        if (regex) {
            // Blanks separate terms on the server, so a pattern cannot hold one.
            if (word.contains(QRegularExpression(QStringLiteral("\\s")))) {
                return failure(
                    QStringLiteral("a pattern cannot contain a blank; write \\s for one: \"%1\"")
                        .arg(word));
            }
            terms << (caseSensitive ? kCasePrefix : QString()) + kRegexPrefix + word;
            continue;
        }
        // Without exact case the word goes in as typed, operators and quotes included.
        if (!caseSensitive) {
            terms << word;
            continue;
        }
        // One word can hold several terms, each needing its own prefix: a word typed as "a b"
        // becomes case:a case:b.
        for (const QString& term : splitTerms(word)) {
            terms << exactCase(term);
        }
    }
    // Added after the loop, so neither case: nor regex: is put on them.
    terms << filters;
    const QString query = terms.join(QLatin1Char(' '));
    // The server would answer such a query with no hits and say why only in its log.
    const QString problem = queryProblem(query);
    if (!problem.isEmpty()) {
        return failure(problem);
    }
    return QueryTerm{query, QString()};
}

}  // namespace cli
}  // namespace ktarvex
