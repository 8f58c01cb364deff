#pragma once

#include <QString>
#include <QStringList>

namespace ktarvex {
namespace cli {

// An option turned into a term of the server's query language, or why it cannot be.
struct QueryTerm
{
    QString term;
    QString error;  // empty on success
};

// "+10M" (at least), "-1k" (at most), "4k" (exactly); k m g t are powers of 1,024.
QueryTerm sizeTerm(const QString& value);
// A duration ("2d", "90min", "3weeks") or a date ("2026-12-24"); `within` asks for files
// changed since then, otherwise for files changed before.
QueryTerm changedTerm(const QString& value, bool within);

// Blank-separated terms; a quoted phrase is one term even with blanks inside.
QStringList splitTerms(const QString& text);

// Why the server would find nothing for this query text whatever the index holds (no word in
// it, a pattern that does not compile, a size or date it cannot read), or empty.
QString queryProblem(const QString& query);

// Where a folder given through a symbolic link leads, which is where the index holds it, or
// empty when it is no link or leads nowhere.
QString folderBehindLink(const QString& folder);

// The query for a filter given without a word: a name of any shape.
QString everyName();

// The query text for the words as typed: with caseSensitive every term asks for exact case,
// with regex every word is one pattern; the filters are appended as they are.
QueryTerm composeQuery(const QStringList& words, bool caseSensitive, bool regex,
                       const QStringList& filters);

}  // namespace cli
}  // namespace ktarvex
