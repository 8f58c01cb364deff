#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <QString>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/kindex.h"
#include "index/kindex_p.h"
#include "index/kindexparallel.h"
#include "index/kqueryregex.h"
#include "kserverlog.h"

namespace ktarvex {
namespace server {

using detail::kNone;
using detail::kScanChunk;

std::unique_ptr<KIndexView::DirPaths> KIndexView::makeDirPaths(bool folded) const
{
    if (m_base)
        return makeLayerDirPaths(folded);
    auto d = std::make_unique<DirPaths>();
    const uint32_t n = uint32_t(m_parent.size());
    d->folders.assign(n, [&](size_t id) { return m_flags[id] & kEntryDir; });
    for (uint32_t id = 0; id < n; ++id)
        if (m_flags[id] & kEntryDir)
            d->ids.push_back(id);
    // Parents before children, so each path extends its parent's.
    std::vector<uint32_t> byDepth(d->ids.size());
    std::vector<uint16_t> depth(d->ids.size(), 0);
    for (uint32_t k = 0; k < d->ids.size(); ++k) {
        uint16_t dd = 0;
        for (uint32_t c = m_parent[d->ids[k]]; c != kNone && dd < 60000; c = m_parent[c])
            ++dd;
        depth[k] = dd;
        byDepth[k] = k;
    }
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [&](uint32_t a, uint32_t b) { return depth[a] < depth[b]; });
    std::vector<uint16_t>().swap(depth);
    std::vector<std::string> paths(d->ids.size());
    for (uint32_t k : byDepth) {
        const uint32_t id = d->ids[k];
        const uint32_t p = m_parent[id];
        std::string& out = paths[k];
        const std::string_view name = folded ? foldedView(id) : nameView(id);
        if (p == kNone || !d->folders.test(p)) {
            out = folded ? foldName(std::string(nameView(id))) : std::string(name);
        } else {
            joinPath(paths[d->folders.rank(p)], name, out);
        }
    }
    d->paths = DirPaths::poolOf(paths);
    return d;
}

std::unique_ptr<KIndexView::DirPaths> KIndexView::makeLayerDirPaths(bool folded) const
{
    auto d = std::make_unique<DirPaths>();
    const DirPaths& below = folded ? m_base->dirPaths() : m_base->folderPaths();
    d->below = &below;
    d->belowIds = m_first;
    d->belowCount = below.size();
    const uint32_t n = uint32_t(m_parent.size());
    d->folders.assign(n, [&](size_t k) { return m_flags[k] & kEntryDir; });
    std::vector<uint32_t> local;
    for (uint32_t k = 0; k < n; ++k)
        if (m_flags[k] & kEntryDir) {
            local.push_back(k);
            d->ids.push_back(m_first + k);
        }
    // Parents before children, within the layer; the base's folders are made already.
    std::vector<std::pair<uint32_t, uint32_t>> byDepth;  // depth, index into local
    for (uint32_t i = 0; i < local.size(); ++i) {
        uint32_t depth = 0;
        for (uint32_t c = m_parent[local[i]]; c != kNone && c >= m_first; c = m_parent[c - m_first])
            ++depth;
        byDepth.emplace_back(depth, i);
    }
    std::sort(byDepth.begin(), byDepth.end());
    std::vector<std::string> paths(local.size());
    for (const auto& [depth, i] : byDepth) {
        const uint32_t k = local[i];
        const uint32_t p = m_parent[k];
        const std::string_view name = folded ? localFolded(k) : localName(k);
        std::optional<std::string_view> dir;
        if (p != kNone)
            dir = p < m_first
                      ? below.of(p)
                      : std::optional<std::string_view>(paths[d->folders.rank(p - m_first)]);
        if (!dir)
            paths[i] = folded ? foldName(std::string(localName(k))) : std::string(name);
        else
            joinPath(*dir, name, paths[i]);
    }
    d->paths = DirPaths::poolOf(paths);
    return d;
}

std::shared_ptr<const KIndexView::DirPaths::Pool> KIndexView::DirPaths::poolOf(
    std::vector<std::string>& paths)
{
    auto pool = std::make_shared<DirPaths::Pool>();
    size_t total = 0;
    for (const std::string& s : paths)
        total += s.size();
    pool->text.reserve(total);
    pool->end.reserve(paths.size());
    for (std::string& s : paths) {
        pool->text += s;
        std::string().swap(s);
        pool->end.push_back(pool->text.size());
    }
    return pool;
}

const KIndexView::DirPaths& KIndexView::dirPaths() const
{
    std::call_once(m_dirPathsOnce, [this] {
        m_dirPaths = makeDirPaths(true);
        m_dirPathsReady.store(true, std::memory_order_release);
    });
    return *m_dirPaths;
}

const KIndexView::DirPaths& KIndexView::folderPaths() const
{
    std::call_once(m_folderPathsOnce, [this] {
        m_folderPaths = makeDirPaths(false);
        m_folderPathsReady.store(true, std::memory_order_release);
    });
    return *m_folderPaths;
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// As KTypeFilter::extensionOf, over a name already folded and without a copy.
std::string_view extensionOf(std::string_view folded)
{
    const size_t dot = folded.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == folded.size())
        return std::string_view();
    return folded.substr(dot + 1);
}

// Bytes most names hold, poor at ruling a place out.
bool isCommonByte(char c)
{
    return c == '\0' || c == '.' || c == ' ' || c == '_' || c == '-' || (c >= '0' && c <= '9');
}

// The first place of needle (n bytes) in [p, end), or nullptr. Candidates are the places
// where two of its bytes (the outermost uncommon ones) both agree, sixteen at a time; unlike
// memmem it costs nothing to start, which counts where hits lie a few dozen bytes apart.
const char* findNeedle(const char* p, const char* end, const char* needle, size_t n)
{
    if (n == 0)  // text of marks alone folds to nothing, which every name holds
        return p < end ? p : nullptr;
    if (n == 1)
        return static_cast<const char*>(memchr(p, needle[0], size_t(end - p)));
#if defined(__SSE2__)
    size_t a = 0, b = n - 1;
    while (a < n - 1 && isCommonByte(needle[a]))
        ++a;
    while (b > a && isCommonByte(needle[b]))
        --b;
    if (a == b)
        a = a == 0 ? n - 1 : 0;
    const size_t far = std::max(a, b);
    const __m128i first = _mm_set1_epi8(needle[a]), second = _mm_set1_epi8(needle[b]);
    for (; end - p >= ptrdiff_t(far + 16); p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + a));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b));
        unsigned mask = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, second))));
        for (; mask; mask &= mask - 1) {
            const char* at = p + __builtin_ctz(mask);
            if (end - at < ptrdiff_t(n))
                break;
            size_t j = 0;
            while (j < n && at[j] == needle[j])
                ++j;
            if (j == n)
                return at;
        }
    }
#endif
    // What is left is shorter than a block and the needle: a call to memmem would cost more.
    for (; end - p >= ptrdiff_t(n); ++p)
        if (p[0] == needle[0] && memcmp(p + 1, needle + 1, n - 1) == 0)
            return p;
    return nullptr;
}

bool contains(std::string_view hay, const std::string& needle)
{
    if (needle.empty())
        return true;
    return needle.size() <= hay.size() &&
           findNeedle(hay.data(), hay.data() + hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

// One query prepared against one snapshot.
class KIndexMatcher
{
public:
    enum class Kind
    {
        NameSub,
        NameGlob,
        PathSub,
        PathGlob,
        ExactName,  // as typed: substring or glob of the name, or of the path
        ExactPath,
        Regex,
        Ext,
        Size,
        Time,
        Nothing
    };
    // Globs with one literal run decide by a plain comparison.
    enum class Shape
    {
        Glob,
        Any,     // only '*': every name
        Prefix,  // literal*
        Suffix,  // *literal
        Inner,   // *literal*
    };
    struct Alt
    {
        Kind kind;
        std::string text;
        Shape shape = Shape::Glob;
        std::string literal;  // of a Prefix, Suffix or Inner glob
        bool wildcard = false, exact = false, path = false;
        std::vector<std::string> extensions;
        int64_t low = 0, high = 0;
        std::unique_ptr<const RE2> regex;
        size_t regexSlot = 0;  // its own copy in each task's Scratch
        // Over folded paths: strings a path must hold for the pattern to match at all, the
        // folders that hold them, and which of their sets may match (empty: no filter).
        std::vector<std::string> atoms;
        std::vector<uint32_t> atomsInDir;     // by folder rank: a bit per atom
        std::vector<uint8_t> passes;          // by mask of the atoms present
        uint32_t slashAtoms = 0;              // those that may lie across folder and name
        std::string beforeSlash, afterSlash;  // PathSub with a '/': text = before + '/' + after
        bool hasSlash = false;
        // Bits by folder id: the folder's path contains text (or, when nothing follows the
        // '/', ends with beforeSlash: then any entry in it matches), and ends with beforeSlash.
        std::vector<uint64_t> inDir, dirEndsBefore;
    };
    struct Term
    {
        std::vector<Alt> alts;
        bool negated;
    };

    KIndexMatcher(const KIndexView& v, const KQuery& q, SearchMode mode,
                  const KIndexView::DirPaths* dirs, const KIndexView::DirPaths* folders)
        : m_v(v), m_mode(mode), m_dirs(dirs), m_folders(folders)
    {
        for (const KQuery::Term& t : q.terms()) {
            Term term{{}, t.negated};
            for (const KQuery::Alternative& a : t.alternatives)
                term.alts.push_back(prepare(a, mode));
            m_terms.push_back(std::move(term));
        }
        // A positive name term drives a scan of the pool by the literals it needs (one per
        // alternative, the shortest deciding its worth); the other terms are checked per hit.
        size_t best = 0;
        for (size_t i = 0; i < m_terms.size(); ++i) {
            const Term& t = m_terms[i];
            if (t.negated)
                continue;
            std::vector<std::string> needles;
            bool exact = true;
            for (const Alt& a : t.alts) {
                if (a.kind == Kind::ExactName && !a.wildcard &&
                    a.text.find('\0') == std::string::npos) {
                    // Typed text is in its name only where its folded form is in the folded one.
                    exact = false;
                    needles.push_back(foldName(a.text));
                    continue;
                }
                if (a.kind != Kind::NameSub && a.kind != Kind::NameGlob)
                    break;
                if (a.kind == Kind::NameSub && a.text.find('\0') != std::string::npos)
                    break;  // in no name; as a needle its '\0' would read as a name's end
                exact = exact && (a.kind == Kind::NameSub || a.shape != Shape::Glob);
                needles.push_back(a.kind == Kind::NameSub ? a.text : needleOf(a));
            }
            if (needles.size() != t.alts.size())
                continue;
            size_t shortest = std::string::npos;
            for (const std::string& n : needles)
                shortest = std::min(shortest, n.size());
            if (shortest > best || (shortest == best && shortest > 0 && exact && !m_driverExact)) {
                best = shortest;
                m_needles = std::move(needles);
                m_driver = int(i);
                m_driverExact = exact;
            }
        }
        if (best == 0) {
            m_driver = -1;
            choosePathDriver();
        }
    }

    // Without a name term to drive the scan, a path term can: its hits are the entries of the
    // folders it matches, and those whose names it needs.
    void choosePathDriver()
    {
        for (size_t i = 0; i < m_terms.size(); ++i) {
            const Term& t = m_terms[i];
            if (t.negated)
                continue;
            std::vector<std::string> needles;
            std::vector<const std::vector<uint64_t>*> folders;
            bool exact = true;
            for (const Alt& a : t.alts) {
                if (a.kind != Kind::PathSub || a.text.find('\0') != std::string::npos)
                    break;
                folders.push_back(&a.inDir);
                // After a '/', the name must start with what follows it.
                if (!a.hasSlash)
                    needles.push_back(a.text);
                else if (!a.afterSlash.empty())
                    needles.push_back('\0' + a.afterSlash);
                exact = exact && !(a.hasSlash && !a.afterSlash.empty() && !a.beforeSlash.empty());
            }
            if (folders.size() != t.alts.size())
                continue;
            m_driver = int(i);
            m_driverExact = exact;
            m_needles = std::move(needles);
            m_folderSets = std::move(folders);
            return;
        }
    }

    // What finds a glob's names: its literal, bounded by the '\0' that ends a name (and the one
    // before it) where it is anchored there.
    static std::string needleOf(const Alt& a)
    {
        switch (a.shape) {
            case Shape::Prefix:
                return '\0' + a.literal;
            case Shape::Suffix:
                return a.literal + '\0';
            case Shape::Inner:
                return a.literal;
            case Shape::Any:
            case Shape::Glob:
                break;
        }
        return longestLiteral(a.text);
    }

    // The longest run of a glob pattern without wildcards, unescaped.
    static std::string longestLiteral(const std::string& pattern)
    {
        std::string best, cur;
        for (size_t i = 0; i < pattern.size(); ++i) {
            char c = pattern[i];
            if (c == '*' || c == '?') {
                if (cur.size() > best.size())
                    best = cur;
                cur.clear();
                continue;
            }
            if (c == '\\' && i + 1 < pattern.size())
                c = pattern[++i];
            cur += c;
        }
        return cur.size() > best.size() ? cur : best;
    }

    // The shape of a glob without '?' or escapes, and its one literal run.
    static Shape shapeOf(const std::string& pattern, std::string& literal)
    {
        if (pattern.find_first_of("?\\") != std::string::npos)
            return Shape::Glob;
        const size_t b = pattern.find_first_not_of('*');
        if (b == std::string::npos)
            return pattern.empty() ? Shape::Glob : Shape::Any;
        const size_t e = pattern.find_last_not_of('*') + 1;
        if (pattern.find('*', b) < e)
            return Shape::Glob;
        literal = pattern.substr(b, e - b);
        if (b == 0)
            return e == pattern.size() ? Shape::Glob : Shape::Prefix;
        return e == pattern.size() ? Shape::Suffix : Shape::Inner;
    }

    // Which path pools the query reads: folded ones, and ones as named for exact forms.
    static bool needsDirPaths(const KQuery& q, SearchMode mode, bool exact)
    {
        for (const KQuery::Term& t : q.terms())
            for (const KQuery::Alternative& a : t.alternatives)
                if ((a.path || (mode == SearchMode::FullPath && takesText(a))) && a.exact == exact)
                    return true;
        return false;
    }
    static bool takesText(const KQuery::Alternative& a)
    {
        return a.kind == KQuery::Kind::Text || a.kind == KQuery::Kind::Regex;
    }

    // Patterns that did not compile, for the log.
    const std::vector<std::string>& problems() const { return m_problems; }

    // Lists a task reuses from chunk to chunk: grown per chunk instead, from the heap all the
    // scan's threads share, they would queue the threads on its lock.
    struct Room
    {
        std::vector<uint32_t> dirs, files;  // the chunk's hits
        std::vector<uint32_t> candidates, part, merged;
    };

    // The hits of [begin, end) into room.dirs and room.files, which start empty.
    void scan(uint32_t begin, uint32_t end, Room& room) const
    {
        std::vector<uint32_t>& dirs = room.dirs;
        std::vector<uint32_t>& files = room.files;
        Scratch scratch;
        // RE2 objects share their state between threads behind a lock: each task has its own.
        for (const Term& t : m_terms)
            for (const Alt& a : t.alts)
                if (a.kind == Kind::Regex)
                    prepareRegex(a, begin, end, scratch);
        auto consider = [&](uint32_t id) {
            if (!wanted(id) || !matchesAll(id, scratch))
                return;
            (m_v.isDir(id) ? dirs : files).push_back(id);
        };
        if (m_driver < 0) {
            for (uint32_t id = begin; id < end; ++id)
                consider(id);
            return;
        }
        if (m_needles.size() == 1 && m_folderSets.empty()) {
            forEachHit(m_needles[0], begin, end, consider);
            return;
        }
        // Each source gives its ids in order: merged, not sorted.
        std::vector<uint32_t>& candidates = room.candidates;
        std::vector<uint32_t>& part = room.part;
        std::vector<uint32_t>& merged = room.merged;
        candidates.clear();
        auto add = [&] {
            merged.resize(candidates.size() + part.size());
            merged.erase(std::set_union(candidates.begin(), candidates.end(), part.begin(),
                                        part.end(), merged.begin()),
                         merged.end());
            candidates.swap(merged);
            part.clear();
        };
        for (const std::string& needle : m_needles) {
            forEachHit(needle, begin, end, [&](uint32_t id) { part.push_back(id); });
            add();
        }
        for (const std::vector<uint64_t>* folders : m_folderSets) {
            forEachChild(*folders, begin, end, [&](uint32_t id) { part.push_back(id); });
            add();
        }
        for (uint32_t id : candidates)
            consider(id);
    }

    static bool testBit(const std::vector<uint64_t>& bits, uint32_t i)
    {
        return (bits[i >> 6] >> (i & 63)) & 1;
    }
    static void setBit(std::vector<uint64_t>& bits, uint32_t i)
    {
        // Folders of neighbouring tasks may share a word.
        __atomic_fetch_or(&bits[i >> 6], uint64_t(1) << (i & 63), __ATOMIC_RELAXED);
    }

    // The entries of ids one by one (base ids of a layered snapshot, ascending).
    void check(const std::vector<uint32_t>& ids, std::vector<uint32_t>& dirs,
               std::vector<uint32_t>& files) const
    {
        Scratch scratch;
        for (const Term& t : m_terms)
            for (const Alt& a : t.alts)
                if (a.kind == Kind::Regex)
                    addRegex(a, scratch);
        for (uint32_t id : ids) {
            for (const Term& t : m_terms)
                for (const Alt& a : t.alts)
                    if (a.kind == Kind::Regex)
                        findAtoms(a, id, id + 1, scratch);
            if (wanted(id) && matchesAll(id, scratch, true))
                (m_v.isDir(id) ? dirs : files).push_back(id);
        }
    }

    // Calls fn once for each entry in [begin, end) whose folded name contains needle, in id order;
    // a needle that starts with '\0' is one the name starts with (the '\0' ends the name before).
    // The range lies in the base of a layered snapshot or in the layer.
    template <typename Fn>
    void forEachHit(const std::string& needle, uint32_t begin, uint32_t end, Fn&& fn) const
    {
        const bool inBase = begin < m_v.m_first;
        const KIndexView& v = inBase ? *m_v.m_base : m_v;
        const uint32_t shift = inBase ? 0 : m_v.m_first;
        const char* base = v.m_folded.data();
        const uint32_t* offsets = v.m_foldOff.data();
        const uint32_t lead = !needle.empty() && needle[0] == '\0' ? 1 : 0;
        const size_t trail = needle.size() > lead && needle.back() == '\0' ? 1 : 0;
        // No name holds a '\0' of its own: only an anchored needle's ends stand for those between.
        if (needle.find('\0', lead) < needle.size() - trail)
            return;
        uint32_t k = begin - shift;
        const uint32_t last = end - shift;
        if (k == last)
            return;
        if (lead && k == 0) {  // nothing before the first name
            if (startsWith(v.localFolded(0), std::string_view(needle).substr(1)))
                fn(shift);
            ++k;
        }
        const char* p = base + offsets[k] - lead;
        const char* stop = base + offsets[last];
        while (p < stop) {
            const char* hit = findNeedle(p, stop, needle.data(), needle.size());
            if (!hit)
                break;
            k = entryAt(offsets, k, last, uint32_t(hit - base) + lead);
            if (k >= last)  // the '\0' that ends the range's last name, before no name of it
                break;
            fn(k + shift);
            p = base + offsets[k + 1] - lead;
            ++k;
        }
    }

    // Calls fn for each entry in [begin, end), in id order, whose parent is one of folders (bits
    // by folder id). The range lies in the base of a layered snapshot or in the layer.
    template <typename Fn>
    void forEachChild(const std::vector<uint64_t>& folders, uint32_t begin, uint32_t end,
                      Fn&& fn) const
    {
        const bool inBase = begin < m_v.m_first;
        const KIndexView& v = inBase ? *m_v.m_base : m_v;
        const uint32_t shift = inBase ? 0 : m_v.m_first;
        const uint32_t* parents = v.m_parent.data();
        const uint64_t* bits = folders.data();
        // Parents lie anywhere in the ids: the word of one some entries ahead is fetched now, so
        // that the wait for it overlaps the entries between.
        constexpr uint32_t kAhead = 16;
        for (uint32_t k = begin - shift, last = end - shift; k < last; ++k) {
            if (k + kAhead < last && parents[k + kAhead] != kNone)
                __builtin_prefetch(bits + (parents[k + kAhead] >> 6));
            const uint32_t p = parents[k];
            if (p != kNone && ((bits[p >> 6] >> (p & 63)) & 1))
                fn(k + shift);
        }
    }

private:
    friend class KIndexView;

    // The entry in [k, last) whose name holds offset off: a few steps, then a binary search, so
    // that sparse hits do not read every offset between them.
    static uint32_t entryAt(const uint32_t* offsets, uint32_t k, uint32_t last, uint32_t off)
    {
        for (int step = 0; step < 8 && k < last; ++step, ++k)
            if (offsets[k + 1] > off)
                return k;
        if (k >= last)
            return last;
        return uint32_t(std::upper_bound(offsets + k + 1, offsets + last + 1, off) - offsets) - 1;
    }

    // What a task keeps between the entries it checks.
    struct Scratch
    {
        std::vector<std::unique_ptr<RE2>> regex;       // by Alt::regexSlot
        std::vector<std::vector<uint32_t>> nameAtoms;  // by Alt::regexSlot, then id - begin
        uint32_t begin = 0;
        std::string path;
    };

    // The task's own copy of the pattern, and the atoms in each name of its entries, found by
    // one pass over the names per atom rather than a search per name.
    void prepareRegex(const Alt& a, uint32_t begin, uint32_t end, Scratch& scratch) const
    {
        addRegex(a, scratch);
        findAtoms(a, begin, end, scratch);
    }
    void addRegex(const Alt& a, Scratch& scratch) const
    {
        scratch.regex.push_back(std::make_unique<RE2>(a.regex->pattern(), a.regex->options()));
        scratch.nameAtoms.emplace_back();
    }
    void findAtoms(const Alt& a, uint32_t begin, uint32_t end, Scratch& scratch) const
    {
        scratch.begin = begin;
        std::vector<uint32_t>& names = scratch.nameAtoms[a.regexSlot];
        if (a.passes.empty())
            return;
        names.assign(end - begin, 0);
        for (size_t i = 0; i < a.atoms.size(); ++i)
            forEachHit(a.atoms[i], begin, end,
                       [&](uint32_t id) { names[id - begin] |= uint32_t(1) << i; });
    }

    Alt prepare(const KQuery::Alternative& a, SearchMode mode)
    {
        Alt alt;
        alt.text = a.text;
        alt.wildcard = a.wildcard;
        alt.exact = a.exact;
        alt.path = a.path || (mode == SearchMode::FullPath && takesText(a));
        switch (a.kind) {
            case KQuery::Kind::Text:
                if (a.exact)
                    alt.kind = alt.path ? Kind::ExactPath : Kind::ExactName;
                else if (alt.path)
                    alt.kind = a.wildcard ? Kind::PathGlob : Kind::PathSub;
                else
                    alt.kind = a.wildcard ? Kind::NameGlob : Kind::NameSub;
                if (alt.kind == Kind::NameGlob)
                    alt.shape = shapeOf(alt.text, alt.literal);
                if (alt.kind == Kind::PathSub)
                    preparePath(alt);
                break;
            case KQuery::Kind::Regex: {
                std::unique_ptr<RE2> re = compileRegex(a);
                if (!re->ok()) {
                    m_problems.push_back(regexProblem(*re, a));
                    alt.kind = Kind::Nothing;
                    break;
                }
                alt.kind = Kind::Regex;
                alt.regex = std::move(re);
                alt.regexSlot = m_regexCount++;
                if (!alt.exact)
                    prepareAtoms(alt);
                break;
            }
            case KQuery::Kind::Ext:
                alt.kind = Kind::Ext;
                alt.extensions = a.extensions;
                break;
            case KQuery::Kind::Size:
            case KQuery::Kind::Time:
                alt.kind = a.kind == KQuery::Kind::Size ? Kind::Size : Kind::Time;
                alt.low = a.low;
                alt.high = a.high;
                break;
            case KQuery::Kind::Invalid:
                alt.kind = Kind::Nothing;
                break;
        }
        return alt;
    }

    // The full path of id into out, folded or as named; false for a root.
    bool fullPath(uint32_t id, bool folded, std::string& out) const
    {
        const uint32_t parent = m_v.parent(id);
        const KIndexView::DirPaths* dirs = folded ? m_dirs : m_folders;
        if (parent == kNone || !dirs)
            return false;
        const std::optional<std::string_view> dp = dirs->of(parent);
        if (!dp)
            return false;
        KIndexView::joinPath(*dp, folded ? m_v.foldedView(id) : m_v.nameView(id), out);
        return true;
    }

    // Most names and paths can be ruled out by the strings a pattern needs, found by a pass
    // over the names per string, and for paths once per folder: far cheaper than the match.
    void prepareAtoms(Alt& alt)
    {
        re2::FilteredRE2 filter(3);
        int id = 0;
        if (filter.Add(alt.regex->pattern(), alt.regex->options(), &id) != RE2::NoError)
            return;
        std::vector<std::string> atoms;
        filter.Compile(&atoms);
        // Folded paths hold ASCII letters in lower case only, so an ASCII atom is found
        // exactly by a plain search; anything else is left to the full match.
        if (atoms.empty() || atoms.size() > kMaxAtoms)
            return;
        for (const std::string& a : atoms)
            for (const char c : a)
                if (static_cast<unsigned char>(c) >= 0x80)
                    return;
        // Which sets of atoms let the pattern through, by bit mask.
        alt.passes.assign(size_t(1) << atoms.size(), 0);
        std::vector<int> present, potential;
        for (size_t mask = 0; mask < alt.passes.size(); ++mask) {
            present.clear();
            for (size_t i = 0; i < atoms.size(); ++i)
                if (mask & (size_t(1) << i))
                    present.push_back(int(i));
            filter.AllPotentials(present, &potential);
            alt.passes[mask] = !potential.empty();
        }
        for (size_t i = 0; i < atoms.size(); ++i)
            if (atoms[i].find('/') != std::string::npos)
                alt.slashAtoms |= uint32_t(1) << i;
        if (alt.path)
            findAtomsInFolders(alt, atoms);
        alt.atoms = std::move(atoms);
    }

    void findAtomsInFolders(Alt& alt, const std::vector<std::string>& atoms)
    {
        const size_t dirCount = m_dirs->size();
        alt.atomsInDir.assign(dirCount, 0);
        const size_t chunks = (dirCount + kScanChunk - 1) / kScanChunk;
        parallelFor(chunks, [&](size_t c) {
            const size_t b = c * kScanChunk, e = std::min(dirCount, b + kScanChunk);
            for (size_t k = b; k < e; ++k)
                alt.atomsInDir[k] = atomsIn(atoms, m_dirs->at(k));
        });
    }

    static uint32_t atomsIn(const std::vector<std::string>& atoms, std::string_view text)
    {
        uint32_t mask = 0;
        for (size_t i = 0; i < atoms.size(); ++i)
            if (contains(text, atoms[i]))
                mask |= uint32_t(1) << i;
        return mask;
    }

    // Atoms found only across the joint of folder and name: they hold the '/' between them.
    static uint32_t atomsAcross(const std::vector<std::string>& atoms, std::string_view dir,
                                std::string_view name)
    {
        const bool dirEndsInSlash = !dir.empty() && dir.back() == '/';
        uint32_t mask = 0;
        for (size_t i = 0; i < atoms.size(); ++i) {
            const std::string_view a = atoms[i];
            for (size_t j = a.find('/'); j != std::string_view::npos; j = a.find('/', j + 1)) {
                const size_t inDir = dirEndsInSlash ? j + 1 : j;
                if (endsWith(dir, a.substr(0, inDir)) && startsWith(name, a.substr(j + 1))) {
                    mask |= uint32_t(1) << i;
                    break;
                }
            }
        }
        return mask;
    }

    bool mayMatch(const Alt& a, uint32_t id, const Scratch& scratch) const
    {
        const uint32_t inName = scratch.nameAtoms[a.regexSlot][id - scratch.begin];
        if (!a.path)
            return a.passes[inName];
        const uint32_t parent = m_v.parent(id);
        const uint32_t rank = parent == kNone ? kNone : m_dirs->rank(parent);
        if (rank == kNone)
            return false;
        const std::string_view name = m_v.foldedView(id);
        const uint32_t mask = a.atomsInDir[rank] | inName;
        // More atoms can only let more through: the joint is looked at only when it could help.
        if (a.passes[mask])
            return true;
        return a.passes[mask | a.slashAtoms] &&
               a.passes[mask | atomsAcross(a.atoms, m_dirs->at(rank), name)];
    }

    void preparePath(Alt& alt)
    {
        const size_t slash = alt.text.rfind('/');
        alt.hasSlash = slash != std::string::npos;
        if (alt.hasSlash) {
            alt.beforeSlash = alt.text.substr(0, slash);
            alt.afterSlash = alt.text.substr(slash + 1);
        }
        const size_t words = (size_t(m_v.idEnd()) + 63) / 64;
        alt.inDir.assign(words, 0);
        // Every path ends with an empty string: then only the name decides.
        const bool endsTable = alt.hasSlash && !alt.beforeSlash.empty() && !alt.afterSlash.empty();
        if (endsTable)
            alt.dirEndsBefore.assign(words, 0);
        const bool endsIsIn = alt.hasSlash && alt.afterSlash.empty();
        const size_t dirCount = m_dirs->size();
        const size_t chunks = (dirCount + kScanChunk - 1) / kScanChunk;
        parallelFor(chunks, [&](size_t c) {
            const size_t b = c * kScanChunk, e = std::min(dirCount, b + kScanChunk);
            for (size_t k = b; k < e; ++k) {
                const std::string_view dp = m_dirs->at(k);
                const uint32_t id = m_dirs->id(k);
                const bool ends = alt.hasSlash && endsWith(dp, alt.beforeSlash);
                if (contains(dp, alt.text) || (endsIsIn && ends))
                    setBit(alt.inDir, id);
                if (endsTable && ends)
                    setBit(alt.dirEndsBefore, id);
            }
        });
    }

    bool wanted(uint32_t id) const
    {
        const uint8_t f = m_v.flags(id);
        if (f & kEntryRoot)
            return false;
        if (m_mode == SearchMode::LocalFiles)
            return !(f & kEntryDir) && (f & kEntryLocal);
        return true;
    }

    // Every term, or all but the one the scan found it by.
    bool matchesAll(uint32_t id, Scratch& scratch, bool everyTerm = false) const
    {
        for (size_t i = 0; i < m_terms.size(); ++i) {
            if (!everyTerm && int(i) == m_driver && m_driverExact)
                continue;
            const Term& t = m_terms[i];
            bool any = false;
            for (const Alt& a : t.alts) {
                if (matches(a, id, scratch)) {
                    any = true;
                    break;
                }
            }
            if (any == t.negated)
                return false;
        }
        return true;
    }

    bool matches(const Alt& a, uint32_t id, Scratch& scratch) const
    {
        const std::string_view folded = m_v.foldedView(id);
        const uint32_t parent = m_v.parent(id);
        switch (a.kind) {
            case Kind::NameSub:
                return contains(folded, a.text);
            case Kind::NameGlob:
                switch (a.shape) {
                    case Shape::Prefix:
                        return startsWith(folded, a.literal);
                    case Shape::Suffix:
                        return endsWith(folded, a.literal);
                    case Shape::Inner:
                        return contains(folded, a.literal);
                    case Shape::Any:
                        return true;
                    case Shape::Glob:
                        break;
                }
                return globMatch(a.text.data(), a.text.size(), folded.data(), folded.size());
            case Kind::PathSub:
                if (parent == kNone)
                    return false;
                if (testBit(a.inDir, parent))
                    return true;
                if (!a.hasSlash)
                    return contains(folded, a.text);
                return !a.afterSlash.empty() &&
                       (a.beforeSlash.empty() || testBit(a.dirEndsBefore, parent)) &&
                       startsWith(folded, a.afterSlash);
            case Kind::PathGlob: {
                std::string& full = scratch.path;
                return fullPath(id, true, full) &&
                       globMatch(a.text.data(), a.text.size(), full.data(), full.size());
            }
            case Kind::ExactName:
            case Kind::ExactPath: {
                std::string& full = scratch.path;
                std::string_view text = m_v.nameView(id);
                if (a.kind == Kind::ExactPath) {
                    if (!fullPath(id, false, full))
                        return false;
                    text = full;
                }
                return a.wildcard
                           ? globMatch(a.text.data(), a.text.size(), text.data(), text.size())
                           : contains(text, a.text);
            }
            case Kind::Regex: {
                std::string& full = scratch.path;
                std::string_view text = a.exact ? m_v.nameView(id) : folded;
                if (!a.passes.empty() && !mayMatch(a, id, scratch))
                    return false;
                if (a.path) {
                    if (!fullPath(id, !a.exact, full))
                        return false;
                    text = full;
                }
                return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                                         *scratch.regex[a.regexSlot]);
            }
            case Kind::Ext: {
                const std::string_view ext = extensionOf(folded);
                for (const std::string& e : a.extensions)
                    if (ext == e)
                        return true;
                return false;
            }
            case Kind::Size:
                if (m_v.isDir(id))
                    return false;
                [[fallthrough]];
            case Kind::Time: {
                const int64_t v = a.kind == Kind::Size ? m_v.size(id) : m_v.mtime(id);
                return v >= a.low && v < a.high;
            }
            case Kind::Nothing:
                return false;
        }
        return false;
    }

    const KIndexView& m_v;
    SearchMode m_mode;
    static constexpr size_t kMaxAtoms = 10;  // a table of 1,024 answers at most
    const KIndexView::DirPaths* m_dirs;      // folded
    const KIndexView::DirPaths* m_folders;   // as named
    std::vector<Term> m_terms;
    std::vector<std::string> m_problems;
    size_t m_regexCount = 0;
    int m_driver = -1;
    std::vector<std::string> m_needles;  // what the scan looks for
    bool m_driverExact = false;          // a hit on a needle already satisfies the driving term
    // And the entries of these folders (bits by folder id), for a path term.
    std::vector<const std::vector<uint64_t>*> m_folderSets;
};

namespace {

// The chunks' hits one after the other in out, copied in parallel: a broad query has millions.
void joinChunks(std::vector<std::vector<uint32_t>>& chunks, std::vector<uint32_t>& out)
{
    std::vector<size_t> at(chunks.size() + 1, 0);
    for (size_t c = 0; c < chunks.size(); ++c)
        at[c + 1] = at[c] + chunks[c].size();
    out.resize(at.back());
    constexpr size_t kGroup = 16;  // chunks per task
    auto copyGroup = [&](size_t g) {
        for (size_t c = g * kGroup; c < std::min(chunks.size(), (g + 1) * kGroup); ++c) {
            std::copy(chunks[c].begin(), chunks[c].end(), out.begin() + long(at[c]));
            std::vector<uint32_t>().swap(chunks[c]);
        }
    };
    const size_t groups = (chunks.size() + kGroup - 1) / kGroup;
    // Waking the threads costs more than copying a few thousand ids.
    if (at.back() < 65536) {
        for (size_t g = 0; g < groups; ++g)
            copyGroup(g);
        return;
    }
    parallelFor(groups, copyGroup);
}

// The hits of [begin, end), in parallel chunks, in id order.
KHits scanRange(const KIndexMatcher& matcher, uint32_t begin, uint32_t end,
                const std::atomic<bool>* cancel)
{
    KHits hits;
    const size_t chunks = (end - begin + kScanChunk - 1) / kScanChunk;
    std::vector<std::vector<uint32_t>> dirHits(chunks), fileHits(chunks);
    // Runs of chunks, a few per thread so that a thread held up elsewhere delays little; each
    // run reuses its room, and a chunk's lists are allocated once, at their size.
    const size_t runs = std::min(chunks, size_t(indexThreads()) * 16);
    parallelFor(runs, [&](size_t r) {
        KIndexMatcher::Room room;
        for (size_t c = chunks * r / runs; c < chunks * (r + 1) / runs; ++c) {
            if (cancel && cancel->load(std::memory_order_relaxed))
                return;
            const uint32_t b = uint32_t(begin + c * kScanChunk),
                           e = uint32_t(std::min<size_t>(end, b + kScanChunk));
            room.dirs.clear();
            room.files.clear();
            matcher.scan(b, e, room);
            dirHits[c].assign(room.dirs.begin(), room.dirs.end());
            fileHits[c].assign(room.files.begin(), room.files.end());
        }
    });
    joinChunks(dirHits, hits.dirs);
    joinChunks(fileHits, hits.files);
    return hits;
}

// Everything of a query that decides its hits, as bytes: the key of a base's kept hits.
std::string queryKey(const KQuery& query, SearchMode mode)
{
    std::string key(1, char('0' + int(mode)));
    auto put = [&](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
    auto text = [&](const std::string& t) {
        const uint32_t n = uint32_t(t.size());
        put(&n, sizeof n);
        key += t;
    };
    for (const KQuery::Term& t : query.terms()) {
        key += t.negated ? '!' : '+';
        for (const KQuery::Alternative& a : t.alternatives) {
            key += char('a' + int(a.kind));
            key += char((a.wildcard ? 1 : 0) | (a.path ? 2 : 0) | (a.exact ? 4 : 0));
            text(a.text);
            const uint32_t exts = uint32_t(a.extensions.size());
            put(&exts, sizeof exts);
            for (const std::string& e : a.extensions)
                text(e);
            put(&a.low, sizeof a.low);
            put(&a.high, sizeof a.high);
        }
    }
    return key;
}

}  // namespace

KHits KIndexView::scan(const KQuery& query, SearchMode mode, const std::atomic<bool>* cancel,
                       bool log) const
{
    const DirPaths* dirs = KIndexMatcher::needsDirPaths(query, mode, false) ? &dirPaths() : nullptr;
    const DirPaths* folders =
        KIndexMatcher::needsDirPaths(query, mode, true) ? &folderPaths() : nullptr;
    const KIndexMatcher matcher(*this, query, mode, dirs, folders);
    if (log)
        for (const std::vector<std::string>* problems : {&query.problems(), &matcher.problems()})
            for (const std::string& problem : *problems)
                serverLog(QStringLiteral("query term matches nothing: %1")
                              .arg(QString::fromStdString(problem)));
    if (!m_base)
        return scanRange(matcher, 0, idEnd(), cancel);

    const std::shared_ptr<const KHits> below = m_base->baseHits(query, mode, cancel);
    if (!below)
        return KHits();  // cancelled
    const KHits own = scanRange(matcher, m_first, idEnd(), cancel);
    // Base entries with new sizes or times are asked again.
    const std::vector<KIndexDelta::Changed>& changed = m_layer->changed;
    const std::vector<uint32_t>& gone = m_layer->gone;
    std::vector<uint32_t> changedIds;
    changedIds.reserve(changed.size());
    for (const KIndexDelta::Changed& c : changed)
        changedIds.push_back(c.id);
    KHits again;
    matcher.check(changedIds, again.dirs, again.files);
    auto combine = [&](const std::vector<uint32_t>& fromBase, const std::vector<uint32_t>& asked,
                       const std::vector<uint32_t>& inLayer) {
        std::vector<uint32_t> kept;
        kept.reserve(fromBase.size() + asked.size());
        size_t g = 0, c = 0;
        for (uint32_t id : fromBase) {
            while (g < gone.size() && gone[g] < id)
                ++g;
            while (c < changedIds.size() && changedIds[c] < id)
                ++c;
            if ((g < gone.size() && gone[g] == id) ||
                (c < changedIds.size() && changedIds[c] == id))
                continue;
            kept.push_back(id);
        }
        const size_t mid = kept.size();
        kept.insert(kept.end(), asked.begin(), asked.end());
        std::inplace_merge(kept.begin(), kept.begin() + long(mid), kept.end());
        std::vector<uint32_t> out(kept.size() + inLayer.size());
        std::merge(kept.begin(), kept.end(), inLayer.begin(), inLayer.end(), out.begin(),
                   [this](uint32_t a, uint32_t b) { return orderKey(a) < orderKey(b); });
        return out;
    };
    KHits hits;
    hits.dirs = combine(below->dirs, again.dirs, own.dirs);
    hits.files = combine(below->files, again.files, own.files);
    return hits;
}

std::shared_ptr<const KHits> KIndexView::baseHits(const KQuery& query, SearchMode mode,
                                                  const std::atomic<bool>* cancel) const
{
    HitsCache& cache = *m_hitsCache;
    const std::string key = queryKey(query, mode);
    {
        std::lock_guard<std::mutex> lock(cache.lock);
        for (auto it = cache.held.begin(); it != cache.held.end(); ++it)
            if (it->key == key) {
                std::rotate(it, it + 1, cache.held.end());
                return cache.held.back().hits;
            }
    }
    auto hits = std::make_shared<const KHits>(scan(query, mode, cancel, false));
    if (cancel && cancel->load())
        return nullptr;
    // At most a few queries, and ids of about a quarter of the entries in all: a byte an entry.
    const size_t most = std::max<size_t>(count() / 4, 65536);
    std::lock_guard<std::mutex> lock(cache.lock);
    cache.held.push_back({key, hits});
    cache.ids += hits->dirs.size() + hits->files.size();
    while (cache.held.size() > 1 && (cache.held.size() > HitsCache::kQueries || cache.ids > most)) {
        cache.ids -= cache.held.front().hits->dirs.size() + cache.held.front().hits->files.size();
        cache.held.erase(cache.held.begin());
    }
    return hits;
}

KHits KIndexView::search(const KQuery& query, SearchMode mode,
                         const std::atomic<bool>* cancel) const
{
    if (query.isEmpty() || count() == 0)
        return KHits();
    return scan(query, mode, cancel, true);
}

}  // namespace server
}  // namespace ktarvex
