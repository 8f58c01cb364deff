#pragma once

// How a search matches and how its hits are ordered, for the server and for the hosts that ask it.

namespace ktarvex {

// One for each of the host's search calls: searchAll, searchDetailDictionary, searchLocalFile.
// The window keeps the number in its mode list, so the values stay as they are.
enum class SearchMode
{
    All = 0,
    FullPath = 1,
    LocalFiles = 2
};

// One for each of the host's sort calls. The window's names for a stored key follow this order.
enum class SortKey
{
    Name = 0,
    Size = 1,
    Date = 2
};

}  // namespace ktarvex
