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

inline std::string joinPath(const std::string& dir, std::string_view name)
{
    std::string p = dir;
    if (p.empty() || p.back() != '/')
        p += '/';
    p.append(name.data(), name.size());
    return p;
}

}  // namespace detail

// Folded full paths of all folders, for path terms.
struct KIndexView::DirPaths
{
    std::vector<uint32_t> ids;  // ascending
    std::vector<size_t> end;    // end offsets into pool
    std::string pool;
    std::string_view at(size_t i) const
    {
        const size_t b = i ? end[i - 1] : 0;
        return std::string_view(pool.data() + b, end[i] - b);
    }
    std::optional<std::string_view> of(uint32_t id) const
    {
        auto it = std::lower_bound(ids.begin(), ids.end(), id);
        if (it == ids.end() || *it != id)
            return std::nullopt;
        return at(size_t(it - ids.begin()));
    }
};

}  // namespace server
}  // namespace ktarvex
