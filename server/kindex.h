#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kquery.h"

namespace ktarvex {
namespace server {

enum class SearchMode
{
    All,
    FullPath,
    LocalFiles
};
enum class SortKey
{
    Name,
    Size,
    Date
};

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

// An immutable snapshot of the index, shared as shared_ptr<const KIndexView>; safe to read from
// any thread. Ids are dense and in name order (folded name, then name), so name rank == id.
class KIndexView
{
public:
    KIndexView();
    ~KIndexView();
    KIndexView(const KIndexView&) = delete;
    KIndexView& operator=(const KIndexView&) = delete;
    static std::shared_ptr<const KIndexView> build(KRawEntries raw);
    // A new snapshot with the delta applied; linear in the size of the index.
    std::shared_ptr<const KIndexView> apply(const KIndexDelta& delta,
                                            std::vector<uint32_t>* removedNodeIds = nullptr) const;

    uint32_t count() const { return uint32_t(m_parent.size()); }
    std::string name(uint32_t id) const { return std::string(nameView(id)); }
    std::string_view nameView(uint32_t id) const;
    std::string_view foldedView(uint32_t id) const;
    std::string path(uint32_t id) const;  // full path, UTF-8
    std::vector<std::string> paths(
        const std::vector<uint32_t>& ids) const;  // the same for a page, faster
    int64_t size(uint32_t id) const { return m_size[id]; }
    int64_t mtime(uint32_t id) const { return m_mtime[id]; }
    bool isDir(uint32_t id) const { return m_flags[id] & kEntryDir; }
    bool isLocal(uint32_t id) const { return m_flags[id] & kEntryLocal; }
    bool isRoot(uint32_t id) const { return m_flags[id] & kEntryRoot; }
    uint8_t flags(uint32_t id) const
    {
        return m_flags[id] & (kEntryDir | kEntryLocal | kEntryRoot);
    }
    uint32_t parent(uint32_t id) const { return m_parent[id]; }  // kNoParent for roots
    uint32_t nodeId(uint32_t id) const { return m_nodeId[id]; }
    uint32_t nameRank(uint32_t id) const { return id; }
    uint32_t sizeRank(uint32_t id) const { return m_sizeRank[id]; }
    uint32_t dateRank(uint32_t id) const { return m_dateRank[id]; }
    uint32_t rank(SortKey key, uint32_t id) const;

    std::optional<uint32_t> findDir(const std::string& path) const;   // an indexed folder
    std::optional<uint32_t> findPath(const std::string& path) const;  // any indexed entry
    std::optional<uint32_t> findChild(uint32_t parentId, std::string_view name) const;
    bool isBelow(uint32_t id, uint32_t dirId) const;  // strictly inside dirId's subtree

    // Parallel scan; checks *cancel now and then and returns early (partial) when it becomes true.
    KHits search(const KQuery& query, SearchMode mode,
                 const std::atomic<bool>* cancel = nullptr) const;
    // The ids ordered by the key (ties by name); linear for large sets, no string comparisons.
    std::vector<uint32_t> sorted(std::vector<uint32_t> ids, SortKey key, bool descending) const;

    size_t memoryBytes() const;
    uint32_t maxNodeId() const { return m_maxNodeId; }
    const std::vector<uint32_t>& roots() const { return m_roots; }
    // The same entries, even where equal names came out in another order (did a rescan change
    // anything).
    bool sameContent(const KIndexView& other) const;

private:
    struct DirPaths;
    friend struct KIndexBuilder;
    friend class KIndexMatcher;
    const DirPaths& dirPaths() const;
    int64_t parentNode(uint32_t id) const;  // node id of the parent, -1 for a root

    std::string m_names;              // names that differ from their folded form
    std::string m_folded;             // folded names, each followed by '\0'
    std::vector<uint32_t> m_nameOff;  // into m_names, or m_folded with kEntrySameName
    std::vector<uint32_t> m_foldOff;  // count + 1 offsets into m_folded
    std::vector<uint32_t> m_parent;
    std::vector<int64_t> m_size, m_mtime;
    std::vector<uint8_t> m_flags;
    std::vector<uint32_t> m_sizeRank, m_dateRank;
    std::vector<uint32_t> m_sizeOrder, m_dateOrder;  // ids by rank: the inverse of the rank arrays
    std::vector<uint32_t> m_nodeId;
    std::vector<uint32_t> m_roots;
    uint32_t m_maxNodeId = 0;

    mutable std::once_flag m_dirPathsOnce;
    mutable std::unique_ptr<DirPaths>
        m_dirPaths;  // folded full paths of folders, built on first use
};

}  // namespace server
}  // namespace ktarvex
