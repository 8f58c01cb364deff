#pragma once

#include "cliarguments.h"

namespace ktarvex {
namespace cli {

// Which hits to fetch: folders come before files in one list that --offset and --limit page.
struct PagePlan
{
    int dirIndex = 0;
    int dirCount = 0;
    int fileIndex = 0;
    int fileCount = 0;
};

PagePlan planPages(int dirHits, int fileHits, int offset, int limit, HitKinds kinds);

}  // namespace cli
}  // namespace ktarvex
