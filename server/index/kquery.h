#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ktarvex {
namespace server {

// Where "now" comes from for age: and dm: terms, so tests can fix it.
class KClock
{
public:
    virtual ~KClock() = default;
    virtual int64_t nowSeconds() const = 0;  // seconds since the epoch
    static const KClock& system();
};

// A parsed query: blank-separated terms that must all match. Text is folded (case and accents)
// at parse time, the same way names are folded at index time.
class KQuery
{
public:
    enum class Kind
    {
        Text,     // substring, or glob with wildcard, of the name (or path)
        Regex,    // text is the pattern
        Ext,      // extensions lists the wanted ones (folded, without the dot)
        Size,     // low <= size < high, files only
        Time,     // low <= mtime < high (dm: and age: alike)
        Invalid,  // a known form with a value it cannot read: matches nothing
    };
    struct Alternative
    {
        Kind kind = Kind::Text;
        std::string text;       // folded UTF-8; as typed when exact
        bool wildcard = false;  // contains * or ?: matched against the whole name (or path)
        bool path = false;      // contains /: matched against the full path
        bool exact = false;     // case: matched as typed, case and accents included
        std::vector<std::string> extensions;
        int64_t low = std::numeric_limits<int64_t>::min();
        int64_t high = std::numeric_limits<int64_t>::max();
    };
    struct Term
    {
        std::vector<Alternative> alternatives;  // a|b: any of them
        bool negated = false;                   // !term
    };

    static KQuery parse(const std::string& utf8, const KClock& clock = KClock::system());
    // No term at all (empty or blank text): matches nothing.
    bool isEmpty() const { return m_terms.empty(); }
    const std::vector<Term>& terms() const { return m_terms; }
    // Why some alternatives match nothing (a value that cannot be read), for the log.
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    std::vector<Term> m_terms;
    std::vector<std::string> m_problems;
};

// Folding used for names and queries alike: accents dropped, then Unicode case folding (invalid
// UTF-8 sequences become U+FFFD in the folded form only).
std::string foldName(const char* data, size_t size);
inline std::string foldName(const std::string& s)
{
    return foldName(s.data(), s.size());
}

// Folds as foldName does, for a loop over many names on one thread: each code point above ASCII
// is folded once, not each name that holds one.
class KNameFolder
{
public:
    // Appends the folded name to out.
    void append(std::string& out, std::string_view name);
    // True where the name is its own folded form for certain (ASCII without capitals, which is
    // most names): a loop over many names skips folding and comparing those.
    static bool foldsToItself(std::string_view name);

private:
    // The fold of one code point, its UTF-8 bytes in key.
    const std::string& foldOf(uint32_t key, const unsigned char* p, size_t n);

    // The folds of recent code points, a slot per hash of their bytes, before the map: a map
    // lookup per code point (a division, then a node) was half of what a fold cost.
    struct Slot
    {
        uint32_t key = 0;  // no code point's bytes are 0
        uint8_t size = 0;
        char bytes[11];
    };
    static constexpr int kSlotBits = 9;  // 8 KiB a folder
    std::vector<Slot> m_slots;           // made at the first code point above ASCII
    std::unordered_map<uint32_t, std::string> m_folds;
};

// Accents dropped only, case kept: for patterns whose letters keep their meaning by case.
std::string stripAccents(const std::string& s);

// Glob over folded UTF-8: * any run, ? one code point.
bool globMatch(const char* pattern, size_t patternSize, const char* text, size_t textSize);

}  // namespace server
}  // namespace ktarvex
