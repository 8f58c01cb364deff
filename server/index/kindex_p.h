#pragma once

// Internals shared by the layout (kindex.cpp) and the search (kindexsearch.cpp) of a snapshot.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/kindex.h"

namespace ktarvex {
namespace server {
namespace detail {

constexpr uint32_t kNone = KRawEntries::kNoParent;
constexpr size_t kScanChunk = 16384;  // entries per parallel task
// A radix sort of ids splits into parts of at least this many, one per thread.
constexpr size_t kRadixPartEntries = 131072;

}  // namespace detail

// Full paths of all folders, folded (for path terms) or as named (for the paths of hits). A
// layer's come after its base's: folder ranks below belowCount are the base's.
struct KIndexView::DirPaths
{
    // The paths themselves, in folder order: the next snapshot shares them while its folders
    // stay the same.
    struct Pool
    {
        std::string text;
        std::vector<size_t> end;  // end offsets into text
    };
    const DirPaths* below = nullptr;  // the base's, held by the base
    uint32_t belowIds = 0;            // ids below are the base's
    size_t belowCount = 0;
    std::vector<uint32_t> ids;  // ascending
    KRankedBits folders;        // by id - belowIds: a folder's rank is the index of its path
    std::shared_ptr<const Pool> paths;
    size_t size() const { return belowCount + ids.size(); }
    uint32_t id(size_t k) const { return k < belowCount ? below->ids[k] : ids[k - belowCount]; }
    std::string_view at(size_t k) const
    {
        if (k < belowCount)
            return below->at(k);
        k -= belowCount;
        const size_t b = k ? paths->end[k - 1] : 0;
        return std::string_view(paths->text.data() + b, paths->end[k] - b);
    }
    // The rank of a folder, kNone for any other id.
    uint32_t rank(uint32_t id) const
    {
        if (id < belowIds)
            return below->rank(id);
        id -= belowIds;
        if (id >= folders.size() || !folders.test(id))
            return detail::kNone;
        return uint32_t(belowCount) + folders.rank(id);
    }
    std::optional<std::string_view> of(uint32_t id) const
    {
        const uint32_t r = rank(id);
        if (r == detail::kNone)
            return std::nullopt;
        return at(r);
    }
    // The paths as one pool, emptying them.
    static std::shared_ptr<const Pool> poolOf(std::vector<std::string>& paths);
    size_t memoryBytes() const
    {
        return paths->text.capacity() + ids.capacity() * sizeof(uint32_t) +
               paths->end.capacity() * sizeof(size_t) + folders.memoryBytes();
    }
};

// What a layer holds against its base, as the change that would make the base this snapshot:
// removed base entries (subtrees included), changed ones, and the place among the base's of each
// entry of its own (those are in the snapshot's columns, in name order).
struct KIndexView::Layer
{
    std::vector<uint32_t> gone;                 // base ids, ascending
    std::vector<KIndexDelta::Changed> changed;  // base ids, ascending, none of them gone
    std::vector<uint32_t> at;  // per own entry: the base ids, removed ones too, before it
    size_t changes() const { return gone.size() + changed.size() + at.size(); }
};

// Hits of a flat snapshot by query, kept for the layers over it: a layer scans only itself.
struct KIndexView::HitsCache
{
    static constexpr size_t kQueries = 16;
    std::mutex lock;
    struct Held
    {
        std::string key;
        std::shared_ptr<const KHits> hits;
    };
    std::vector<Held> held;  // most recent last
    size_t ids = 0;          // held in all
};

}  // namespace server
}  // namespace ktarvex
