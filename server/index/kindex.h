#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/kquery.h"
#include "ktarvexsearch.h"

namespace ktarvex {
namespace server {

// Tests and tools that use this namespace name the shared enums through it.
using ktarvex::SearchMode;
using ktarvex::SortKey;

// A vector whose resize leaves new elements uninitialized: a layout writes every one of them,
// in parallel, and zeroing hundreds of megabytes first on one thread cost more than the copy.
template <typename T>
struct KNoInitAllocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = KNoInitAllocator<U>;
    };
    KNoInitAllocator() = default;
    template <typename U>
    KNoInitAllocator(const KNoInitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using KColumn = std::vector<T, KNoInitAllocator<T>>;

struct KHits
{
    std::vector<uint32_t> dirs, files;  // entry ids, in name order
};

enum KEntryFlag : uint8_t
{
    kEntryDir = 1,
    kEntryLocal = 2,     // on a local (non-network) file system
    kEntryRoot = 4,      // a configured root: its name is its full path; never a hit
    kEntrySameName = 8,  // name equals its folded form (stored once)
};

// Entries as collected by a walk or loaded from the database, before they are laid out for
// searching. Parents are indexes into the same list (kNoParent for roots).
struct KRawEntries
{
    static constexpr uint32_t kNoParent = 0xffffffffu;
    std::string names;              // concatenated
    std::vector<uint32_t> nameEnd;  // end offset of each name in names
    std::vector<uint32_t> parent;
    std::vector<int64_t> size, mtime;
    std::vector<uint8_t> flags;    // kEntryDir | kEntryLocal | kEntryRoot
    std::vector<uint32_t> nodeId;  // stable key in the database

    size_t count() const { return parent.size(); }
    std::string_view name(size_t i) const
    {
        const uint32_t b = i ? nameEnd[i - 1] : 0;
        return std::string_view(names.data() + b, nameEnd[i] - b);
    }
    void add(std::string_view name, uint32_t parentIndex, int64_t size, int64_t mtime,
             uint8_t flags, uint32_t nodeId);
    void append(const KRawEntries& other, uint32_t parentOffset);
};

// Changes to apply to a snapshot; ids refer to the old snapshot.
struct KIndexDelta
{
    struct Added
    {
        std::string name;
        uint32_t parent;  // old id, or index into added when parentIsNew
        bool parentIsNew = false;
        int64_t size = 0, mtime = 0;
        uint8_t flags = 0;
        uint32_t nodeId = 0;
    };
    struct Changed
    {
        uint32_t id;
        int64_t size, mtime;
    };
    std::vector<uint32_t> removed;  // removes the whole subtree of each
    std::vector<Changed> changed;   // new size and time of a kept entry
    std::vector<Added> added;
    bool isEmpty() const { return removed.empty() && changed.empty() && added.empty(); }
};

// A bit per entry and the count of set bits before every 64 entries: rank(id), the set bits
// below id, takes constant time.
class KRankedBits
{
public:
    // Sets bit k for k in [0, n) where has(k).
    template <typename Has>
    void assign(size_t n, Has has)
    {
        m_bits.assign((n + 63) / 64, 0);
        m_before.assign(m_bits.size(), 0);
        uint32_t set = 0;
        for (size_t k = 0; k < n; ++k) {
            if ((k & 63) == 0)
                m_before[k >> 6] = set;
            if (has(k)) {
                m_bits[k >> 6] |= uint64_t(1) << (k & 63);
                ++set;
            }
        }
    }
    // The same from the bits themselves, a word per 64 entries.
    void assignWords(std::vector<uint64_t> words)
    {
        m_bits = std::move(words);
        m_before.assign(m_bits.size(), 0);
        uint32_t set = 0;
        for (size_t w = 0; w < m_bits.size(); ++w) {
            m_before[w] = set;
            set += popcount(m_bits[w]);
        }
    }
    bool test(uint32_t id) const { return (m_bits[id >> 6] >> (id & 63)) & 1; }
    uint32_t rank(uint32_t id) const
    {
        return m_before[id >> 6] + popcount(m_bits[id >> 6] & ((uint64_t(1) << (id & 63)) - 1));
    }
    size_t size() const { return m_bits.size() * 64; }  // bits held, set or not
    size_t memoryBytes() const
    {
        return m_bits.capacity() * sizeof(uint64_t) + m_before.capacity() * sizeof(uint32_t);
    }

private:
    // Without a target flag for the instruction, the builtin would be a library call.
    static uint32_t popcount(uint64_t x)
    {
        x -= (x >> 1) & 0x5555555555555555ull;
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        return uint32_t((x * 0x0101010101010101ull) >> 56);
    }

    std::vector<uint64_t> m_bits;
    std::vector<uint32_t> m_before;
};

// 64-bit values held in 32 bits each; the few that do not fit (files of 4 GiB and more, times
// before 1970 or after 2106) are kept aside, by id.
class KNarrowColumn
{
public:
    static constexpr uint32_t kWide = 0xffffffffu;
    static bool fits(int64_t v) { return v >= 0 && v < int64_t(kWide); }

    int64_t operator[](uint32_t id) const
    {
        const uint32_t v = m_narrow[id];
        return v != kWide ? int64_t(v) : wide(id);
    }
    bool allNarrow() const { return m_wide.empty(); }
    uint32_t narrow(uint32_t id) const { return m_narrow[id]; }  // when allNarrow
    // Sets all n values, value(k) giving the k-th, in parallel chunks.
    template <typename ValueAt>
    void fill(size_t n, ValueAt value);
    // After the narrow values of a new layout are in place: old's wide ones moved by newOfOld
    // (kNoParent for entries gone), then the values in set, by new id.
    void moveFrom(const KNarrowColumn& old, const uint32_t* newOfOld,
                  std::vector<std::pair<uint32_t, int64_t>> set);
    size_t memoryBytes() const
    {
        return m_narrow.capacity() * sizeof(uint32_t) + m_wide.capacity() * sizeof(m_wide[0]);
    }

private:
    friend struct KFlatLayout;  // lays out a change's narrow values in blocks
    int64_t wide(uint32_t id) const;

    KColumn<uint32_t> m_narrow;
    std::vector<std::pair<uint32_t, int64_t>> m_wide;  // by id
};

// An immutable snapshot of the index, shared as shared_ptr<const KIndexView>; safe to read from
// any thread. A snapshot is either flat or a base plus a layer. Flat: ids are dense and in name
// order (natural order of the folded name, then the folded name, then the name), so name rank ==
// id. Layered: ids below the base's end are the base's (those removed since are no longer
// entries), the layer's own entries follow them in name order; a live change makes a new layer
// over the same base, so it costs what the layer holds, not what the index holds.
class KIndexView : public std::enable_shared_from_this<KIndexView>
{
public:
    KIndexView();
    ~KIndexView();
    KIndexView(const KIndexView&) = delete;
    KIndexView& operator=(const KIndexView&) = delete;
    static std::shared_ptr<const KIndexView> build(KRawEntries raw);
    // A new snapshot with the delta applied: a layer over this snapshot's base while the changes
    // since the base stay few, else a flat snapshot laid out anew.
    std::shared_ptr<const KIndexView> apply(const KIndexDelta& delta,
                                            std::vector<uint32_t>* removedNodeIds = nullptr) const;
    // The same entries as one flat snapshot (this one if it is flat).
    std::shared_ptr<const KIndexView> merged() const;
    // This snapshot's entries over merged, the flat snapshot from.merged() made while changes
    // went on over from's base: what changed since from becomes a layer over merged, so a merge
    // can run beside the changes. Null where this snapshot no longer lies over from's base (a
    // change laid it out flat meanwhile).
    std::shared_ptr<const KIndexView> rebased(
        const KIndexView& from, const std::shared_ptr<const KIndexView>& merged) const;
    bool isLayered() const { return m_base != nullptr; }
    size_t layerChanges() const;  // entries added, removed or changed since the base
    // Changes a layer may hold (entries added, removed or changed since its base) before a change
    // lays the snapshot out anew.
    static constexpr size_t kLayerLimit = 16384;

    uint32_t count() const { return m_live; }                               // entries
    uint32_t idEnd() const { return m_first + uint32_t(m_parent.size()); }  // ids are below
    bool has(uint32_t id) const { return id < m_first ? !isGone(id) : id < idEnd(); }
    std::string name(uint32_t id) const { return std::string(nameView(id)); }
    std::string_view nameView(uint32_t id) const
    {
        return id < m_first ? m_base->nameView(id) : localName(id - m_first);
    }
    std::string_view foldedView(uint32_t id) const
    {
        return id < m_first ? m_base->foldedView(id) : localFolded(id - m_first);
    }
    std::string path(uint32_t id) const;  // full path, UTF-8
    // The same into out, which keeps its buffer.
    void assignPath(uint32_t id, std::string& out) const;
    // For many entries: the paths of the folders that hold them (empty for a root or an unknown
    // id), then each entry's path by joinPath(folder, nameView(id)). Valid with the snapshot.
    void parentPaths(const uint32_t* ids, size_t n, std::string_view* out) const;
    static void joinPath(std::string_view dir, std::string_view name, std::string& out);
    int64_t size(uint32_t id) const
    {
        return id < m_first ? baseValue(id, true) : m_size[id - m_first];
    }
    int64_t mtime(uint32_t id) const
    {
        return id < m_first ? baseValue(id, false) : m_mtime[id - m_first];
    }
    bool isDir(uint32_t id) const { return flags(id) & kEntryDir; }
    bool isLocal(uint32_t id) const { return flags(id) & kEntryLocal; }
    bool isRoot(uint32_t id) const { return flags(id) & kEntryRoot; }
    uint8_t flags(uint32_t id) const
    {
        return id < m_first
                   ? m_base->flags(id)
                   : uint8_t(m_flags[id - m_first] & (kEntryDir | kEntryLocal | kEntryRoot));
    }
    uint32_t parent(uint32_t id) const  // kNoParent for roots
    {
        return id < m_first ? m_base->parent(id) : m_parent[id - m_first];
    }
    uint32_t nodeId(uint32_t id) const
    {
        return id < m_first ? m_base->nodeId(id) : m_nodeId[id - m_first];
    }

    std::optional<uint32_t> findDir(const std::string& path) const;   // an indexed folder
    std::optional<uint32_t> findPath(const std::string& path) const;  // any indexed entry
    std::optional<uint32_t> findChild(uint32_t parentId, std::string_view name) const;
    bool isBelow(uint32_t id, uint32_t dirId) const;  // strictly inside dirId's subtree

    // Parallel scan, ids in name order; checks *cancel now and then and returns early (partial)
    // when it becomes true. On a layered snapshot the base's hits are kept with the base for the
    // next layers, so only the layer is scanned again.
    KHits search(const KQuery& query, SearchMode mode,
                 const std::atomic<bool>* cancel = nullptr) const;
    // The ids ordered by the key (ties by name), duplicates and ids that are no entries dropped;
    // a radix sort, no string comparisons.
    std::vector<uint32_t> sorted(std::vector<uint32_t> ids, SortKey key, bool descending) const;
    // Ids in name order reordered by how well their names answer the query: the name (or the
    // name without its extension) equal to its first plain term, then names that start with it,
    // then names with a word that does, then the rest; ties by shallower path, then newer.
    std::vector<uint32_t> byRelevance(std::vector<uint32_t> ids, const KQuery& query) const;

    size_t memoryBytes() const;
    uint32_t maxNodeId() const { return m_maxNodeId; }
    const std::vector<uint32_t>& roots() const { return m_roots; }  // in name order
    // The same entries, even where equal names came out in another order (did a rescan change
    // anything).
    bool sameContent(const KIndexView& other) const;

private:
    struct DirPaths;
    struct Layer;
    struct HitsCache;
    friend struct KIndexBuilder;
    friend class KIndexMatcher;
    friend struct KLayerMaker;
    friend struct KFlatLayout;
    const DirPaths& dirPaths() const;     // folded
    const DirPaths& folderPaths() const;  // as named
    std::unique_ptr<DirPaths> makeDirPaths(bool folded) const;
    std::unique_ptr<DirPaths> makeLayerDirPaths(bool folded) const;
    // Folder paths the old snapshot already made, for this one with the same folders; newOfOld
    // maps old ids to ids here.
    void inheritDirPaths(const KIndexView& old, const uint32_t* newOfOld);
    int64_t parentNode(uint32_t id) const;  // node id of the parent, -1 for a root
    std::string_view localName(uint32_t k) const;
    std::string_view localFolded(uint32_t k) const;
    bool isGone(uint32_t baseId) const;
    int64_t baseValue(uint32_t id, bool size) const;  // a base entry's, as changed in the layer
    // Where an id falls in name order: base ids and layer entries compare by this alone.
    uint64_t orderKey(uint32_t id) const;
    // The ids (all entries of this snapshot) in name order, duplicates dropped.
    std::vector<uint32_t> inNameOrder(std::vector<uint32_t> ids) const;
    std::shared_ptr<const KIndexView> applyFlat(const KIndexDelta& delta) const;
    // The first id of this flat snapshot from lo on that sorts above the key.
    uint32_t firstAbove(std::string_view folded, std::string_view name, int64_t parentNodeId,
                        uint32_t lo) const;
    KHits scan(const KQuery& query, SearchMode mode, const std::atomic<bool>* cancel,
               bool log) const;
    std::shared_ptr<const KHits> baseHits(const KQuery& query, SearchMode mode,
                                          const std::atomic<bool>* cancel) const;

    // Flat: every entry. Layered: the layer's entries, by id - m_first; parents are ids.
    KColumn<char> m_folded;       // folded names, each followed by '\0'
    KColumn<uint32_t> m_foldOff;  // count + 1 offsets into m_folded
    KColumn<char> m_names;        // names that differ from their folded form, each + '\0'
    KColumn<uint32_t> m_nameOff;  // own names + 1 offsets into m_names
    KRankedBits m_ownName;        // entries with their own name: rank is the index of it
    KColumn<uint32_t> m_parent;
    KNarrowColumn m_size, m_mtime;
    KColumn<uint8_t> m_flags;
    KColumn<uint32_t> m_nodeId;
    std::vector<uint32_t> m_roots;
    uint32_t m_maxNodeId = 0;
    uint32_t m_live = 0;

    std::shared_ptr<const KIndexView> m_base;  // flat; null when this snapshot is flat
    uint32_t m_first = 0;                      // the base's id end
    std::unique_ptr<const Layer> m_layer;
    std::unique_ptr<HitsCache> m_hitsCache;  // a flat snapshot's hits, for the layers over it

    // Full paths of folders, each built on first use: folded ones for path terms, ones as named
    // for the paths of hits (a page's entries would otherwise walk up to the root one by one).
    mutable std::once_flag m_dirPathsOnce, m_folderPathsOnce;
    mutable std::unique_ptr<DirPaths> m_dirPaths, m_folderPaths;
    mutable std::atomic<bool> m_dirPathsReady{false}, m_folderPathsReady{false};  // made
};

// Values of folders that follow from their parent's (a depth, being inside a subtree), for many
// lookups over one snapshot: each folder's value is worked out once and kept, so the hits of a
// folder do not climb its chain again. Threads may share it (they store the same values). For
// fewer lookups than the snapshot has entries by far, nothing is kept and each climbs.
class KFolderValues
{
public:
    KFolderValues(const KIndexView& view, size_t lookups)
        : m_view(view),
          m_values(lookups * 16 >= view.idEnd() ? new std::atomic<uint8_t>[view.idEnd()]()
                                                : nullptr)
    {
    }

    // The value of folder: step(folder, value of its parent) with aboveRoots as a root's
    // parent's value; step's values are 1 to 255. chain is the caller's, one per thread.
    template <typename Step>
    uint8_t of(uint32_t folder, uint8_t aboveRoots, Step step, std::vector<uint32_t>& chain) const
    {
        chain.clear();
        uint8_t value = aboveRoots;
        for (uint32_t cur = folder; cur != KRawEntries::kNoParent; cur = m_view.parent(cur)) {
            const uint8_t known = m_values ? m_values[cur].load(std::memory_order_relaxed) : 0;
            if (known != 0) {
                value = known;
                break;
            }
            chain.push_back(cur);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            value = step(*it, value);
            if (m_values)
                m_values[*it].store(value, std::memory_order_relaxed);
        }
        return value;
    }

private:
    const KIndexView& m_view;
    std::unique_ptr<std::atomic<uint8_t>[]> m_values;  // by id; 0 while not known
};

}  // namespace server
}  // namespace ktarvex
