#include "index/kindex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "index/kindex_p.h"
#include "index/kindexparallel.h"

namespace ktarvex {
namespace server {

namespace {

using detail::kNone;
using detail::kRadixPartEntries;
using detail::kScanChunk;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Natural order of folded names: a run of digits compares by its value, everything else by
// its bytes. It is the byte order of a key in which each run of digits, leading zeros dropped,
// becomes '0', its length, then its digits; naturalPrefix writes that key's first bytes.
int compareNatural(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            while (i < a.size() && a[i] == '0')
                ++i;
            while (j < b.size() && b[j] == '0')
                ++j;
            size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)))
                return c;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    return i < a.size() ? 1 : j < b.size() ? -1 : 0;
}

// 16 bytes of the key of compareNatural from byte skip on, packed so that integer order is its
// order.
void naturalPrefix(std::string_view f, uint64_t* first, uint64_t* second, size_t skip = 0)
{
    unsigned char key[16] = {};
    size_t k = 0;  // bytes of the whole key so far
    const size_t end = skip + sizeof key;
    // The next len bytes of the key, of which only those from skip on are kept: runs are
    // copied whole, as this is made for every name more than once a build.
    auto put = [&](const char* from, size_t len) {
        const size_t lo = std::max(k, skip), hi = std::min(k + len, end);
        if (lo < hi)
            memcpy(key + (lo - skip), from + (lo - k), hi - lo);
        k += len;
    };
    const char *p = f.data(), *e = p + f.size();
    while (p < e && k < end) {
        const char* run = p;
        for (const char* stop = p + std::min(size_t(e - p), end - k); p < stop && !isDigit(*p);)
            ++p;
        put(run, size_t(p - run));
        if (p == e || k >= end || !isDigit(*p))
            continue;
        while (p < e && *p == '0')
            ++p;
        const char* digits = p;
        while (p < e && isDigit(*p))
            ++p;
        const size_t len = size_t(p - digits);
        const char head[2] = {'0', char(std::min<size_t>(len, 255))};
        put(head, 2);
        if (len >= 255)
            break;  // such lengths all look alike here: the full comparison decides
        put(digits, len);
    }
    uint64_t p1, p2;
    memcpy(&p1, key, 8);
    memcpy(&p2, key + 8, 8);
    *first = __builtin_bswap64(p1);
    *second = __builtin_bswap64(p2);
}

// Name order: natural order of the folded names, then the folded bytes, then the names as
// they are, then the parent's node id, so that the order is total, an entry's position follows
// from its own data alone and a child is found by binary search.
int compareKey(std::string_view fa, std::string_view na, int64_t pa, std::string_view fb,
               std::string_view nb, int64_t pb)
{
    if (int c = compareNatural(fa, fb))
        return c;
    if (int c = fa.compare(fb))
        return c;
    if (int c = na.compare(nb))
        return c;
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

// Gives a column's memory back now, not when its owner goes.
template <typename Column>
void release(Column& column)
{
    Column().swap(column);
}

// Hands the whole pages of [begin, end) back to the system, the allocation kept: for input read
// for the last time, which would otherwise stay resident until the whole pass is done.
void dropPages(const char* begin, const char* end)
{
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(begin) + page - 1) & ~(page - 1);
    const uintptr_t to = uintptr_t(end) & ~(page - 1);
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// What a build's name pools are written from: an entry's id, how many bytes of names follow (one
// byte, or 0xff and four), then its folded name and its own name where that differs.
struct KNameRecord
{
    static size_t headerSize(size_t span) { return sizeof(uint32_t) + (span < 0xff ? 1 : 5); }
    // Writes the header at to; the names go where it returns.
    static char* put(char* to, uint32_t id, size_t span)
    {
        memcpy(to, &id, sizeof id);
        to += sizeof id;
        if (span < 0xff) {
            *to = char(span);
            return to + 1;
        }
        *to = char(0xff);
        const uint32_t wide = uint32_t(span);
        memcpy(to + 1, &wide, sizeof wide);
        return to + 1 + sizeof wide;
    }
    // Reads the header at from; returns where its names start.
    static const char* get(const char* from, uint32_t* id, size_t* span)
    {
        memcpy(id, from, sizeof *id);
        from += sizeof *id;
        const unsigned char len = static_cast<unsigned char>(*from++);
        if (len < 0xff) {
            *span = len;
            return from;
        }
        uint32_t wide;
        memcpy(&wide, from, sizeof wide);
        *span = wide;
        return from + sizeof wide;
    }
    // The id of the record at from, from moved past it.
    static uint32_t skip(const char*& from)
    {
        uint32_t id;
        size_t span;
        from = get(from, &id, &span) + span;
        return id;
    }
};

// A bit for each of the n entries whose name differs from its folded form, 64 to a word, made in
// parallel: one thread took a few per cent of a large build.
std::vector<uint64_t> ownNameWords(const uint8_t* flags, size_t n)
{
    std::vector<uint64_t> words((n + 63) / 64, 0);
    parallelFor((words.size() + 1023) / 1024, [&](size_t c) {
        for (size_t w = c * 1024, e = std::min(words.size(), (c + 1) * 1024); w < e; ++w) {
            uint64_t bits = 0;
            for (size_t k = w * 64, ke = std::min(n, k + 64); k < ke; ++k)
                if (!(flags[k] & kEntrySameName))
                    bits |= uint64_t(1) << (k & 63);
            words[w] = bits;
        }
    });
    return words;
}

// Each chunk's count in each group made into where its share of the group starts (groups in
// order, chunks in order within each); returns where each group starts, and the end.
template <typename T>
std::vector<T> groupStarts(std::vector<std::vector<T>>& at, size_t groups)
{
    std::vector<T> start(groups + 1, 0);
    T pos = 0;
    for (size_t g = 0; g < groups; ++g) {
        start[g] = pos;
        for (std::vector<T>& chunk : at)
            pos += std::exchange(chunk[g], pos);
    }
    start[groups] = pos;
    return start;
}

// Sorts [a, a + n) in place by their bytes from byte d on, byteOf(key, d) the d-th most
// significant, bytes in all; runs of a few keys by less, which must agree with the bytes. A
// byte at a time (American flag sort): a bucket of a sample sort compares nearly the same keys
// about twenty times each, a pass per byte touches each key a few times.
template <typename Key, typename ByteOf, typename Less>
void radixSort(Key* a, size_t n, size_t d, size_t bytes, ByteOf byteOf, Less less)
{
    constexpr size_t kFew = 64;
    for (; n > kFew && d < bytes; ++d) {
        // 32-bit counts, as a pool thread keeps the stack pages each level of this touched.
        uint32_t next[256], end[256] = {};
        for (size_t i = 0; i < n; ++i)
            ++end[byteOf(a[i], d)];
        if (end[byteOf(a[0], d)] == n)
            continue;  // a byte they all share
        for (uint32_t b = 0, at = 0; b < 256; ++b) {
            next[b] = at;
            at += end[b];
            end[b] = at;
        }
        for (size_t b = 0; b < 256; ++b) {
            while (next[b] < end[b]) {
                Key v = a[next[b]];
                for (size_t vb = byteOf(v, d); vb != b; vb = byteOf(v, d))
                    std::swap(v, a[next[vb]++]);
                a[next[b]++] = v;
            }
        }
        for (uint32_t b = 0, from = 0; b < 256; from = end[b++])
            if (end[b] - from > 1)
                radixSort(a + from, end[b] - from, d + 1, bytes, byteOf, less);
        return;
    }
    std::sort(a, a + n, less);
}

// The keys of items 0..n-1, keyOf(i, key) making each, in the order of less. A sample sort that
// makes every key twice, once to count its bucket and once straight into it, so that neither a
// second copy of the keys nor a bucket number per key is held beside them.
template <typename Key, typename KeyOf, typename Less, typename SortRange>
KColumn<Key> sortedKeys(size_t n, KeyOf keyOf, Less less, SortRange sortRange)
{
    KColumn<Key> out(n);
    const size_t buckets = std::min<size_t>(size_t(indexThreads()) * 4, n / 16384);
    if (buckets <= 1) {
        for (size_t i = 0; i < n; ++i)
            keyOf(i, out[i]);
        sortRange(out.data(), out.data() + n);
        return out;
    }
    constexpr size_t kPerBucket = 64;
    std::vector<Key> sample(buckets * kPerBucket);
    for (size_t i = 0; i < sample.size(); ++i)
        keyOf((i * 2654435761u) % n, sample[i]);
    std::sort(sample.begin(), sample.end(), less);
    std::vector<Key> splitters;
    for (size_t b = 1; b < buckets; ++b)
        splitters.push_back(sample[b * kPerBucket]);
    // upper_bound without a branch per step: the splitters are hit in no order a branch
    // predictor could learn, and every key is placed twice.
    auto bucketOf = [&](const Key& key) {
        const Key* at = splitters.data();
        for (size_t len = splitters.size(); len > 1;) {
            const size_t half = len / 2;
            at = less(key, at[half]) ? at : at + half;
            len -= half;
        }
        return size_t(at - splitters.data()) + !less(key, *at);
    };
    const size_t chunks = buckets;
    auto chunkBegin = [&](size_t c) { return n * c / chunks; };
    std::vector<std::vector<size_t>> at(chunks, std::vector<size_t>(buckets, 0));
    parallelFor(chunks, [&](size_t c) {
        Key key;
        for (size_t i = chunkBegin(c), e = chunkBegin(c + 1); i < e; ++i) {
            keyOf(i, key);
            ++at[c][bucketOf(key)];
        }
    });
    const std::vector<size_t> bucketStart = groupStarts(at, buckets);
    parallelFor(chunks, [&](size_t c) {
        Key key;
        for (size_t i = chunkBegin(c), e = chunkBegin(c + 1); i < e; ++i) {
            keyOf(i, key);
            out[at[c][bucketOf(key)]++] = key;
        }
    });
    parallelFor(buckets, [&](size_t b) {
        sortRange(out.data() + bucketStart[b], out.data() + bucketStart[b + 1]);
    });
    return out;
}

}  // namespace

void KRawEntries::add(std::string_view n, uint32_t parentIndex, int64_t s, int64_t t, uint8_t f,
                      uint32_t node)
{
    names.append(n.data(), n.size());
    nameEnd.push_back(uint32_t(names.size()));
    parent.push_back(parentIndex);
    size.push_back(s);
    mtime.push_back(t);
    flags.push_back(f);
    nodeId.push_back(node);
}

void KRawEntries::append(const KRawEntries& other, uint32_t parentOffset)
{
    const uint32_t base = uint32_t(names.size());
    names += other.names;
    for (uint32_t e : other.nameEnd)
        nameEnd.push_back(base + e);
    for (uint32_t p : other.parent)
        parent.push_back(p == kNoParent ? kNoParent : p + parentOffset);
    size.insert(size.end(), other.size.begin(), other.size.end());
    mtime.insert(mtime.end(), other.mtime.begin(), other.mtime.end());
    flags.insert(flags.end(), other.flags.begin(), other.flags.end());
    nodeId.insert(nodeId.end(), other.nodeId.begin(), other.nodeId.end());
}

// Lays out entries in name order and derives everything a snapshot holds.
struct KIndexBuilder
{
    KIndexView& v;

    struct Item
    {
        std::string_view folded, name;
        uint32_t parent;
        int64_t size, mtime;
        uint8_t flags;
        uint32_t node;
    };

    // Lays out n entries, item(k) giving the k-th in name order: sizes first, then every array
    // and both pools filled in parallel at their final offsets.
    template <typename ItemAt>
    void layout(size_t n, ItemAt item)
    {
        columns(n, item);
        v.m_size.fill(n, [&](size_t k) { return item(k).size; });
        v.m_mtime.fill(n, [&](size_t k) { return item(k).mtime; });
        foldedPool(n, [&](size_t k) { return item(k).folded; });
        namePool(n, [&](size_t k) { return item(k).name; });
    }

    // What the columns take of an entry: the sizes of its names (ownSize 0 where its name is its
    // folded form), its parent, kind and node.
    struct Shape
    {
        uint32_t foldedSize, ownSize;
        uint32_t parent;
        uint8_t flags;
        uint32_t node;
    };

    // The steps of layout, for a caller that frees its own input between them: every column but
    // the sizes, times and pools, and the offsets of both pools (item(k).size and mtime unread).
    template <typename ItemAt>
    void columns(size_t n, ItemAt item)
    {
        columnsOf(n, [&](size_t k) {
            const Item it = item(k);
            const bool same = it.folded == it.name;
            return Shape{uint32_t(it.folded.size()), same ? 0 : uint32_t(it.name.size()), it.parent,
                         it.flags, it.node};
        });
    }

    // The same from the shapes alone, for a caller whose names are elsewhere by then.
    template <typename ShapeAt>
    void columnsOf(size_t n, ShapeAt shape)
    {
        const size_t chunks = std::max<size_t>(1, (n + kScanChunk - 1) / kScanChunk);
        v.m_foldOff.resize(n + 1);
        v.m_parent.resize(n);
        v.m_flags.resize(n);
        v.m_nodeId.resize(n);
        KColumn<uint32_t> nameLen(n);
        std::vector<uint64_t> foldAt(chunks), nameAt(chunks);
        std::vector<uint32_t> ownAt(chunks), maxNode(chunks, 0);
        parallelFor(chunks, [&](size_t c) {
            uint32_t chunkMax = 0, own = 0;
            uint64_t fold = 0, name = 0;
            for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k) {
                const Shape it = shape(k);
                const bool same = it.ownSize == 0;
                v.m_foldOff[k + 1] = it.foldedSize + 1;
                nameLen[k] = same ? 0 : it.ownSize + 1;
                fold += it.foldedSize + 1;
                name += nameLen[k];
                own += !same;
                v.m_parent[k] = it.parent;
                v.m_flags[k] =
                    same ? uint8_t(it.flags | kEntrySameName) : uint8_t(it.flags & ~kEntrySameName);
                v.m_nodeId[k] = it.node;
                chunkMax = std::max(chunkMax, it.node);
            }
            foldAt[c] = fold;
            nameAt[c] = name;
            ownAt[c] = own;
            maxNode[c] = chunkMax;
        });
        v.m_ownName.assignWords(ownNameWords(v.m_flags.data(), n));
        uint64_t foldTotal = 0, nameTotal = 0;
        uint32_t ownTotal = 0;
        for (size_t c = 0; c < chunks; ++c) {
            std::swap(foldAt[c], foldTotal);
            foldTotal += foldAt[c];
            std::swap(nameAt[c], nameTotal);
            nameTotal += nameAt[c];
            std::swap(ownAt[c], ownTotal);
            ownTotal += ownAt[c];
        }
        v.m_foldOff[0] = 0;
        v.m_nameOff.resize(size_t(ownTotal) + 1);
        v.m_nameOff[ownTotal] = uint32_t(nameTotal);
        parallelFor(chunks, [&](size_t c) {
            uint64_t fold = foldAt[c], name = nameAt[c];
            uint32_t own = ownAt[c];
            for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k) {
                fold += v.m_foldOff[k + 1];
                v.m_foldOff[k + 1] = uint32_t(fold);
                if (nameLen[k]) {
                    v.m_nameOff[own++] = uint32_t(name);
                    name += nameLen[k];
                }
            }
        });
        v.m_folded.resize(size_t(foldTotal));
        v.m_names.resize(size_t(nameTotal));
        for (uint32_t m : maxNode)
            v.m_maxNodeId = std::max(v.m_maxNodeId, m);
    }

    // The folded pool, folded(k) the k-th entry's folded name.
    template <typename FoldedAt>
    void foldedPool(size_t n, FoldedAt folded)
    {
        const size_t chunks = std::max<size_t>(1, (n + kScanChunk - 1) / kScanChunk);
        parallelFor(chunks, [&](size_t c) {
            for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k) {
                const std::string_view f = folded(k);
                memcpy(&v.m_folded[v.m_foldOff[k]], f.data(), f.size());
                v.m_folded[v.m_foldOff[k + 1] - 1] = '\0';
            }
        });
    }

    // The pool of names that differ from their folded form, name(k) the k-th entry's name.
    template <typename NameAt>
    void namePool(size_t n, NameAt name)
    {
        const size_t chunks = std::max<size_t>(1, (n + kScanChunk - 1) / kScanChunk);
        parallelFor(chunks, [&](size_t c) {
            for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k) {
                if (v.m_flags[k] & kEntrySameName)
                    continue;
                const std::string_view nm = name(k);
                const uint32_t r = v.m_ownName.rank(uint32_t(k));
                memcpy(&v.m_names[v.m_nameOff[r]], nm.data(), nm.size());
                v.m_names[v.m_nameOff[r + 1] - 1] = '\0';
            }
        });
    }

    void finish()
    {
        for (uint32_t i = 0; i < v.m_parent.size(); ++i)
            if (v.m_flags[i] & kEntryRoot)
                v.m_roots.push_back(i);
        v.m_live = uint32_t(v.m_parent.size());
        v.m_names.shrink_to_fit();
        v.m_folded.shrink_to_fit();
        v.m_nameOff.shrink_to_fit();
    }
};

template <typename ValueAt>
void KNarrowColumn::fill(size_t n, ValueAt value)
{
    const size_t chunks = std::max<size_t>(1, (n + kScanChunk - 1) / kScanChunk);
    m_narrow.resize(n);
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> wide(chunks);
    parallelFor(chunks, [&](size_t c) {
        for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k) {
            const int64_t x = value(k);
            if (fits(x)) {
                m_narrow[k] = uint32_t(x);
            } else {
                m_narrow[k] = kWide;
                wide[c].emplace_back(uint32_t(k), x);
            }
        }
    });
    m_wide.clear();
    for (const auto& w : wide)
        m_wide.insert(m_wide.end(), w.begin(), w.end());
    m_wide.shrink_to_fit();
}

void KNarrowColumn::moveFrom(const KNarrowColumn& old, const uint32_t* newOfOld,
                             std::vector<std::pair<uint32_t, int64_t>> set)
{
    std::stable_sort(set.begin(), set.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The last value given for an id wins.
    size_t kept = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        if (kept && set[kept - 1].first == set[i].first)
            set[kept - 1] = set[i];
        else
            set[kept++] = set[i];
    }
    set.resize(kept);
    auto isSet = [&](uint32_t id) {
        auto it = std::lower_bound(set.begin(), set.end(), std::make_pair(id, INT64_MIN));
        return it != set.end() && it->first == id;
    };
    m_wide.clear();
    for (const auto& [id, value] : old.m_wide)
        if (newOfOld[id] != KRawEntries::kNoParent && !isSet(newOfOld[id]))
            m_wide.emplace_back(newOfOld[id], value);
    for (const auto& [id, value] : set) {
        m_narrow[id] = fits(value) ? uint32_t(value) : kWide;
        if (!fits(value))
            m_wide.emplace_back(id, value);
    }
    std::sort(m_wide.begin(), m_wide.end());
    m_wide.shrink_to_fit();
}

int64_t KNarrowColumn::wide(uint32_t id) const
{
    auto it = std::lower_bound(m_wide.begin(), m_wide.end(), std::make_pair(id, INT64_MIN));
    return it != m_wide.end() && it->first == id ? it->second : int64_t(kWide);
}

KIndexView::KIndexView() : m_hitsCache(std::make_unique<HitsCache>()) {}
KIndexView::~KIndexView() = default;

bool KIndexView::sameContent(const KIndexView& other) const
{
    if (count() != other.count())
        return false;
    if (!m_base && !other.m_base && m_folded != other.m_folded)
        return false;
    // The entries in name order; a flat snapshot's are its ids, and a list of them would double
    // the peak of a rescan.
    struct Order
    {
        std::vector<uint32_t> ids;
        uint32_t operator[](uint32_t i) const { return ids.empty() ? i : ids[i]; }
    };
    auto all = [](const KIndexView& v) {
        Order order;
        if (!v.m_base)
            return order;
        order.ids.reserve(v.count());
        for (uint32_t id = 0; id < v.idEnd(); ++id)
            if (v.has(id))
                order.ids.push_back(id);
        order.ids = v.inNameOrder(std::move(order.ids));
        return order;
    };
    const Order mineIds = all(*this), theirIds = all(other);
    using Entry =
        std::tuple<std::string, int64_t, int64_t, uint8_t>;  // parent path, size, time, kind
    auto entry = [](const KIndexView& v, uint32_t id) {
        return Entry(v.parent(id) == kNone ? std::string() : v.path(v.parent(id)), v.size(id),
                     v.mtime(id), v.flags(id));
    };
    const uint32_t n = count();
    for (uint32_t i = 0; i < n; ++i)
        if (foldedView(mineIds[i]) != other.foldedView(theirIds[i]) ||
            nameView(mineIds[i]) != other.nameView(theirIds[i]))
            return false;
    for (uint32_t i = 0; i < n;) {
        const uint32_t a = mineIds[i];
        uint32_t end = i + 1;
        while (end < n && foldedView(mineIds[end]) == foldedView(a) &&
               nameView(mineIds[end]) == nameView(a))
            ++end;
        // Equal names in different folders may come out in another order.
        std::vector<Entry> mine, theirs;
        for (uint32_t k = i; k < end; ++k) {
            mine.push_back(entry(*this, mineIds[k]));
            theirs.push_back(entry(other, theirIds[k]));
        }
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        if (mine != theirs)
            return false;
        i = end;
    }
    return true;
}

bool KIndexView::isGone(uint32_t baseId) const
{
    return std::binary_search(m_layer->gone.begin(), m_layer->gone.end(), baseId);
}

int64_t KIndexView::baseValue(uint32_t id, bool size) const
{
    const std::vector<KIndexDelta::Changed>& changed = m_layer->changed;
    auto it = std::lower_bound(changed.begin(), changed.end(), id,
                               [](const KIndexDelta::Changed& c, uint32_t i) { return c.id < i; });
    if (it != changed.end() && it->id == id)
        return size ? it->size : it->mtime;
    return size ? m_base->size(id) : m_base->mtime(id);
}

uint64_t KIndexView::orderKey(uint32_t id) const
{
    if (!m_base)
        return id;
    if (id < m_first)
        return uint64_t(id) << 32 | 0xffffffffu;
    return uint64_t(m_layer->at[id - m_first]) << 32 | (id - m_first);
}

std::vector<uint32_t> KIndexView::inNameOrder(std::vector<uint32_t> ids) const
{
    const uint32_t n = idEnd();
    ids.erase(std::remove_if(ids.begin(), ids.end(), [n](uint32_t id) { return id >= n; }),
              ids.end());
    if (ids.size() > n / 256) {
        // Many ids: a bit per entry, read back in order.
        std::vector<uint64_t> marked((n + 63) / 64, 0);
        for (uint32_t id : ids)
            marked[id >> 6] |= uint64_t(1) << (id & 63);
        size_t k = 0;
        for (size_t w = 0; w < marked.size(); ++w)
            for (uint64_t bits = marked[w]; bits; bits &= bits - 1)
                ids[k++] = uint32_t(w * 64 + size_t(__builtin_ctzll(bits)));
        ids.resize(k);  // duplicates collapse
    } else {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    if (m_base) {
        // Removed base entries out in one pass: both lists ascend.
        const std::vector<uint32_t>& gone = m_layer->gone;
        size_t g = 0, kept = 0;
        for (const uint32_t id : ids) {
            while (g < gone.size() && gone[g] < id)
                ++g;
            if (g == gone.size() || gone[g] != id)
                ids[kept++] = id;
        }
        ids.resize(kept);
        // Base ids, then the layer's, each in name order: merged by their places.
        const auto mid = std::lower_bound(ids.begin(), ids.end(), m_first);
        std::inplace_merge(ids.begin(), mid, ids.end(),
                           [this](uint32_t a, uint32_t b) { return orderKey(a) < orderKey(b); });
    }
    return ids;
}

std::string_view KIndexView::localName(uint32_t id) const
{
    if (m_flags[id] & kEntrySameName)
        return localFolded(id);
    const uint32_t k = m_ownName.rank(id);
    return std::string_view(m_names.data() + m_nameOff[k], m_nameOff[k + 1] - 1 - m_nameOff[k]);
}

std::string_view KIndexView::localFolded(uint32_t id) const
{
    return std::string_view(m_folded.data() + m_foldOff[id], m_foldOff[id + 1] - 1 - m_foldOff[id]);
}

std::shared_ptr<const KIndexView> KIndexView::build(KRawEntries raw)
{
    const size_t n = raw.count();
    // Sizes and times narrowed first, in raw order: the sort holds 8 bytes of them an entry,
    // not 16.
    KNarrowColumn sizes, times;
    sizes.fill(n, [&](size_t i) { return raw.size[i]; });
    release(raw.size);
    times.fill(n, [&](size_t i) { return raw.mtime[i]; });
    release(raw.mtime);
    // Fold in parallel chunks, each into its own pool, read where it lies: the layout copies the
    // folded names once, in name order.
    const size_t chunks = std::max<size_t>(1, (n + kScanChunk - 1) / kScanChunk);
    // A name that folds to itself (most of them) is read where it lies in raw, marked so in its
    // end: the pools hold only the names that differ, not a second copy of every name.
    constexpr uint32_t kRawName = 0x80000000u;
    // Each pool and the ends (counted from their chunk's pool) are mapped on their own, so that
    // their pages go back as the layout takes them; only what is written of a pool is resident.
    std::vector<std::string> pools(chunks);
    KColumn<uint32_t> ends(n);
    parallelFor(chunks, [&](size_t c) {
        const size_t b = c * kScanChunk, e = std::min(n, b + kScanChunk);
        std::string& pool = pools[c];
        pool.reserve(1 << 20);  // past the heap's threshold
        KNameFolder folder;
        for (size_t i = b; i < e; ++i) {
            const size_t at = pool.size();
            if (KNameFolder::foldsToItself(raw.name(i))) {
                ends[i] = uint32_t(at) | kRawName;
                continue;
            }
            folder.append(pool, raw.name(i));
            if (std::string_view(pool).substr(at) == raw.name(i)) {
                pool.resize(at);
                ends[i] = uint32_t(at) | kRawName;
            } else {
                ends[i] = uint32_t(pool.size());
            }
        }
    });
    auto foldedOf = [&](uint32_t i) {
        const size_t c = i / kScanChunk, j = i % kScanChunk;
        const uint32_t e = ends[i];
        if (e & kRawName)
            return raw.name(i);
        const uint32_t b = j ? ends[i - 1] & ~kRawName : 0;
        return std::string_view(pools[c].data() + b, e - b);
    };

    auto rawParentNode = [&](uint32_t i) {
        return raw.parent[i] == kNone ? int64_t(-1) : int64_t(raw.nodeId[raw.parent[i]]);
    };
    // The first 12 bytes of each name's sort key, packed so that integer order is name order:
    // 16 bytes a key, as the sort holds two copies of them all.
    struct NameKey
    {
        uint64_t prefix;
        uint32_t prefix2, index;
    };
    // 12 bytes of a name's key from byte skip on.
    auto keyAt = [&](NameKey& key, size_t skip) {
        uint64_t p2 = 0;
        naturalPrefix(foldedOf(key.index), &key.prefix, &p2, skip);
        key.prefix2 = uint32_t(p2 >> 32);
    };
    // By the prefixes alone first; then each run of equal ones (names that start alike, which
    // are many) by the key's next 12 bytes, and only what still ties by the names themselves.
    auto samePrefix = [](const NameKey& a, const NameKey& b) {
        return a.prefix == b.prefix && a.prefix2 == b.prefix2;
    };
    // One integer compare, which compiles to no branch.
    auto byKey = [](const NameKey& a, const NameKey& b) {
        auto whole = [](const NameKey& k) {
            return (unsigned __int128)k.prefix << 64 | uint64_t(k.prefix2) << 32 | k.index;
        };
        return whole(a) < whole(b);
    };
    // The key's bytes in the order of byKey.
    auto keyByte = [](const NameKey& k, size_t d) -> size_t {
        if (d < 8)
            return (k.prefix >> (56 - 8 * d)) & 0xff;
        if (d < 12)
            return (k.prefix2 >> (88 - 8 * d)) & 0xff;
        return (k.index >> (120 - 8 * d)) & 0xff;
    };
    KColumn<NameKey> keys = sortedKeys<NameKey>(
        n,
        [&](size_t i, NameKey& key) {
            key.index = uint32_t(i);
            keyAt(key, 0);
        },
        byKey,
        [&](NameKey* from, NameKey* to) {
            radixSort(from, size_t(to - from), 0, sizeof(NameKey), keyByte, byKey);
        });
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runsOf(chunks);
    parallelFor(chunks, [&](size_t c) {
        size_t k = c * kScanChunk;
        const size_t e = std::min(n, k + kScanChunk);
        while (k > 0 && k < e && samePrefix(keys[k], keys[k - 1]))
            ++k;  // the run is the previous chunk's
        while (k < e) {
            size_t r = k + 1;
            while (r < n && samePrefix(keys[r], keys[k]))
                ++r;
            if (r - k > 1)
                runsOf[c].emplace_back(uint32_t(k), uint32_t(r));
            k = r;
        }
    });
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (auto& r : runsOf)
        runs.insert(runs.end(), r.begin(), r.end());
    release(runsOf);
    // Longest first, so that the last task to start is a short one.
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
    // The keys of a run from byte skip on. Its names lie all over the input, so each is fetched
    // a few entries ahead: its end first, then its bytes.
    auto keysFrom = [&](KColumn<NameKey>::iterator from, KColumn<NameKey>::iterator to,
                        size_t skip) {
        constexpr ptrdiff_t kEndsAhead = 16, kBytesAhead = 8;
        const ptrdiff_t count = to - from;
        for (ptrdiff_t k = 0; k < count; ++k) {
            if (k + kEndsAhead < count) {
                const uint32_t i = from[k + kEndsAhead].index;
                __builtin_prefetch(&ends[i]);
                __builtin_prefetch(&raw.nameEnd[i]);
            }
            if (k + kBytesAhead < count)
                __builtin_prefetch(foldedOf(from[k + kBytesAhead].index).data());
            keyAt(from[k], skip);
        }
    };
    // Entries whose keys tie, by their names.
    auto sortTied = [&](KColumn<NameKey>::iterator from, KColumn<NameKey>::iterator to,
                        std::vector<std::pair<uint32_t, uint32_t>>& tied, std::string& text) {
        tied.clear();
        text.clear();
        for (auto it = from; it != to; ++it) {
            tied.emplace_back(it->index, uint32_t(text.size()));
            text.append(foldedOf(it->index));
        }
        tied.emplace_back(0, uint32_t(text.size()));
        auto foldedAt = [&](size_t k) {
            return std::string_view(text.data() + tied[k].second,
                                    tied[k + 1].second - tied[k].second);
        };
        std::vector<uint32_t> at(tied.size() - 1);
        std::iota(at.begin(), at.end(), 0u);
        std::sort(at.begin(), at.end(), [&](uint32_t ka, uint32_t kb) {
            const std::string_view fa = foldedAt(ka), fb = foldedAt(kb);
            const uint32_t a = tied[ka].first, b = tied[kb].first;
            // The names and parents decide only between equal folded names.
            const int c = fa == fb ? compareKey(fa, raw.name(a), rawParentNode(a), fb, raw.name(b),
                                                rawParentNode(b))
                                   : compareKey(fa, {}, 0, fb, {}, 0);
            return c ? c < 0 : a < b;
        });
        const NameKey same = *from;
        for (size_t k = 0; k < at.size(); ++k) {
            from[ptrdiff_t(k)] = same;
            from[ptrdiff_t(k)].index = tied[at[k]].first;
        }
    };
    // Each run by the key's next 12 bytes alone, and what ties again by the 12 after them, a few
    // times; only what still ties is sorted by its names, copied side by side first: read where
    // they lie, every comparison of two names missed the cache a few times.
    constexpr size_t kFewTied = 16, kDeepest = 48;
    auto refine = [&](auto& self, KColumn<NameKey>::iterator from, KColumn<NameKey>::iterator to,
                      size_t skip, std::vector<std::pair<uint32_t, uint32_t>>& tied,
                      std::string& text) -> void {
        keysFrom(from, to, skip);
        std::sort(from, to, byKey);
        for (auto at = from; at != to;) {
            auto end = at + 1;
            while (end != to && samePrefix(*end, *at))
                ++end;
            if (end - at > ptrdiff_t(kFewTied) && skip + 12 < kDeepest)
                self(self, at, end, skip + 12, tied, text);
            else if (end - at > 1)
                sortTied(at, end, tied, text);
            at = end;
        }
    };
    parallelFor(runs.size(), [&](size_t t) {
        std::vector<std::pair<uint32_t, uint32_t>> tied;  // an index, where its name starts
        std::string text;
        refine(refine, keys.begin() + runs[t].first, keys.begin() + runs[t].second, 12, tied, text);
    });
    KColumn<uint32_t> order(n), newId(n);
    parallelFor(chunks, [&](size_t c) {
        for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k)
            order[k] = keys[k].index;
        dropPages(reinterpret_cast<const char*>(keys.data() + c * kScanChunk),
                  reinterpret_cast<const char*>(keys.data() + std::min(n, (c + 1) * kScanChunk)));
    });
    release(keys);
    // Only once the keys are gone: written all over, the inverse has every page resident at once.
    parallelFor(chunks, [&](size_t c) {
        for (size_t k = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); k < e; ++k)
            newId[order[k]] = uint32_t(k);
    });

    // Each input column is freed once the layout has taken what it needs of it, so the peak
    // holds the entries about once and a half, not twice.
    auto view = std::make_shared<KIndexView>();
    KIndexBuilder b{*view};
    // The pools go before the layout: what it needs of them is in the ends, and the folded names
    // that differ are made again as they are written.
    release(pools);
    // The entries are read in name order, all over raw: each a few entries ahead of its turn.
    constexpr size_t kAhead = 16;
    b.columnsOf(n, [&](size_t k) {
        if (k + kAhead < n) {
            const uint32_t next = order[k + kAhead];
            for (const void* at : {static_cast<const void*>(&raw.parent[next]),
                                   static_cast<const void*>(&ends[next]),
                                   static_cast<const void*>(&raw.nameEnd[next]),
                                   static_cast<const void*>(&raw.flags[next]),
                                   static_cast<const void*>(&raw.nodeId[next])})
                __builtin_prefetch(at);
        }
        if (k + kAhead / 2 < n && raw.parent[order[k + kAhead / 2]] != kNone)
            __builtin_prefetch(&newId[raw.parent[order[k + kAhead / 2]]]);
        const uint32_t r = order[k];
        const uint32_t p = raw.parent[r], e = ends[r], j = r % kScanChunk;
        const uint32_t nameSize = raw.nameEnd[r] - (r ? raw.nameEnd[r - 1] : 0);
        const uint32_t foldedSize = e & kRawName ? nameSize : e - (j ? ends[r - 1] & ~kRawName : 0);
        return KIndexBuilder::Shape{foldedSize, e & kRawName ? 0 : nameSize,
                                    p == kNone ? kNone : newId[p], raw.flags[r], raw.nodeId[r]};
    });
    release(raw.parent);
    release(raw.flags);
    release(raw.nodeId);
    view->m_size.fill(n, [&](size_t k) { return sizes[order[k]]; });
    sizes = KNarrowColumn();
    view->m_mtime.fill(n, [&](size_t k) { return times[order[k]]; });
    times = KNarrowColumn();
    release(order);
    // Both pools in two passes through records (an entry's id, its folded name, then its own
    // name where that differs) grouped by ranges of ids: the first reads raw in its own order
    // and hands raw's names back behind it, the second writes each range in place and hands its
    // records back. Raw's names and the pools are never held whole at once.
    // Few ranges, so that the first pass does not touch a page of each for every chunk at once.
    const size_t slabs = std::max<size_t>(1, std::min<size_t>(4 * indexThreads(), n / 4096));
    auto slabOf = [&](uint32_t k) { return size_t(uint64_t(k) * slabs / n); };
    auto foldLen = [&](uint32_t k) {
        return size_t(view->m_foldOff[k + 1] - view->m_foldOff[k] - 1);
    };
    auto ownName = [&](uint32_t k) -> std::pair<uint32_t, size_t> {
        if (view->m_flags[k] & kEntrySameName)
            return {0, 0};
        const uint32_t r = view->m_ownName.rank(k);
        return {view->m_nameOff[r], size_t(view->m_nameOff[r + 1] - view->m_nameOff[r] - 1)};
    };
    // A record's size from raw's own columns, read in raw's order as these passes go: the
    // layout's would be read all over.
    auto recordSize = [&](uint32_t i) {
        const size_t nameSize = raw.nameEnd[i] - (i ? raw.nameEnd[i - 1] : 0);
        const uint32_t e = ends[i], j = i % kScanChunk;
        const size_t span =
            e & kRawName ? nameSize : (e - (j ? ends[i - 1] & ~kRawName : 0)) + nameSize;
        return KNameRecord::headerSize(span) + span;
    };
    std::vector<std::vector<uint64_t>> at(chunks, std::vector<uint64_t>(slabs, 0));
    parallelFor(chunks, [&](size_t c) {
        for (size_t i = c * kScanChunk, e = std::min(n, (c + 1) * kScanChunk); i < e; ++i)
            at[c][slabOf(newId[i])] += recordSize(uint32_t(i));
    });
    const std::vector<uint64_t> slabStart = groupStarts(at, slabs);
    KColumn<char> records(slabStart[slabs]);
    parallelFor(chunks, [&](size_t c) {
        const size_t first = c * kScanChunk, end = std::min(n, first + kScanChunk);
        if (first == end)
            return;  // no entries at all
        std::string folded;
        KNameFolder folder;
        for (size_t i = first; i < end; ++i) {
            const uint32_t k = newId[i];
            uint64_t& to = at[c][slabOf(k)];
            std::string_view f = raw.name(i);
            size_t own = 0;
            if (!(ends[i] & kRawName)) {
                folded.clear();
                folder.append(folded, f);
                own = f.size();
                f = folded;
            }
            char* names = KNameRecord::put(&records[to], k, f.size() + own);
            memcpy(names, f.data(), f.size());
            if (own)
                memcpy(names + f.size(), raw.name(i).data(), own);
            to = uint64_t(names + f.size() + own - records.data());
        }
        dropPages(reinterpret_cast<const char*>(ends.data() + first),
                  reinterpret_cast<const char*>(ends.data() + end));
        dropPages(raw.names.data() + (first ? raw.nameEnd[first - 1] : 0),
                  raw.names.data() + raw.nameEnd[end - 1]);
    });
    release(at);
    release(newId);
    release(raw.names);
    release(raw.nameEnd);
    release(ends);
    // Each range's records are read by two readers ahead of the writer, the lengths they carry
    // leading each to the next: the first fetches its entry's offsets, the second, holding them
    // by then, the place its folded name goes. Looked up only in turn, each miss waited on the
    // one before.
    auto fetchOffsets = [&](uint32_t k) {
        __builtin_prefetch(&view->m_foldOff[k]);
        __builtin_prefetch(&view->m_flags[k]);
    };
    auto fetchTarget = [&](uint32_t k) {
        __builtin_prefetch(&view->m_folded[view->m_foldOff[k]], 1);
        if (!(view->m_flags[k] & kEntrySameName))
            __builtin_prefetch(&view->m_nameOff[view->m_ownName.rank(k)]);
    };
    constexpr int kNear = 8, kFar = 16;
    parallelFor(slabs, [&](size_t sl) {
        const char *p = records.data() + slabStart[sl], *e = records.data() + slabStart[sl + 1];
        const char *near = p, *far = p;
        for (int a = 0; a < kFar && far < e; ++a)
            fetchOffsets(KNameRecord::skip(far));
        for (int a = 0; a < kNear && near < e; ++a)
            fetchTarget(KNameRecord::skip(near));
        const char* done = p;
        while (p < e) {
            if (p - done >= (1 << 18)) {
                dropPages(done, p);
                done = p;
            }
            if (far < e)
                fetchOffsets(KNameRecord::skip(far));
            if (near < e)
                fetchTarget(KNameRecord::skip(near));
            uint32_t k;
            size_t span;
            p = KNameRecord::get(p, &k, &span);
            const size_t f = foldLen(k);
            memcpy(&view->m_folded[view->m_foldOff[k]], p, f);
            view->m_folded[view->m_foldOff[k] + f] = '\0';
            const auto [off, own] = ownName(k);
            if (own) {
                memcpy(&view->m_names[off], p + f, own);
                view->m_names[off + own] = '\0';
            }
            p += span;
        }
        dropPages(done, e);
    });
    release(records);
    b.finish();
    return view;
}

namespace {

// The entries of a flat snapshot below any of tops, tops included, ascending. Folders first, by
// their ancestors (there are few of them, and shallow), then every entry by its own folder alone.
std::vector<uint32_t> subtreesOf(uint32_t n, const uint32_t* parent, const uint8_t* flags,
                                 std::vector<uint32_t> tops)
{
    std::vector<uint32_t> gone;
    bool dirs = false;
    for (uint32_t id : tops)
        if (id < n) {
            gone.push_back(id);
            dirs = dirs || (flags[id] & kEntryDir);
        }
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    if (!dirs)
        return gone;
    const size_t chunks = std::max<size_t>(1, (n + kScanChunk - 1) / kScanChunk);
    std::vector<uint8_t> marked(n, 0), below(n, 0);
    for (uint32_t id : gone)
        marked[id] = 1;
    parallelFor(chunks, [&](size_t c) {
        for (uint32_t id = uint32_t(c * kScanChunk),
                      e = uint32_t(std::min<size_t>(n, (c + 1) * kScanChunk));
             id < e; ++id)
            if (flags[id] & kEntryDir)
                for (uint32_t cur = id; cur != kNone; cur = parent[cur])
                    if (marked[cur]) {
                        below[id] = 1;
                        break;
                    }
    });
    std::vector<std::vector<uint32_t>> found(chunks);
    parallelFor(chunks, [&](size_t c) {
        for (uint32_t id = uint32_t(c * kScanChunk),
                      e = uint32_t(std::min<size_t>(n, (c + 1) * kScanChunk));
             id < e; ++id)
            if (marked[id] || (parent[id] != kNone && below[parent[id]]))
                found[c].push_back(id);
    });
    gone.clear();
    for (const std::vector<uint32_t>& f : found)
        gone.insert(gone.end(), f.begin(), f.end());
    return gone;
}

// A verdict for each of n items that may follow from the item's parent: step(k, next) gives
// kKeep or kDrop where k's own data decides, else 0 with next set to the item it follows. A
// chain that comes back on itself is dropped.
constexpr uint8_t kKeep = 1, kDrop = 2;
template <typename Step>
std::vector<uint8_t> verdictsAlongChains(size_t n, Step step)
{
    constexpr uint8_t kResolving = 3;
    std::vector<uint8_t> state(n, 0);
    std::vector<uint32_t> chain;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t cur = i;
        uint8_t verdict = 0;
        while (state[cur] == 0) {
            state[cur] = kResolving;
            chain.push_back(cur);
            uint32_t next = cur;
            verdict = step(cur, next);
            if (verdict)
                break;
            cur = next;
        }
        if (!verdict)
            verdict = state[cur] == kResolving ? kDrop : state[cur];
        for (uint32_t c : chain)
            state[c] = verdict;
        chain.clear();
    }
    return state;
}

// Which additions stay: a name, and a folder to go in that stays (oldParentOk for one of the
// snapshot's, else an addition that stays); parents may come in any order.
template <typename OldParentOk>
std::vector<uint8_t> acceptedAdditions(const std::vector<KIndexDelta::Added>& list,
                                       OldParentOk oldParentOk)
{
    return verdictsAlongChains(list.size(), [&](uint32_t k, uint32_t& next) -> uint8_t {
        const KIndexDelta::Added& a = list[k];
        if (a.name.empty())
            return kDrop;
        if (!a.parentIsNew)
            return oldParentOk(a.parent) ? kKeep : kDrop;
        if (a.parent >= list.size() || !(list[a.parent].flags & kEntryDir))
            return kDrop;
        next = a.parent;
        return 0;
    });
}

}  // namespace

// Lays out a flat snapshot with a change applied to a flat one. Kept entries are copied as
// blocks, in parallel: ids are name ranks, so the change moves the whole index once, but
// nothing more.
struct KFlatLayout
{
    const KIndexView& old;
    const KIndexDelta& delta;
    const uint32_t n;
    std::vector<uint32_t> gone;  // old ids, subtrees included, ascending

    // The additions that stay, in name order, and where each goes among the old entries.
    std::vector<uint8_t> addState;
    std::vector<std::string> addFolded;
    std::vector<uint32_t> addOrder, addAt;

    // The new order as pieces: runs of kept old entries, copied as blocks, and single additions;
    // as many as the change has parts, not as the index has entries.
    static constexpr uint32_t kAdded = 0x80000000u;
    struct Piece
    {
        uint32_t from, to;  // old ids, or kAdded | added index in from
        uint32_t at = 0;    // first new id
        uint64_t foldAt = 0, nameAt = 0;
        uint32_t ownAt = 0;  // own names before it
    };
    std::vector<Piece> pieces;
    uint32_t total = 0, ownTotal = 0;
    uint64_t foldTotal = 0, nameTotal = 0;

    // Blocks of at most kScanChunk old entries, each laid out on its own.
    struct Task
    {
        size_t piece;
        uint32_t from, to;
    };
    std::vector<Task> tasks;
    KColumn<uint32_t> newOfOld;
    std::vector<uint32_t> newOfAdded;

    KFlatLayout(const KIndexView& from, const KIndexDelta& change)
        : old(from),
          delta(change),
          n(uint32_t(from.m_parent.size())),
          gone(subtreesOf(n, from.m_parent.data(), from.m_flags.data(), change.removed))
    {
    }

    bool isGone(uint32_t id) const { return std::binary_search(gone.begin(), gone.end(), id); }
    int64_t addedParentNode(uint32_t i) const
    {
        const KIndexDelta::Added& a = delta.added[i];
        return int64_t(a.parentIsNew ? delta.added[a.parent].nodeId : old.m_nodeId[a.parent]);
    }
    uint32_t ownBefore(uint32_t id) const
    {
        return id == n ? uint32_t(old.m_nameOff.size() - 1) : old.m_ownName.rank(id);
    }

    std::shared_ptr<const KIndexView> make()
    {
        placeAdditions();
        planPieces();
        mapIds();
        auto view = std::make_shared<KIndexView>();
        copyKept(*view);
        writeAdditions(*view);
        finish(*view);
        return view;
    }

    void placeAdditions()
    {
        const size_t na = delta.added.size();
        addState = acceptedAdditions(delta.added, [&](uint32_t p) {
            return p < n && !isGone(p) && (old.m_flags[p] & kEntryDir);
        });
        addFolded.resize(na);
        for (uint32_t i = 0; i < na; ++i)
            if (addState[i] == kKeep) {
                addFolded[i] = foldName(delta.added[i].name);
                addOrder.push_back(i);
            }
        std::sort(addOrder.begin(), addOrder.end(), [&](uint32_t a, uint32_t b) {
            const int c = compareKey(addFolded[a], delta.added[a].name, addedParentNode(a),
                                     addFolded[b], delta.added[b].name, addedParentNode(b));
            return c ? c < 0 : a < b;
        });
        addAt.resize(addOrder.size());
        for (size_t k = 0; k < addOrder.size(); ++k) {
            const uint32_t a = addOrder[k];
            addAt[k] = old.firstAbove(addFolded[a], delta.added[a].name, addedParentNode(a),
                                      k ? addAt[k - 1] : 0);
        }
    }

    void planPieces()
    {
        size_t ai = 0, ri = 0;
        uint32_t cur = 0;
        for (;;) {
            while (ai < addOrder.size() && addAt[ai] == cur)
                pieces.push_back({kAdded | addOrder[ai++], 0});
            if (cur == n)
                break;
            if (ri < gone.size() && gone[ri] == cur) {
                ++ri;
                ++cur;
                continue;
            }
            uint32_t next = n;
            if (ai < addOrder.size())
                next = std::min(next, addAt[ai]);
            if (ri < gone.size())
                next = std::min(next, gone[ri]);
            pieces.push_back({cur, next});
            cur = next;
        }
        for (Piece& p : pieces) {
            p.at = total;
            p.foldAt = foldTotal;
            p.nameAt = nameTotal;
            p.ownAt = ownTotal;
            if (p.from & kAdded) {
                const uint32_t j = p.from & ~kAdded;
                const bool same = addFolded[j] == delta.added[j].name;
                total += 1;
                foldTotal += addFolded[j].size() + 1;
                nameTotal += same ? 0 : delta.added[j].name.size() + 1;
                ownTotal += same ? 0 : 1;
            } else {
                const uint32_t ra = ownBefore(p.from), rb = ownBefore(p.to);
                total += p.to - p.from;
                foldTotal += old.m_foldOff[p.to] - old.m_foldOff[p.from];
                nameTotal += old.m_nameOff[rb] - old.m_nameOff[ra];
                ownTotal += rb - ra;
            }
        }
    }

    void mapIds()
    {
        for (size_t i = 0; i < pieces.size(); ++i) {
            const Piece& p = pieces[i];
            if (p.from & kAdded)
                continue;
            for (uint32_t b = p.from; b < p.to;
                 b = uint32_t(std::min<size_t>(p.to, b + kScanChunk)))
                tasks.push_back({i, b, uint32_t(std::min<size_t>(p.to, b + kScanChunk))});
        }
        newOfOld.resize(n);
        newOfAdded.assign(delta.added.size(), kNone);
        parallelFor(tasks.size(), [&](size_t t) {
            const Task& k = tasks[t];
            const uint32_t shift = pieces[k.piece].at - pieces[k.piece].from;
            for (uint32_t id = k.from; id < k.to; ++id)
                newOfOld[id] = id + shift;
        });
        for (uint32_t id : gone)
            newOfOld[id] = kNone;
        for (const Piece& p : pieces)
            if (p.from & kAdded)
                newOfAdded[p.from & ~kAdded] = p.at;
    }

    void copyKept(KIndexView& v)
    {
        v.m_foldOff.resize(size_t(total) + 1);
        v.m_foldOff[total] = uint32_t(foldTotal);
        v.m_nameOff.resize(size_t(ownTotal) + 1);
        v.m_nameOff[ownTotal] = uint32_t(nameTotal);
        v.m_folded.resize(size_t(foldTotal));
        v.m_names.resize(size_t(nameTotal));
        v.m_parent.resize(total);
        v.m_flags.resize(total);
        v.m_nodeId.resize(total);
        v.m_size.m_narrow.resize(total);
        v.m_mtime.m_narrow.resize(total);
        parallelFor(tasks.size(), [&](size_t t) {
            const Task& k = tasks[t];
            const Piece& p = pieces[k.piece];
            const uint32_t at = p.at + (k.from - p.from);
            const uint32_t foldShift = uint32_t(p.foldAt) - old.m_foldOff[p.from];
            memcpy(&v.m_folded[old.m_foldOff[k.from] + foldShift],
                   old.m_folded.data() + old.m_foldOff[k.from],
                   old.m_foldOff[k.to] - old.m_foldOff[k.from]);
            for (uint32_t id = k.from; id < k.to; ++id)
                v.m_foldOff[at + (id - k.from)] = old.m_foldOff[id] + foldShift;
            const uint32_t ra = ownBefore(k.from), rb = ownBefore(k.to), r0 = ownBefore(p.from);
            const uint32_t nameShift = uint32_t(p.nameAt) - old.m_nameOff[r0];
            if (rb > ra)  // with no name of their own in the block, the pools may be empty
                memcpy(&v.m_names[old.m_nameOff[ra] + nameShift],
                       old.m_names.data() + old.m_nameOff[ra],
                       old.m_nameOff[rb] - old.m_nameOff[ra]);
            for (uint32_t r = ra; r < rb; ++r)
                v.m_nameOff[p.ownAt + (r - r0)] = old.m_nameOff[r] + nameShift;
            const size_t len = k.to - k.from;
            memcpy(&v.m_flags[at], &old.m_flags[k.from], len);
            memcpy(&v.m_nodeId[at], &old.m_nodeId[k.from], len * sizeof(uint32_t));
            memcpy(&v.m_size.m_narrow[at], &old.m_size.m_narrow[k.from], len * sizeof(uint32_t));
            memcpy(&v.m_mtime.m_narrow[at], &old.m_mtime.m_narrow[k.from], len * sizeof(uint32_t));
            for (uint32_t id = k.from; id < k.to; ++id) {
                const uint32_t parent = old.m_parent[id];
                v.m_parent[at + (id - k.from)] = parent == kNone ? kNone : newOfOld[parent];
            }
        });
    }

    void writeAdditions(KIndexView& v)
    {
        // New sizes and times, the last given for an entry winning; by new id.
        std::vector<std::pair<uint32_t, int64_t>> sizes, times;
        for (const KIndexDelta::Changed& c : delta.changed) {
            if (c.id < n && newOfOld[c.id] != kNone) {
                sizes.emplace_back(newOfOld[c.id], c.size);
                times.emplace_back(newOfOld[c.id], c.mtime);
            }
        }
        uint32_t addedMax = 0;
        for (const Piece& p : pieces) {
            if (!(p.from & kAdded))
                continue;
            const uint32_t j = p.from & ~kAdded;
            const KIndexDelta::Added& a = delta.added[j];
            const std::string& folded = addFolded[j];
            const bool same = folded == a.name;
            memcpy(&v.m_folded[p.foldAt], folded.data(), folded.size());
            v.m_folded[p.foldAt + folded.size()] = '\0';
            v.m_foldOff[p.at] = uint32_t(p.foldAt);
            if (!same) {
                memcpy(&v.m_names[p.nameAt], a.name.data(), a.name.size());
                v.m_names[p.nameAt + a.name.size()] = '\0';
                v.m_nameOff[p.ownAt] = uint32_t(p.nameAt);
            }
            v.m_flags[p.at] =
                same ? uint8_t(a.flags | kEntrySameName) : uint8_t(a.flags & ~kEntrySameName);
            v.m_nodeId[p.at] = a.nodeId;
            v.m_parent[p.at] = a.parentIsNew ? newOfAdded[a.parent] : newOfOld[a.parent];
            sizes.emplace_back(p.at, a.size);
            times.emplace_back(p.at, a.mtime);
            addedMax = std::max(addedMax, a.nodeId);
        }
        v.m_size.moveFrom(old.m_size, newOfOld.data(), std::move(sizes));
        v.m_mtime.moveFrom(old.m_mtime, newOfOld.data(), std::move(times));
        v.m_ownName.assignWords(ownNameWords(v.m_flags.data(), total));
        for (uint32_t r : old.m_roots)
            if (newOfOld[r] != kNone)
                v.m_roots.push_back(newOfOld[r]);
        for (const Piece& p : pieces)
            if ((p.from & kAdded) && (v.m_flags[p.at] & kEntryRoot))
                v.m_roots.push_back(p.at);
        std::sort(v.m_roots.begin(), v.m_roots.end());
        v.m_maxNodeId = std::max(old.m_maxNodeId, addedMax);
        v.m_live = total;
    }

    void finish(KIndexView& v)
    {
        // Most changes touch files only: the folders, their order and their paths stay.
        bool foldersSame = true;
        for (uint32_t i = 0; i < addState.size() && foldersSame; ++i)
            foldersSame = !(addState[i] == kKeep && (delta.added[i].flags & kEntryDir));
        for (size_t i = 0; i < gone.size() && foldersSame; ++i)
            foldersSame = !(old.m_flags[gone[i]] & kEntryDir);
        if (foldersSame)
            v.inheritDirPaths(old, newOfOld.data());
    }
};

std::shared_ptr<const KIndexView> KIndexView::applyFlat(const KIndexDelta& delta) const
{
    return KFlatLayout(*this, delta).make();
}

uint32_t KIndexView::firstAbove(std::string_view folded, std::string_view name,
                                int64_t parentNodeId, uint32_t lo) const
{
    uint32_t hi = uint32_t(m_parent.size());
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (compareKey(folded, name, parentNodeId, foldedView(mid), nameView(mid),
                       parentNode(mid)) < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Makes the snapshot after a change from the one before: the change joined with what that
// snapshot's layer already holds against the base, in phases: removals, new sizes and times,
// additions, then the layer (or a flat snapshot, once the layer would hold too much).
struct KLayerMaker
{
    const KIndexView& v;     // the snapshot changed
    const KIndexView& base;  // its base, or itself when flat
    const KIndexView::Layer* old;
    const uint32_t first;  // the base's id end: the layer's ids start there
    const uint32_t oldCount;

    std::vector<uint32_t> gone;                          // base ids, ascending
    std::vector<KIndexDelta::Changed> changed;           // base ids
    std::vector<uint8_t> dropped;                        // by old layer entry
    std::vector<std::pair<int64_t, int64_t>> oldValues;  // size and time, by old layer entry
    std::vector<const KIndexDelta::Added*> added;        // accepted, in the delta's order
    std::vector<uint32_t> addedIndex;  // by delta.added index: index into added, or kNone

    explicit KLayerMaker(const KIndexView& view)
        : v(view),
          base(view.m_base ? *view.m_base : view),
          old(view.m_layer.get()),
          first(view.m_base ? view.m_first : view.idEnd()),
          oldCount(view.m_base ? uint32_t(view.m_parent.size()) : 0)
    {
        if (old) {
            gone = old->gone;
            changed = old->changed;
        }
        dropped.assign(oldCount, 0);
        oldValues.resize(oldCount);
        for (uint32_t k = 0; k < oldCount; ++k)
            oldValues[k] = {v.m_size[k], v.m_mtime[k]};
    }

    bool baseGone(uint32_t id) const { return std::binary_search(gone.begin(), gone.end(), id); }
    // An entry of v that is still one after the removals.
    bool survives(uint32_t id) const
    {
        if (id < first)
            return id < base.idEnd() && !baseGone(id);
        return id - first < oldCount && !dropped[id - first];
    }

    void remove(const std::vector<uint32_t>& ids, std::vector<uint32_t>* removedNodeIds)
    {
        std::vector<uint32_t> tops;
        for (uint32_t id : ids) {
            if (!v.has(id))
                continue;
            if (id < first)
                tops.push_back(id);
            else
                dropped[id - first] = 1;
        }
        std::vector<uint32_t> below = subtreesOf(uint32_t(base.m_parent.size()),
                                                 base.m_parent.data(), base.m_flags.data(), tops);
        // Entries gone before are not gone again.
        std::vector<uint32_t> now;
        std::set_difference(below.begin(), below.end(), gone.begin(), gone.end(),
                            std::back_inserter(now));
        std::vector<uint32_t> all;
        std::set_union(gone.begin(), gone.end(), now.begin(), now.end(), std::back_inserter(all));
        gone.swap(all);
        if (removedNodeIds)
            for (uint32_t id : now)
                removedNodeIds->push_back(base.nodeId(id));
        // A layer entry goes with its folder; parents may lie anywhere in the layer.
        const std::vector<uint8_t> state =
            verdictsAlongChains(oldCount, [&](uint32_t k, uint32_t& next) -> uint8_t {
                if (dropped[k])
                    return kDrop;
                const uint32_t p = v.m_parent[k];
                if (p == kNone || p < first)
                    return p != kNone && baseGone(p) ? kDrop : kKeep;
                next = p - first;
                return 0;
            });
        for (uint32_t k = 0; k < oldCount; ++k) {
            dropped[k] = state[k] == kDrop;
            if (dropped[k] && removedNodeIds)
                removedNodeIds->push_back(v.m_nodeId[k]);
        }
        changed.erase(std::remove_if(changed.begin(), changed.end(),
                                     [&](const KIndexDelta::Changed& c) { return baseGone(c.id); }),
                      changed.end());
    }

    void change(const std::vector<KIndexDelta::Changed>& values)
    {
        std::vector<KIndexDelta::Changed> more;
        for (const KIndexDelta::Changed& c : values) {
            if (!v.has(c.id) || !survives(c.id))
                continue;
            if (c.id < first)
                more.push_back(c);
            else
                oldValues[c.id - first] = {c.size, c.mtime};
        }
        if (more.empty())
            return;
        // The last value given for an entry wins, over the layer's too.
        more.insert(more.begin(), changed.begin(), changed.end());
        std::stable_sort(more.begin(), more.end(),
                         [](const auto& a, const auto& b) { return a.id < b.id; });
        changed.clear();
        for (const KIndexDelta::Changed& c : more)
            if (!changed.empty() && changed.back().id == c.id)
                changed.back() = c;
            else
                changed.push_back(c);
    }

    void add(const std::vector<KIndexDelta::Added>& list)
    {
        const size_t na = list.size();
        const std::vector<uint8_t> state = acceptedAdditions(
            list, [&](uint32_t p) { return v.has(p) && survives(p) && v.isDir(p); });
        addedIndex.assign(na, kNone);
        for (uint32_t i = 0; i < na; ++i)
            if (state[i] == kKeep) {
                addedIndex[i] = uint32_t(added.size());
                added.push_back(&list[i]);
            }
    }

    // One entry of the next layer, from the old layer or from the change.
    struct Entry
    {
        std::string_view folded, name;
        std::string foldedOwn;  // for additions
        uint32_t parent;        // an id of v (base or old layer), or kAdded | index into added
        int64_t parentNode;
        int64_t size, mtime;
        uint8_t flags;
        uint32_t node;
        uint32_t at;  // base entries before it
    };
    static constexpr uint32_t kAdded = 0x80000000u;

    int compare(const Entry& a, const Entry& b) const
    {
        if (a.at != b.at)
            return a.at < b.at ? -1 : 1;
        return compareKey(a.folded, a.name, a.parentNode, b.folded, b.name, b.parentNode);
    }

    std::vector<Entry> entries()
    {
        std::vector<Entry> kept, made;
        std::vector<uint32_t> keptFrom;
        for (uint32_t k = 0; k < oldCount; ++k) {
            if (dropped[k])
                continue;
            keptFrom.push_back(k);
            const uint32_t p = v.m_parent[k];
            kept.push_back(Entry{v.localFolded(k),
                                 v.localName(k),
                                 {},
                                 p,
                                 p == kNone ? -1 : int64_t(v.nodeId(p)),
                                 oldValues[k].first,
                                 oldValues[k].second,
                                 uint8_t(v.m_flags[k] & (kEntryDir | kEntryLocal | kEntryRoot)),
                                 v.m_nodeId[k],
                                 old->at[k]});
        }
        made.resize(added.size());
        for (size_t i = 0; i < added.size(); ++i) {
            const KIndexDelta::Added& a = *added[i];
            Entry& e = made[i];
            e.foldedOwn = foldName(a.name);
            e.name = a.name;
            e.parent = a.parentIsNew ? kAdded | addedIndex[a.parent] : a.parent;
            e.parentNode =
                a.parentIsNew ? int64_t(added[addedIndex[a.parent]]->nodeId) : v.nodeId(a.parent);
            e.size = a.size;
            e.mtime = a.mtime;
            e.flags = a.flags;
            e.node = a.nodeId;
        }
        for (Entry& e : made) {
            e.folded = e.foldedOwn;
            // Before the first base entry above it: base ids, removed ones included, are in
            // name order.
            e.at = base.firstAbove(e.folded, e.name, e.parentNode, 0);
        }
        std::vector<uint32_t> order(made.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            const int c = compare(made[a], made[b]);
            return c ? c < 0 : a < b;
        });
        // Both in name order: merged, with every parent as its place in the result.
        std::vector<Entry> out;
        out.reserve(kept.size() + made.size());
        std::vector<uint32_t> placeOfOld(oldCount, kNone), placeOfAdded(made.size(), kNone);
        size_t i = 0, j = 0;
        while (i < kept.size() || j < order.size()) {
            const bool takeOld =
                j == order.size() || (i < kept.size() && compare(kept[i], made[order[j]]) <= 0);
            if (takeOld) {
                placeOfOld[keptFrom[i]] = uint32_t(out.size());
                out.push_back(std::move(kept[i++]));
            } else {
                placeOfAdded[order[j]] = uint32_t(out.size());
                out.push_back(std::move(made[order[j++]]));
                out.back().folded = out.back().foldedOwn;
            }
        }
        for (Entry& e : out) {
            if (e.parent == kNone)
                continue;
            if (e.parent & kAdded)
                e.parent = kAdded | placeOfAdded[e.parent & ~kAdded];
            else if (e.parent >= first)
                e.parent = kAdded | placeOfOld[e.parent - first];
        }
        return out;
    }

    std::shared_ptr<const KIndexView> make()
    {
        std::vector<Entry> list = entries();
        std::shared_ptr<const KIndexView> baseRef = base.weak_from_this().lock();
        if (!baseRef || gone.size() + changed.size() + list.size() > KIndexView::kLayerLimit) {
            KIndexDelta flat;
            flat.removed = gone;
            flat.changed = changed;
            for (const Entry& e : list) {
                KIndexDelta::Added a;
                a.name = std::string(e.name);
                a.parentIsNew = e.parent != kNone && (e.parent & kAdded);
                a.parent = a.parentIsNew ? e.parent & ~kAdded : e.parent;
                a.size = e.size;
                a.mtime = e.mtime;
                a.flags = e.flags;
                a.nodeId = e.node;
                flat.added.push_back(std::move(a));
            }
            return base.applyFlat(flat);
        }
        auto view = std::make_shared<KIndexView>();
        KIndexView& out = *view;
        out.m_base = baseRef;
        out.m_first = first;
        auto layer = std::make_unique<KIndexView::Layer>();
        layer->gone = std::move(gone);
        layer->changed = std::move(changed);
        for (const Entry& e : list)
            layer->at.push_back(e.at);
        out.m_layer = std::move(layer);
        KIndexBuilder{out}.layout(list.size(), [&](size_t k) {
            const Entry& e = list[k];
            const uint32_t p = e.parent == kNone   ? kNone
                               : e.parent & kAdded ? first + (e.parent & ~kAdded)
                                                   : e.parent;
            return KIndexBuilder::Item{e.folded, e.name, p, e.size, e.mtime, e.flags, e.node};
        });
        out.m_maxNodeId = std::max(out.m_maxNodeId, base.m_maxNodeId);
        for (uint32_t r : base.m_roots)
            if (!out.isGone(r))
                out.m_roots.push_back(r);
        for (uint32_t k = 0; k < list.size(); ++k)
            if (list[k].flags & kEntryRoot)
                out.m_roots.push_back(first + k);
        std::sort(out.m_roots.begin(), out.m_roots.end(),
                  [&](uint32_t a, uint32_t b) { return out.orderKey(a) < out.orderKey(b); });
        out.m_live = uint32_t(base.count() - out.m_layer->gone.size() + list.size());
        return view;
    }
};

std::shared_ptr<const KIndexView> KIndexView::apply(const KIndexDelta& delta,
                                                    std::vector<uint32_t>* removedNodeIds) const
{
    KLayerMaker maker(*this);
    maker.remove(delta.removed, removedNodeIds);
    maker.change(delta.changed);
    maker.add(delta.added);
    return maker.make();
}

size_t KIndexView::layerChanges() const
{
    return m_layer ? m_layer->changes() : 0;
}

std::shared_ptr<const KIndexView> KIndexView::merged() const
{
    if (!m_base)
        return shared_from_this();
    KIndexDelta delta;
    delta.removed = m_layer->gone;
    delta.changed = m_layer->changed;
    for (uint32_t k = 0; k < m_parent.size(); ++k) {
        KIndexDelta::Added a;
        a.name = std::string(localName(k));
        const uint32_t p = m_parent[k];
        a.parentIsNew = p != kNone && p >= m_first;
        a.parent = a.parentIsNew ? p - m_first : p;
        a.size = m_size[k];
        a.mtime = m_mtime[k];
        a.flags = flags(m_first + k);
        a.nodeId = m_nodeId[k];
        delta.added.push_back(std::move(a));
    }
    return m_base->applyFlat(delta);
}

std::shared_ptr<const KIndexView> KIndexView::rebased(
    const KIndexView& from, const std::shared_ptr<const KIndexView>& merged) const
{
    if (this == &from)
        return merged;
    if (!m_base || m_base != from.m_base || !merged || merged->m_base ||
        merged->count() != from.count())
        return nullptr;
    const Layer& was = *from.m_layer;
    const Layer& now = *m_layer;
    // Where an entry of from lies in merged: ids are name ranks there, so a base entry moves
    // down by the base entries gone before it and up by the layer's entries placed before it.
    auto goneBelow = [&](uint32_t b) {
        return uint32_t(std::lower_bound(was.gone.begin(), was.gone.end(), b) - was.gone.begin());
    };
    auto ofBase = [&](uint32_t b) {
        const auto before = std::upper_bound(was.at.begin(), was.at.end(), b) - was.at.begin();
        return uint32_t(b - goneBelow(b) + before);
    };
    auto ofLayer = [&](uint32_t k) { return was.at[k] - goneBelow(was.at[k]) + k; };
    // Node ids are the one key both sides share: any id that lands elsewhere means merged is
    // not what this code takes it for, and the merge is better dropped than trusted.
    bool sound = true;
    auto checked = [&](uint32_t id, uint32_t node) {
        sound = sound && id < merged->idEnd() && merged->nodeId(id) == node;
        return id;
    };

    const uint32_t wasCount = uint32_t(from.m_parent.size()), nowCount = uint32_t(m_parent.size());
    std::unordered_map<uint32_t, uint32_t> wasOfNode;
    wasOfNode.reserve(wasCount);
    for (uint32_t k = 0; k < wasCount; ++k)
        wasOfNode.emplace(from.m_nodeId[k], k);
    KIndexDelta delta;
    std::vector<uint8_t> kept(wasCount, 0);
    std::vector<uint32_t> mergedOf(nowCount, kNone), addedOf(nowCount, kNone);
    uint32_t additions = 0;
    for (uint32_t j = 0; j < nowCount; ++j) {
        const auto it = wasOfNode.find(m_nodeId[j]);
        if (it == wasOfNode.end()) {
            addedOf[j] = additions++;
            continue;
        }
        const uint32_t k = it->second;
        kept[k] = 1;
        mergedOf[j] = checked(ofLayer(k), m_nodeId[j]);
        if (m_size[j] != from.m_size[k] || m_mtime[j] != from.m_mtime[k])
            delta.changed.push_back({mergedOf[j], m_size[j], m_mtime[j]});
    }
    for (uint32_t k = 0; k < wasCount; ++k)
        if (!kept[k])
            delta.removed.push_back(checked(ofLayer(k), from.m_nodeId[k]));
    // Base entries gone stay gone, so those gone since from are the difference.
    std::vector<uint32_t> goneSince;
    std::set_difference(now.gone.begin(), now.gone.end(), was.gone.begin(), was.gone.end(),
                        std::back_inserter(goneSince));
    for (uint32_t b : goneSince)
        delta.removed.push_back(checked(ofBase(b), m_base->nodeId(b)));
    for (const KIndexDelta::Changed& c : now.changed)
        if (from.size(c.id) != c.size || from.mtime(c.id) != c.mtime)
            delta.changed.push_back({checked(ofBase(c.id), m_base->nodeId(c.id)), c.size, c.mtime});
    delta.added.reserve(additions);
    for (uint32_t j = 0; j < nowCount; ++j) {
        if (addedOf[j] == kNone)
            continue;
        KIndexDelta::Added a;
        a.name = std::string(localName(j));
        const uint32_t p = m_parent[j];
        if (p == kNone) {
            a.parent = kNone;
        } else if (p < m_first) {
            a.parent = checked(ofBase(p), m_base->nodeId(p));
        } else if (addedOf[p - m_first] != kNone) {
            a.parentIsNew = true;
            a.parent = addedOf[p - m_first];
        } else {
            a.parent = mergedOf[p - m_first];
        }
        a.size = m_size[j];
        a.mtime = m_mtime[j];
        a.flags = flags(m_first + j);
        a.nodeId = m_nodeId[j];
        delta.added.push_back(std::move(a));
    }
    if (!sound)
        return nullptr;
    return delta.isEmpty() ? merged : merged->apply(delta);
}

void KIndexView::inheritDirPaths(const KIndexView& old, const uint32_t* newOfOld)
{
    KRankedBits folders;
    bool made = false;
    auto inherit = [&](const std::atomic<bool>& ready, const std::unique_ptr<DirPaths>& from,
                       std::once_flag& once, std::unique_ptr<DirPaths>& to,
                       std::atomic<bool>& toReady) {
        if (!ready.load(std::memory_order_acquire))
            return;
        if (!made) {
            folders.assign(m_parent.size(), [&](size_t id) { return m_flags[id] & kEntryDir; });
            made = true;
        }
        auto d = std::make_unique<DirPaths>();
        d->paths = from->paths;
        d->folders = folders;
        d->ids.reserve(from->ids.size());
        for (uint32_t id : from->ids)
            d->ids.push_back(newOfOld[id]);
        std::call_once(once, [&] {
            to = std::move(d);
            toReady.store(true, std::memory_order_release);
        });
    };
    inherit(old.m_dirPathsReady, old.m_dirPaths, m_dirPathsOnce, m_dirPaths, m_dirPathsReady);
    inherit(old.m_folderPathsReady, old.m_folderPaths, m_folderPathsOnce, m_folderPaths,
            m_folderPathsReady);
}

void KIndexView::parentPaths(const uint32_t* ids, size_t n, std::string_view* out) const
{
    // Apart from the folder lookups: the misses of one entry then wait behind the next one's.
    const DirPaths& d = folderPaths();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = has(ids[i]) ? parent(ids[i]) : kNone;
        const uint32_t rank = p == kNone ? kNone : d.rank(p);
        if (rank == kNone) {
            out[i] = std::string_view();
            continue;
        }
        out[i] = d.at(rank);
        __builtin_prefetch(out[i].data());
    }
}

void KIndexView::joinPath(std::string_view dir, std::string_view name, std::string& out)
{
    if (dir.empty()) {
        out.assign(name.data(), name.size());
        return;
    }
    const bool slash = dir.back() != '/';
    out.resize(dir.size() + (slash ? 1 : 0) + name.size());
    char* p = &out[0];
    memcpy(p, dir.data(), dir.size());
    p += dir.size();
    if (slash)
        *p++ = '/';
    memcpy(p, name.data(), name.size());
}

void KIndexView::assignPath(uint32_t id, std::string& out) const
{
    std::string_view dir;
    parentPaths(&id, 1, &dir);
    joinPath(dir, has(id) ? nameView(id) : std::string_view(), out);
}

std::string KIndexView::path(uint32_t id) const
{
    std::string p;
    assignPath(id, p);
    return p;
}

int64_t KIndexView::parentNode(uint32_t id) const
{
    const uint32_t p = parent(id);
    return p == kNone ? -1 : int64_t(nodeId(p));
}

std::optional<uint32_t> KIndexView::findChild(uint32_t parentId, std::string_view name) const
{
    if (!has(parentId))
        return std::nullopt;
    if (parentId < m_first) {
        const std::optional<uint32_t> inBase = m_base->findChild(parentId, name);
        if (inBase && !isGone(*inBase))
            return inBase;
    }
    const std::string folded = foldName(name.data(), name.size());
    const int64_t node = nodeId(parentId);
    const uint32_t n = uint32_t(m_parent.size());
    auto localParentNode = [&](uint32_t k) {
        return m_parent[k] == kNone ? int64_t(-1) : int64_t(nodeId(m_parent[k]));
    };
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (compareKey(localFolded(mid), localName(mid), localParentNode(mid), folded, name, node) <
            0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < n && m_parent[lo] == parentId && localName(lo) == name)
        return m_first + lo;
    return std::nullopt;
}

std::optional<uint32_t> KIndexView::findPath(const std::string& path) const
{
    std::optional<uint32_t> best;
    size_t bestLen = 0;
    for (uint32_t r : m_roots) {
        const std::string_view root = nameView(r);
        const bool below = path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                           (root.back() == '/' || path[root.size()] == '/');
        if ((path == root || below) && root.size() >= bestLen) {
            best = r;
            bestLen = root.size();
        }
    }
    if (!best)
        return std::nullopt;
    uint32_t cur = *best;
    size_t pos = bestLen;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == '/')
            ++pos;
        if (pos >= path.size())
            break;
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::optional<uint32_t> child =
            findChild(cur, std::string_view(path).substr(pos, end - pos));
        if (!child)
            return std::nullopt;
        cur = *child;
        pos = end;
    }
    return cur;
}

std::optional<uint32_t> KIndexView::findDir(const std::string& path) const
{
    std::optional<uint32_t> id = findPath(path);
    if (id && !isDir(*id))
        return std::nullopt;
    return id;
}

bool KIndexView::isBelow(uint32_t id, uint32_t dirId) const
{
    if (!has(id))
        return false;
    for (uint32_t cur = parent(id); cur != kNone; cur = parent(cur))
        if (cur == dirId)
            return true;
    return false;
}

namespace {

// A stable LSD radix sort of ids by key(id): among equal keys the ids keep their order. Digits
// that are the same throughout are skipped, so small values cost few passes.
// The same with keys[i] the key of ids[i].
template <typename Key>
void radixSortByKeys(std::vector<uint32_t>& ids, std::vector<Key> keys)
{
    constexpr int kBits = 11;
    constexpr size_t kBuckets = size_t(1) << kBits;
    constexpr int kDigits = int(sizeof(Key) * 8 + kBits - 1) / kBits;
    const size_t m = ids.size();
    if (m < 2)
        return;
    auto digit = [](Key k, int d) { return size_t((k >> (d * kBits)) & (kBuckets - 1)); };
    // Long lists in parts, one per thread: each counts and moves its own keys, to places that
    // put the parts one after the other within each bucket, so the sort stays stable.
    const size_t parts =
        std::max<size_t>(1, std::min<size_t>(indexThreads(), m / kRadixPartEntries));
    auto begin = [&](size_t p) { return m * p / parts; };
    std::vector<uint32_t> counts(parts * kDigits * kBuckets, 0);
    auto countsOf = [&](size_t p, int d) { return &counts[(p * kDigits + size_t(d)) * kBuckets]; };
    parallelFor(parts, [&](size_t p) {
        for (size_t i = begin(p), e = begin(p + 1); i < e; ++i)
            for (int d = 0; d < kDigits; ++d)
                ++countsOf(p, d)[digit(keys[i], d)];
    });
    std::vector<Key> keysOut(m);
    std::vector<uint32_t> idsOut(m);
    bool moved = false;
    for (int d = 0; d < kDigits; ++d) {
        size_t same = 0;
        for (size_t p = 0; p < parts; ++p)
            same += countsOf(p, d)[digit(keys[0], d)];
        if (same == m)
            continue;
        // A part's keys are others once a digit has moved them; the totals stay.
        if (moved && parts > 1) {
            parallelFor(parts, [&](size_t p) {
                uint32_t* count = countsOf(p, d);
                std::fill(count, count + kBuckets, 0);
                for (size_t i = begin(p), e = begin(p + 1); i < e; ++i)
                    ++count[digit(keys[i], d)];
            });
        }
        uint32_t pos = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            for (size_t p = 0; p < parts; ++p) {
                uint32_t& count = countsOf(p, d)[b];
                const uint32_t c = count;
                count = pos;
                pos += c;
            }
        }
        parallelFor(parts, [&](size_t p) {
            uint32_t* count = countsOf(p, d);
            for (size_t i = begin(p), e = begin(p + 1); i < e; ++i) {
                const uint32_t at = count[digit(keys[i], d)]++;
                keysOut[at] = keys[i];
                idsOut[at] = ids[i];
            }
        });
        keys.swap(keysOut);
        ids.swap(idsOut);
        moved = true;
    }
}

template <typename Key, typename KeyOf>
void radixSortBy(std::vector<uint32_t>& ids, KeyOf key)
{
    std::vector<Key> keys(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        keys[i] = key(ids[i]);
    radixSortByKeys(ids, std::move(keys));
}

}  // namespace

std::vector<uint32_t> KIndexView::sorted(std::vector<uint32_t> ids, SortKey key,
                                         bool descending) const
{
    // Name order first: the tie order of the other keys.
    ids = inNameOrder(std::move(ids));
    if (key != SortKey::Name) {
        const bool bySize = key == SortKey::Size;
        const KIndexView& flat = m_base ? *m_base : *this;
        const KNarrowColumn& column = bySize ? flat.m_size : flat.m_mtime;
        if (!m_base && column.allNarrow()) {
            radixSortBy<uint32_t>(ids, [&](uint32_t id) { return column.narrow(id); });
        } else {
            // Base ids come in ascending order: their new values are found in one pass.
            const std::vector<KIndexDelta::Changed> none;
            const std::vector<KIndexDelta::Changed>& changed = m_base ? m_layer->changed : none;
            const KNarrowColumn& own = bySize ? m_size : m_mtime;
            std::vector<uint64_t> keys(ids.size());
            size_t c = 0;
            for (size_t i = 0; i < ids.size(); ++i) {
                const uint32_t id = ids[i];
                int64_t value;
                if (id >= m_first) {
                    value = own[id - m_first];
                } else {
                    while (c < changed.size() && changed[c].id < id)
                        ++c;
                    value = c < changed.size() && changed[c].id == id
                                ? (bySize ? changed[c].size : changed[c].mtime)
                                : column[id];
                }
                keys[i] = uint64_t(value) ^ (uint64_t(1) << 63);  // signed order
            }
            radixSortByKeys(ids, std::move(keys));
        }
    }
    if (descending)
        std::reverse(ids.begin(), ids.end());
    return ids;
}

namespace {

// The text a hit's name is ranked against: the first plain term the hits must contain.
std::optional<std::string> relevanceText(const KQuery& query)
{
    for (const KQuery::Term& t : query.terms()) {
        if (t.negated || t.alternatives.size() != 1)
            continue;
        const KQuery::Alternative& a = t.alternatives[0];
        if (a.kind == KQuery::Kind::Text && !a.wildcard && !a.path)
            return a.exact ? foldName(a.text) : a.text;
    }
    return std::nullopt;
}

bool isWordChar(char c)
{
    return static_cast<unsigned char>(c) >= 0x80 || isDigit(c) || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

// 0 equal, 1 starts with it, 2 a word starts with it, 3 anything else.
uint32_t relevanceClass(std::string_view name, std::string_view text)
{
    const size_t dot = name.rfind('.');
    if (name == text || (dot != std::string_view::npos && dot > 0 && name.substr(0, dot) == text))
        return 0;
    if (name.compare(0, text.size(), text) == 0)
        return 1;
    for (size_t at = name.find(text, 1); at != std::string_view::npos; at = name.find(text, at + 1))
        if (!isWordChar(name[at - 1]))
            return 2;
    return 3;
}

}  // namespace

std::vector<uint32_t> KIndexView::byRelevance(std::vector<uint32_t> ids, const KQuery& query) const
{
    const std::optional<std::string> text = relevanceText(query);
    std::vector<uint64_t> keys(ids.size());
    const size_t chunks = (ids.size() + kScanChunk - 1) / kScanChunk;
    // A folder's value is the number of folders from it up to its root, at most 255.
    const KFolderValues depths(*this, ids.size());
    auto deeper = [](uint32_t, uint8_t above) { return uint8_t(std::min(255, above + 1)); };
    parallelFor(chunks, [&](size_t c) {
        std::vector<uint32_t> chain;
        for (size_t i = c * kScanChunk, e = std::min(ids.size(), i + kScanChunk); i < e; ++i) {
            const uint32_t id = ids[i];
            const uint64_t depth = depths.of(parent(id), 0, deeper, chain);
            const uint64_t cls = text ? relevanceClass(foldedView(id), *text) : 3;
            const int64_t t = std::clamp<int64_t>(mtime(id), 0, 0xffffffffll);
            keys[i] = cls << 40 | depth << 32 | (0xffffffffull - uint64_t(t));
        }
    });
    radixSortByKeys(ids, std::move(keys));
    return ids;
}

size_t KIndexView::memoryBytes() const
{
    auto vec = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    size_t bytes = sizeof(*this) + m_names.capacity() + m_folded.capacity() + vec(m_nameOff) +
                   m_ownName.memoryBytes() + vec(m_foldOff) + vec(m_parent) + m_size.memoryBytes() +
                   m_mtime.memoryBytes() + vec(m_flags) + vec(m_nodeId) + vec(m_roots);
    for (const std::unique_ptr<DirPaths>* d : {&m_dirPaths, &m_folderPaths})
        if (*d)
            bytes += (*d)->memoryBytes();
    if (m_base)
        bytes +=
            m_base->memoryBytes() + vec(m_layer->gone) + vec(m_layer->changed) + vec(m_layer->at);
    return bytes;
}

}  // namespace server
}  // namespace ktarvex
