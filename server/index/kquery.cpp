/*
 * Folds names to a form without case or accents, matches glob patterns and turns typed search text
 * into a KQuery. KQuery::parse walks the text byte by byte and collects each alternative in an
 * AltBuilder; a bar, white space or the end hands it to takeAlternative, which recognises a form
 * prefix or falls back to plain text. Sizes, dates and ages all end as half-open intervals, with
 * ages turned into modification times by the clock. Plain text goes through foldName, while
 * KNameFolder::append does the same fold for many names, with caches kept between calls.
 */
#include "index/kquery.h"

#include <QString>
#include <QVector>
#include <cstring>
#include <ctime>
#include <optional>

namespace ktarvex {
namespace server {

namespace {

class KSystemClock : public KClock
{
public:
    int64_t nowSeconds() const override { return int64_t(std::time(nullptr)); }
};

// Most names hold no accent at all: those skip both normalisations.
bool mayHaveMarks(const QString& s)
{
    for (const QChar c : s) {
        if (c.unicode() < 0xC0)  // below À nothing decomposes and nothing is a mark
            continue;
        // Half of a surrogate pair says nothing about its character, so it counts as a possible
        // mark. A wrong yes costs only time.
        if (c.isSurrogate() || c.decompositionTag() == QChar::Canonical ||
            c.category() == QChar::Mark_NonSpacing)
            return true;
    }
    return false;
}

// Appends c without the non-spacing marks of its canonical decomposition (é becomes e).
void appendWithoutMarks(uint c, QString& out)
{
    if (QChar::category(c) == QChar::Mark_NonSpacing)
        return;
    const bool hangulSyllable = c >= 0xAC00 && c <= 0xD7A3;  // letters, no accents: kept whole
    if (!hangulSyllable && QChar::decompositionTag(c) == QChar::Canonical) {
        // The recursion drops the marks among the parts and takes apart any part that still
        // decomposes.
        for (const uint part : QChar::decomposition(c).toUcs4())
            appendWithoutMarks(part, out);
        return;
    }
    if (QChar::requiresSurrogates(c)) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(ushort(c));
    }
}

QString withoutMarks(const QString& s)
{
    if (!mayHaveMarks(s))
        return s;
    QString out;
    out.reserve(s.size());
    // Works on whole code points, so a pair of surrogates is classified as one character.
    for (const uint c : s.toUcs4())
        appendWithoutMarks(c, out);
    return out;
}

bool isAscii(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80)
            return false;
    return true;
}

}  // namespace

const KClock& KClock::system()
{
    static const KSystemClock clock;
    return clock;
}

namespace {

// kHigh finds bytes above ASCII by their top bit. kOnes times a byte value repeats that value in
// all eight bytes.
constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;

// The high bit of each byte of w from 'A' to 'Z', where no byte of w is above ASCII.
uint64_t capitalsOf(uint64_t w)
{
    // The sums put the top bit on from 'A' and past 'Z': 0x41 + 0x3F is 0x80, 0x5A + 0x25 is 0x7F
    // and 0x5B + 0x25 is 0x80. With bytes of at most 0x7F no sum exceeds 0xBE, so nothing carries
    // into the next byte.
    const uint64_t fromA = w + kOnes * (0x80 - 'A'), pastZ = w + kOnes * (0x7F - 'Z');
    return fromA & ~pastZ & kHigh;
}

// Appends the ASCII of [p, end) up to the first byte above it, capitals made small, eight bytes
// at a time; returns where it stopped.
const unsigned char* appendAsciiFolded(std::string& out, const unsigned char* p,
                                       const unsigned char* end)
{
    const unsigned char* run = p;
    uint64_t w;
    while (end - p >= 8 && (memcpy(&w, p, 8), !(w & kHigh)))
        p += 8;
    // Finishes the last few bytes, or walks up to the byte above ASCII that stopped the loop on
    // words.
    while (p < end && *p < 0x80)
        ++p;
    const size_t from = out.size(), n = size_t(p - run);
    out.resize(from + n);
    char* to = &out[from];
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        memcpy(&w, run + i, 8);
        // Moves each 0x80 down to 0x20, the bit that separates a capital from its small letter, so
        // 0x41 becomes 0x61.
        w |= capitalsOf(w) >> 2;  // 'a' - 'A' is 0x20
        memcpy(to + i, &w, 8);
    }
    for (; i < n; ++i)
        to[i] = char(run[i] >= 'A' && run[i] <= 'Z' ? run[i] + ('a' - 'A') : run[i]);
    return p;
}

std::string foldWithQt(const char* data, size_t size)
{
    // Marks go first, then case: É becomes E and then e. Invalid bytes come out as replacement
    // characters. The size must fit an int.
    const QByteArray folded =
        withoutMarks(QString::fromUtf8(data, int(size))).toCaseFolded().toUtf8();
    return std::string(folded.constData(), size_t(folded.size()));
}

// The length of the well-formed UTF-8 sequence of a code point above ASCII at p, or 0: no
// overlong forms, no surrogates, nothing past U+10FFFF.
size_t sequenceLength(const unsigned char* p, const unsigned char* end)
{
    // Only the second byte has a range of its own, which is where overlong forms, surrogates and
    // too large code points show. The length is tested first, so a sequence cut off by the end of
    // the name is not read past it.
    auto tail = [&](size_t n, unsigned char lo, unsigned char hi) -> size_t {
        if (size_t(end - p) < n || p[1] < lo || p[1] > hi)
            return 0;
        for (size_t i = 2; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return 0;
        return n;
    };
    const unsigned char c = p[0];
    // 0xC0 and 0xC1 could only start overlong forms. They fall through to 0, as do stray
    // continuation bytes and everything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF)
        return tail(2, 0x80, 0xBF);
    if (c == 0xE0)
        return tail(3, 0xA0, 0xBF);
    // 0xED followed by 0xA0 or more would encode U+D800 to U+DFFF, the surrogates.
    if (c == 0xED)
        return tail(3, 0x80, 0x9F);
    if (c >= 0xE1 && c <= 0xEF)
        return tail(3, 0x80, 0xBF);
    if (c == 0xF0)
        return tail(4, 0x90, 0xBF);
    if (c >= 0xF1 && c <= 0xF3)
        return tail(4, 0x80, 0xBF);
    if (c == 0xF4)
        return tail(4, 0x80, 0x8F);
    return 0;
}

}  // namespace

// Both steps of the fold act on each code point alone, so a name is folded a code point at a
// time, and each code point above ASCII goes through Qt once per folder. Names with an invalid
// sequence go to Qt whole, which decides how many bytes each replacement stands for.
void KNameFolder::append(std::string& out, std::string_view name)
{
    // Remembers where this name starts in out, so that a partial fold can be thrown away if the
    // name has to go to Qt whole. name must not view out itself, since growing out may move the
    // bytes being read.
    const size_t at = out.size();
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        p = appendAsciiFolded(out, p, end);
        if (p == end)
            break;
        const size_t n = sequenceLength(p, end);
        // Qt drops a byte order mark that starts a name and keeps any other.
        const bool byteOrderMark = n == 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
        if (n == 0 || byteOrderMark) {
            out.resize(at);
            out += foldWithQt(name.data(), name.size());
            return;
        }
        // The key is the raw bytes of the sequence, padded with zeros. It is never 0, as the lead
        // byte is at least 0xC2.
        uint32_t key = 0;
        memcpy(&key, p, n);
        if (m_slots.empty())
            m_slots.resize(size_t(1) << kSlotBits);
        // The top kSlotBits bits of the product choose the one slot a key can use; another key
        // that lands there replaces it, and m_folds still has the fold.
        Slot& slot = m_slots[(key * 0x9E3779B1u) >> (32 - kSlotBits)];
        if (slot.key == key) {
            out.append(slot.bytes, slot.size);
        } else {
            const std::string& folded = foldOf(key, p, n);
            // A fold too long for the slot leaves the slot as it was and is found through m_folds
            // each time. An empty fold, as of a lone combining mark, is cached with size 0.
            if (folded.size() <= sizeof slot.bytes) {
                slot.key = key;
                slot.size = uint8_t(folded.size());
                memcpy(slot.bytes, folded.data(), folded.size());
            }
            out += folded;
        }
        p += n;
    }
}

// The reference lasts only until a later call clears the map, so the caller uses it at once. The
// slots hold copies of the bytes and survive the clearing.
const std::string& KNameFolder::foldOf(uint32_t key, const unsigned char* p, size_t n)
{
    auto it = m_folds.find(key);
    if (it == m_folds.end()) {
        if (m_folds.size() >= 4096)  // bounded, whatever scripts the names are written in
            m_folds.clear();
        it = m_folds.emplace(key, foldWithQt(reinterpret_cast<const char*>(p), n)).first;
    }
    return it->second;
}

// True is certain, false is not: a name in a script without case or accents gets false too,
// although its fold would be the same.
bool KNameFolder::foldsToItself(std::string_view name)
{
    // Eight bytes at a time: none may be above ASCII or from 'A' to 'Z'.
    size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        uint64_t w;
        memcpy(&w, name.data() + i, 8);
        if ((w & kHigh) || capitalsOf(w))
            return false;
    }
    for (; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 || (c >= 'A' && c <= 'Z'))
            return false;
    }
    return true;
}

std::string foldName(const char* data, size_t size)
{
    // ASCII has no marks and a simple case rule, so Qt and its conversions are not needed.
    if (isAscii(data, size)) {
        std::string out(data, size);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = char(c + ('a' - 'A'));
        return out;
    }
    return foldWithQt(data, size);
}

std::string stripAccents(const std::string& s)
{
    if (isAscii(s.data(), s.size()))
        return s;
    // Case is kept: Été becomes Ete.
    const QByteArray out = withoutMarks(QString::fromUtf8(s.data(), int(s.size()))).toUtf8();
    return std::string(out.constData(), size_t(out.size()));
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
    // A stray or invalid byte counts as one character, so the matcher moves forward on broken text
    // too.
    return 1;
}

// Matches the whole text, not a part of it, and remembers only the latest star. With a*bc on abbc
// the star first takes nothing, b matches, c fails on the second b, so the star takes one byte and
// bc then fits the end. Going back to an earlier star is never needed, because the later one can
// take up whatever that would have skipped.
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
            // One question mark takes a whole UTF-8 character; the minimum keeps a cut-off
            // sequence from running past the end of the text.
            ti += std::min(utf8Length(static_cast<unsigned char>(t[ti])), tn - ti);
            continue;
        }
        if (pi < pn) {
            // A backslash makes the next character literal; as the last character of the pattern
            // it stands for itself.
            const size_t lit = (p[pi] == '\\' && pi + 1 < pn) ? pi + 1 : pi;
            if (p[lit] == t[ti]) {
                pi = lit + 1;
                ++ti;
                continue;
            }
        }
        if (starP == size_t(-1))
            return false;
        // The latest star takes one more byte and the pattern resumes just after it.
        pi = starP;
        ti = ++starT;
    }
    // Stars left over match nothing, so they may follow the end of the text.
    while (pi < pn && p[pi] == '*')
        ++pi;
    return pi == pn;
}

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturate(__int128 v)
{
    return v < kMin ? kMin : v > kMax ? kMax : int64_t(v);
}

// Half-open [low, high) on the axis of one form (bytes, seconds since the epoch, seconds of age).
struct Interval
{
    int64_t low, high;
};

bool startsWithNoCase(const std::string& s, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size())
            return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
        if (c != prefix[i])
            return false;
    }
    return true;
}

// A comparison (> >= < <= =, or none) or a range a..b over values that each name an interval.
template <typename ReadValue>
std::optional<Interval> readComparison(const std::string& text, ReadValue read)
{
    // Looked for before the operators. Both ends count in full: 1k..2k is [1024, 2049) and
    // 2020..2021 includes all of 2021. An open end such as 5.. fails, because an empty value
    // cannot be read.
    const size_t dots = text.find("..");
    if (dots != std::string::npos) {
        const std::optional<Interval> a = read(text.substr(0, dots));
        const std::optional<Interval> b = read(text.substr(dots + 2));
        if (!a || !b)
            return std::nullopt;
        return Interval{a->low, b->high};
    }
    // The longer operators come first, or >=5 would be taken as > with the value =5.
    static const char* const kOps[] = {">=", "<=", ">", "<", "="};
    for (const char* op : kOps) {
        const std::string o(op);
        if (text.compare(0, o.size(), o) != 0)
            continue;
        const std::optional<Interval> v = read(text.substr(o.size()));
        if (!v)
            return std::nullopt;
        if (o == ">=")
            return Interval{v->low, kMax};
        if (o == "<=")
            return Interval{kMin, v->high};
        // Starts where the value's whole interval ends, so >2020 begins with 2021 and >1k with
        // 1025.
        if (o == ">")
            return Interval{v->high, kMax};
        if (o == "<")
            return Interval{kMin, v->low};
        return v;
    }
    return read(text);
}

// Digits with an optional fraction, then a unit from the table (matched without case).
struct Unit
{
    const char* name;
    int64_t factor;
};
template <size_t N>
std::optional<int64_t> readQuantity(const std::string& s, const Unit (&units)[N], bool fraction)
{
    constexpr size_t kMaxDigits = 18;  // with any unit's factor, still far inside 128 bits
    __int128 mantissa = 0, scale = 1;
    size_t i = 0, digits = 0;
    auto takeDigits = [&](bool scaled) {
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Further digits are counted but not added, so the mantissa cannot overflow before the
            // number is refused below. Leading zeros count as digits.
            if (++digits > kMaxDigits)
                continue;
            mantissa = mantissa * 10 + (s[i] - '0');
            if (scaled)
                scale *= 10;
        }
    };
    takeDigits(false);
    if (digits == 0)
        return std::nullopt;
    if (fraction && i < s.size() && s[i] == '.') {
        const size_t point = i++;
        takeDigits(true);
        // A point needs at least one digit after it: 1.k is refused.
        if (i == point + 1)
            return std::nullopt;
    }
    if (digits > kMaxDigits)
        return std::nullopt;
    std::string unit = s.substr(i);
    for (char& c : unit)
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
    for (const Unit& u : units) {
        if (unit != u.name)
            continue;
        // Multiplied before dividing, so a fraction keeps its worth: 1.5k is 15 * 1024 / 10 =
        // 1536. What remains is cut off, so 1.1k gives 1126.
        const __int128 v = mantissa * u.factor / scale;
        if (v > kMax)
            return std::nullopt;
        return int64_t(v);
    }
    return std::nullopt;
}

std::optional<Interval> readSize(const std::string& s)
{
    static const Unit kUnits[] = {
        {"", 1},          {"b", 1},          {"k", 1ll << 10}, {"kb", 1ll << 10},
        {"m", 1ll << 20}, {"mb", 1ll << 20}, {"g", 1ll << 30}, {"gb", 1ll << 30},
        {"t", 1ll << 40}, {"tb", 1ll << 40},
    };
    const std::optional<int64_t> v = readQuantity(s, kUnits, true);
    if (!v)
        return std::nullopt;
    // A size without an operator means exactly that many bytes, whatever its unit: 1k is [1024,
    // 1025).
    return Interval{*v, saturate(__int128(*v) + 1)};
}

std::optional<Interval> readAge(const std::string& s)
{
    constexpr int64_t kDay = 86400;
    // There is no empty unit, so a bare number is refused, and so is m, which could be minutes or
    // months. A month counts as 30 days and a year as 365.
    static const Unit kUnits[] = {
        {"s", 1},        {"min", 60},       {"h", 3600},       {"d", kDay},
        {"w", 7 * kDay}, {"mo", 30 * kDay}, {"y", 365 * kDay},
    };
    const std::optional<int64_t> v = readQuantity(s, kUnits, false);
    if (!v)
        return std::nullopt;
    return Interval{*v, saturate(__int128(*v) + 1)};
}

std::optional<int64_t> localMidnight(int year, int month, int day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Leaves it to mktime to find out whether summer time holds on that day.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1))
        return std::nullopt;
    return int64_t(t);
}

// Reads len digits at s[at], or fails.
bool readDigits(const std::string& s, size_t at, size_t len, int* out)
{
    if (at + len > s.size())
        return false;
    int v = 0;
    for (size_t k = at; k < at + len; ++k) {
        if (s[k] < '0' || s[k] > '9')
            return false;
        v = v * 10 + (s[k] - '0');
    }
    *out = v;
    return true;
}

// A day, a month or a year in local time (yyyy-mm-dd, yyyy-mm, yyyy), or today and yesterday.
std::optional<Interval> readDate(const std::string& s, int64_t now)
{
    int year = 0, month = 1, day = 1;
    // One of these becomes 1 and gives the first midnight after the period. Both ends are worked
    // out from the calendar, not by adding 86400 seconds, since a day on which the clocks change
    // is shorter or longer.
    int endYear = 0, endMonth = 0, endDay = 0;  // what the period adds
    if (s == "today" || s == "yesterday") {
        const std::time_t t = std::time_t(now);
        std::tm tm{};
        if (!localtime_r(&t, &tm))
            return std::nullopt;
        year = tm.tm_year + 1900;
        month = tm.tm_mon + 1;
        day = tm.tm_mday - (s == "yesterday" ? 1 : 0);
        endDay = 1;
    } else {
        const size_t n = s.size();
        // The length alone tells the form: 4 for a year, 7 for a month, 10 for a day.
        if (!(n == 4 || n == 7 || n == 10) || !readDigits(s, 0, 4, &year) || year < 1)
            return std::nullopt;
        if (n >= 7 && (s[4] != '-' || !readDigits(s, 5, 2, &month) || month < 1 || month > 12))
            return std::nullopt;
        if (n == 10 && (s[7] != '-' || !readDigits(s, 8, 2, &day) || day < 1 || day > 31))
            return std::nullopt;
        (n == 4 ? endYear : n == 7 ? endMonth : endDay) = 1;
    }
    // mktime carries day 0 and day 32 into the neighbouring month.
    const std::optional<int64_t> begin = localMidnight(year, month, day);
    const std::optional<int64_t> end =
        localMidnight(year + endYear, month + endMonth, day + endDay);
    if (!begin || !end)
        return std::nullopt;
    // A day its month does not have rolls over: 2026-02-30 begins on 2 March, not before 1 March,
    // and is refused. Month 13 is carried into January. The words today and yesterday are not 10
    // characters long, so the test passes them by.
    const std::optional<int64_t> nextMonth = localMidnight(year, month + 1, 1);
    if (s.size() == 10 && (!nextMonth || *nextMonth <= *begin))
        return std::nullopt;  // 2026-02-30
    return Interval{*begin, *end};
}

// Collects one alternative while the parser walks the text.
struct AltBuilder
{
    // The same text twice: literal without its quotes, pattern with quoted wildcards and
    // backslashes escaped for globMatch. Typing "a*"b* gives the literal a*b* and the pattern
    // a\*b*.
    std::string literal, pattern;
    bool wildcard = false;
    size_t plainLead = 0;  // leading characters typed outside quotes: where a form prefix may be
    bool quoteSeen = false;

    void addLiteral(char c, bool quoted)
    {
        note(quoted);
        literal += c;
        if (c == '*' || c == '?' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    void addWildcard(char c)
    {
        note(false);
        literal += c;
        pattern += c;
        wildcard = true;
    }
    void note(bool quoted)
    {
        // The first quote ends the count for good, so size:"5" is still a form while "size:"5 is
        // plain text.
        quoteSeen = quoteSeen || quoted;
        if (!quoteSeen)
            ++plainLead;
    }
    bool startsWithForm(const char* prefix) const
    {
        return plainLead >= std::char_traits<char>::length(prefix) &&
               startsWithNoCase(literal, prefix);
    }
    // A regular expression takes the rest of its term, | and all.
    bool isRegex() const { return startsWithForm("regex:") || startsWithForm("case:regex:"); }
};

}  // namespace

// Reads one alternative: a form prefix and its value, or a plain term.
static bool takeAlternative(AltBuilder& b, const KClock& clock, KQuery::Alternative* out,
                            std::vector<std::string>* problems)
{
    // Takes the collected text and leaves a fresh builder for the next alternative. An empty one
    // is dropped, so a||b has two alternatives.
    const AltBuilder alt = std::move(b);
    b = AltBuilder();
    if (alt.literal.empty())
        return false;
    size_t skip = 0;
    // Tests for a prefix at skip and steps over it on success, so calls build on one another and
    // their order matters.
    auto form = [&](const char* prefix) {
        const size_t len = std::char_traits<char>::length(prefix);
        if (alt.plainLead < skip + len || !startsWithNoCase(alt.literal.substr(skip), prefix))
            return false;
        skip += len;
        return true;
    };
    auto invalid = [&](const std::string& why) {
        out->kind = KQuery::Kind::Invalid;
        problems->push_back(why + ": " + alt.literal);
        // True keeps the unreadable alternative in the query, marked Invalid, beside the message.
        return true;
    };
    const bool exact = form("case:");
    const std::string rest = alt.literal.substr(skip);
    if (form("regex:")) {
        if (skip < alt.literal.size()) {
            out->kind = KQuery::Kind::Regex;
            out->exact = exact;
            out->text = alt.literal.substr(skip);
            out->path = out->text.find('/') != std::string::npos;
            return true;
        }
        // Without an expression after it the prefix is given back, and the term ends up as plain
        // text.
        skip -= std::char_traits<char>::length("regex:");
    }
    if (!exact && form("ext:")) {
        out->kind = KQuery::Kind::Ext;
        const std::string list = foldName(alt.literal.substr(skip));
        size_t b0 = 0;
        // The list .jpg;PNG becomes jpg and png. Empty entries are dropped, except that a bare
        // ext: yields one empty extension.
        while (b0 <= list.size()) {
            size_t e = list.find(';', b0);
            if (e == std::string::npos)
                e = list.size();
            std::string ext = list.substr(b0, e - b0);
            if (!ext.empty() && ext[0] == '.')
                ext.erase(0, 1);
            if (!ext.empty() || list.empty())
                out->extensions.push_back(std::move(ext));
            b0 = e + 1;
        }
        return true;
    }
    const bool size = !exact && form("size:");
    // Each test waits for the ones before to fail, as a match has already moved skip: size:dm:
    // must not be read as both.
    const bool dm = !exact && !size && form("dm:");
    const bool age = !exact && !size && !dm && form("age:");
    // A prefix with no value, such as size: alone, is searched for as plain text.
    if ((size || dm || age) && skip < alt.literal.size()) {
        const std::string value = foldName(alt.literal.substr(skip));
        const int64_t now = clock.nowSeconds();
        std::optional<Interval> range;
        if (size) {
            out->kind = KQuery::Kind::Size;
            range = readComparison(value, readSize);
        } else if (dm) {
            out->kind = KQuery::Kind::Time;
            range = readComparison(value, [now](const std::string& s) { return readDate(s, now); });
        } else {
            out->kind = KQuery::Kind::Time;
            // A bare age means "at most".
            const bool bare = value.find_first_of("<>=.") == std::string::npos;
            range = readComparison(bare ? "<=" + value : value, readAge);
            // Both ends move by one because the interval turns round. With now at 1000000, >=7d
            // has low 604800 and gives times below 395201, so a file exactly seven days old is
            // still included. A bare 7d has no lower age, so times in the future match too.
            if (range) {
                // Age a in [low, high) is mtime in (now - high, now - low].
                range = Interval{saturate(__int128(now) - range->high + 1),
                                 saturate(__int128(now) - range->low + 1)};
            }
        }
        if (!range)
            return invalid(size ? "unreadable size" : dm ? "unreadable date" : "unreadable age");
        out->low = range->low;
        out->high = range->high;
        return true;
    }
    // Anything else is a plain term, an unknown prefix included.
    out->kind = KQuery::Kind::Text;
    out->exact = exact && !rest.empty();
    // The same offset fits literal and pattern, because the prefix has no character that
    // addLiteral escapes.
    const size_t from = out->exact ? std::char_traits<char>::length("case:") : 0;
    // Only a term with a real wildcard needs the escaped form; a plain one would otherwise carry
    // backslashes nobody typed.
    std::string text = alt.wildcard ? alt.pattern.substr(from) : alt.literal.substr(from);
    // Folding leaves the star, the question mark and the backslash alone, so a pattern stays
    // valid. With case: both capitals and accents are kept as typed.
    out->text = out->exact ? std::move(text) : foldName(text);
    out->wildcard = alt.wildcard;
    out->path = alt.literal.find('/', from) != std::string::npos;
    return true;
}

KQuery KQuery::parse(const std::string& utf8, const KClock& clock)
{
    KQuery q;
    Term term;
    AltBuilder alt;
    bool inQuote = false;
    bool termStarted = false;

    auto endAlternative = [&] {
        Alternative a;
        if (takeAlternative(alt, clock, &a, &q.m_problems))
            term.alternatives.push_back(std::move(a));
    };
    auto endTerm = [&] {
        endAlternative();
        // Repeated spaces and a lone ! leave no alternatives and add no term.
        if (!term.alternatives.empty())
            q.m_terms.push_back(std::move(term));
        term = Term();
        termStarted = false;
    };

    // Going byte by byte cannot split a character wrongly, as the characters tested are ASCII and
    // never occur inside a longer UTF-8 sequence.
    for (char c : utf8) {
        if (c == '"') {
            // A quote only switches the mode and does not end the term, so foo" bar"baz is one
            // term with a space in it. A quote left open runs to the end of the text.
            inQuote = !inQuote;
            termStarted = true;
            // Noted even if nothing stands between the quotes, so a prefix after "" is not taken
            // as a form.
            alt.note(true);
            continue;
        }
        if (inQuote) {
            alt.addLiteral(c, true);
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            endTerm();
            continue;
        }
        // Negates only as the first character of a term, and then the whole term with all its
        // alternatives. In a!b, and for the second one in !!a, it is an ordinary character.
        if (c == '!' && !termStarted) {
            term.negated = true;
            termStarted = true;
            continue;
        }
        termStarted = true;
        // In regex:a|b the bar belongs to the expression, while a|regex:b|c has two alternatives,
        // a and the expression b|c. White space still ends an expression unless it is quoted.
        if (c == '|' && !alt.isRegex())
            endAlternative();
        else if ((c == '*' || c == '?') && !alt.isRegex())
            alt.addWildcard(c);
        else
            alt.addLiteral(c, false);
    }
    // The last term has no space after it to end it.
    endTerm();
    return q;
}

}  // namespace server
}  // namespace ktarvex
