#pragma once

// Internals shared by the layout (kindex.cpp) and the search (kindexsearch.cpp) of a snapshot.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kindex.h"

namespace ktarvex {
namespace server {
namespace detail {

constexpr uint32_t kNone = KRawEntries::kNoParent;
constexpr size_t kScanChunk = 16384;  // entries per parallel task

// Without a target flag for the instruction, the builtin would be a library call.
inline uint32_t popcount64(uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return uint32_t((x * 0x0101010101010101ull) >> 56);
}

}  // namespace detail

// Full paths of all folders, folded (for path terms) or as named (for the paths of hits).
struct KIndexView::DirPaths
{
    std::vector<uint32_t> ids;     // ascending
    std::vector<size_t> end;       // end offsets into pool
    std::vector<uint64_t> isDir;   // bit per entry: a folder, so at(rank) holds its path
    std::vector<uint32_t> before;  // per 64 entries: folders before them
    std::string pool;
    std::string_view at(size_t i) const
    {
        const size_t b = i ? end[i - 1] : 0;
        return std::string_view(pool.data() + b, end[i] - b);
    }
    bool has(uint32_t id) const { return isDir[id >> 6] & (uint64_t(1) << (id & 63)); }
    size_t slotOf(uint32_t id) const  // of a folder
    {
        return before[id >> 6] +
               detail::popcount64(isDir[id >> 6] & ((uint64_t(1) << (id & 63)) - 1));
    }
    std::optional<std::string_view> of(uint32_t id) const
    {
        if (!has(id))
            return std::nullopt;
        return at(slotOf(id));
    }
    size_t memoryBytes() const
    {
        return pool.capacity() + ids.capacity() * sizeof(uint32_t) +
               end.capacity() * sizeof(size_t) + isDir.capacity() * sizeof(uint64_t) +
               before.capacity() * sizeof(uint32_t);
    }
};

}  // namespace server
}  // namespace ktarvex
