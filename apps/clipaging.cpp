/*
 * Splits one window over the joined list, folders then files, into an index and a count for each
 * kind.
 */
#include "clipaging.h"

#include <algorithm>
#include <limits>

namespace ktarvex {
namespace cli {

PagePlan planPages(int dirHits, int fileHits, int offset, int limit, HitKinds kinds)
{
    const int dirs = kinds == HitKinds::Files ? 0 : std::max(0, dirHits);
    const int files = kinds == HitKinds::Dirs ? 0 : std::max(0, fileHits);
    // Zero or less means no limit.
    int remaining = limit > 0 ? limit : std::numeric_limits<int>::max();
    const int start = std::max(0, offset);

    PagePlan plan;
    // With 10 folders, 50 files, offset 8 and limit 5: folders from 8, two of them, then files
    // from 0, three.
    plan.dirIndex = std::min(start, dirs);
    plan.dirCount = std::min(dirs - plan.dirIndex, remaining);
    remaining -= plan.dirCount;
    plan.fileIndex = std::min(std::max(0, start - dirs), files);
    plan.fileCount = std::min(files - plan.fileIndex, remaining);
    return plan;
}

}  // namespace cli
}  // namespace ktarvex
