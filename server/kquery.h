#pragma once

#include <string>
#include <vector>

namespace ktarvex {
namespace server {

// A parsed query: blank-separated terms that must all match. Text is case-folded at parse time,
// the same way names are folded at index time.
class KQuery
{
public:
    struct Alternative
    {
        std::string text;       // folded UTF-8
        bool wildcard = false;  // contains * or ?: matched against the whole name (or path)
        bool path = false;      // contains /: matched against the full path
    };
    struct Term
    {
        std::vector<Alternative> alternatives;  // a|b: any of them
        bool negated = false;                   // !term
    };

    static KQuery parse(const std::string& utf8);
    // No term at all (empty or blank text): matches nothing.
    bool isEmpty() const { return m_terms.empty(); }
    const std::vector<Term>& terms() const { return m_terms; }

private:
    std::vector<Term> m_terms;
};

// Case folding used for names and queries alike (Unicode folding; invalid UTF-8 sequences
// become U+FFFD in the folded form only).
std::string foldName(const char* data, size_t size);
inline std::string foldName(const std::string& s)
{
    return foldName(s.data(), s.size());
}

// Glob over folded UTF-8: * any run, ? one code point.
bool globMatch(const char* pattern, size_t patternSize, const char* text, size_t textSize);

}  // namespace server
}  // namespace ktarvex
