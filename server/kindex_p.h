#pragma once

// Internals shared by the layout (kindex.cpp) and the search (kindexsearch.cpp) of a snapshot.

#include <algorithm>
#include <memory>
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

}  // namespace detail

// Full paths of all folders, folded (for path terms) or as named (for the paths of hits).
struct KIndexView::DirPaths
{
    // The paths themselves, in folder order: the next snapshot shares them while its folders
    // stay the same.
    struct Pool
    {
        std::string text;
        std::vector<size_t> end;  // end offsets into text
    };
    std::vector<uint32_t> ids;  // ascending
    KRankedBits folders;        // a folder's rank is the index of its path
    std::shared_ptr<const Pool> paths;
    std::string_view at(size_t i) const
    {
        const size_t b = i ? paths->end[i - 1] : 0;
        return std::string_view(paths->text.data() + b, paths->end[i] - b);
    }
    std::optional<std::string_view> of(uint32_t id) const
    {
        if (!folders.test(id))
            return std::nullopt;
        return at(folders.rank(id));
    }
    size_t memoryBytes() const
    {
        return paths->text.capacity() + ids.capacity() * sizeof(uint32_t) +
               paths->end.capacity() * sizeof(size_t) + folders.memoryBytes();
    }
};

}  // namespace server
}  // namespace ktarvex
