/*
 * Turns the text of a query into a KQuery and holds the two text routines that matching rests on.
 * KQuery::parse walks the text once, gathers one alternative at a time in an AltBuilder, and has
 * its text folded by foldName when a bar, a blank or the end closes it. globMatch undoes the
 * backslash escapes that AltBuilder writes into patterns, so the two must agree on them.
 */
#include "kquery.h"

#include <QString>

namespace ktarvex {
namespace server {

std::string foldName(const char* data, size_t size)
{
    // ASCII is lowered in this copy. The first byte from 0x80 up sends the whole name through Qt
    // instead, from the untouched input.
    std::string out(data, size);
    bool ascii = true;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        if (u >= 'A' && u <= 'Z')
            c = char(u + ('a' - 'A'));
    }
    if (ascii)
        return out;
    const QByteArray folded = QString::fromUtf8(data, int(size)).toCaseFolded().toUtf8();
    return std::string(folded.constData(), size_t(folded.size()));
}

static size_t utf8Length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

bool globMatch(const char* p, size_t pn, const char* t, size_t tn)
{
    size_t pi = 0, ti = 0;
    size_t starP = size_t(-1), starT = 0;
    while (ti < tn) {
        if (pi < pn && p[pi] == '*') {
            starP = ++pi;
            starT = ti;
            continue;
        }
        if (pi < pn && p[pi] == '?') {
            ++pi;
            // A sequence cut short at the end of the text must not carry ti past tn.
            ti += std::min(utf8Length(static_cast<unsigned char>(t[ti])), tn - ti);
            continue;
        }
        if (pi < pn) {
            // A backslash makes the next pattern byte literal; as the last byte it stands for
            // itself.
            const size_t lit = (p[pi] == '\\' && pi + 1 < pn) ? pi + 1 : pi;
            if (p[lit] == t[ti]) {
                pi = lit + 1;
                ++ti;
                continue;
            }
        }
        if (starP == size_t(-1))
            return false;
        // On a mismatch the last * takes in one more byte and the rest is tried again: *ab on aab
        // fails at the second a, then matches from there.
        pi = starP;
        ti = ++starT;
    }
    while (pi < pn && p[pi] == '*')
        ++pi;
    return pi == pn;
}

namespace {

// Collects one alternative while the parser walks the text.
struct AltBuilder
{
    // Both forms grow together, since a wildcard may still follow: "a*"b? gives the literal a*b?
    // and the pattern a\*b?.
    std::string literal, pattern;
    bool wildcard = false;

    void addLiteral(char c)
    {
        literal += c;
        if (c == '*' || c == '?' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    void addWildcard(char c)
    {
        literal += c;
        pattern += c;
        wildcard = true;
    }
    bool take(KQuery::Alternative* out)
    {
        if (literal.empty()) {
            *this = AltBuilder();
            return false;
        }
        const std::string& text = wildcard ? pattern : literal;
        out->text = foldName(text);
        out->wildcard = wildcard;
        out->path = literal.find('/') != std::string::npos;
        *this = AltBuilder();
        return true;
    }
};

}  // namespace

KQuery KQuery::parse(const std::string& utf8)
{
    KQuery q;
    Term term;
    AltBuilder alt;
    bool inQuote = false;
    bool termStarted = false;

    auto endAlternative = [&] {
        Alternative a;
        if (alt.take(&a))
            term.alternatives.push_back(std::move(a));
    };
    auto endTerm = [&] {
        endAlternative();
        // A term left without text, such as a lone ! or "", is dropped.
        if (!term.alternatives.empty())
            q.m_terms.push_back(std::move(term));
        term = Term();
        termStarted = false;
    };

    for (char c : utf8) {
        if (c == '"') {
            inQuote = !inQuote;
            termStarted = true;
            continue;
        }
        if (inQuote) {
            alt.addLiteral(c);
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            endTerm();
            continue;
        }
        // Negates only at the start of a term: a!b keeps its ! as text.
        if (c == '!' && !termStarted) {
            term.negated = true;
            termStarted = true;
            continue;
        }
        termStarted = true;
        if (c == '|')
            endAlternative();
        else if (c == '*' || c == '?')
            alt.addWildcard(c);
        else
            alt.addLiteral(c);
    }
    endTerm();
    return q;
}

}  // namespace server
}  // namespace ktarvex
