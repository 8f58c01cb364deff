#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "index/kindex.h"

namespace ktarvex {
namespace server {

// One folder's entries as a walk reads them, for a caller that compares as it goes.
struct KWalkFolder
{
    std::string path;
    bool top = false;  // a root, or the subtree's own folder: no listing above gave it a tag
    uint64_t tag = 0;  // what the listing of the folder above set for it
    std::string names;
    std::vector<uint32_t> nameEnd;
    std::vector<int64_t> size, mtime;
    std::vector<uint8_t> flags;  // kEntryDir | kEntryLocal
    // One per entry, zero to begin with: the tag each subfolder's own listing will carry.
    std::vector<uint64_t> tags;

    size_t count() const { return flags.size(); }
    std::string_view name(size_t i) const
    {
        const uint32_t b = i ? nameEnd[i - 1] : 0;
        return std::string_view(names.data() + b, nameEnd[i] - b);
    }
    void clear()  // keeps the buffers for the next folder
    {
        names.clear();
        nameEnd.clear();
        size.clear();
        mtime.clear();
        flags.clear();
        tags.clear();
    }
};

struct KWalkOptions
{
    std::vector<std::string> excludedPaths;  // absolute, normalized
    std::vector<std::string> excludedNames;  // glob patterns on names
    bool followMounts = false;
    const std::atomic<bool>* cancel = nullptr;
    // Called for each folder before it is read, never from two threads at once, so a watch set
    // here misses nothing. followLink: the folder is a root reached through a symlink.
    std::function<void(const std::string& dir, bool followLink)> beforeRead;
    // Counts the entries listed so far, for the progress shown while a walk runs.
    std::atomic<uint64_t>* progress = nullptr;
    // When set, each folder read is handed to it (from several threads at once), and the walk
    // keeps only its top entries: it never holds more than the folders being read.
    std::function<void(KWalkFolder& folder)> listFolder;
};

struct KWalkResult
{
    KRawEntries entries;    // nodeId = index
    uint64_t dirsRead = 0;  // folders whose content was read (and watched)
    std::vector<std::string>
        skippedRoots;  // missing, not a folder, excluded or a pseudo file system
    std::vector<std::string> unreadableDirs;  // listed, but their content could not be read
    std::vector<std::string> loopDirs;  // listed, not entered: the same folder as one above them
    bool cancelled = false;
};

// Decides which paths and names a walk or a live update leaves out.
class KWalkFilter
{
public:
    explicit KWalkFilter(const KWalkOptions& options);
    bool excludedName(const char* name) const;
    bool excludedPath(const std::string& path) const;  // the path itself or something above it
    bool hasExcludedChild(const std::string& dir) const;

private:
    std::unordered_set<std::string> m_paths, m_parents, m_exactNames;
    std::vector<std::string> m_patterns;
};

// Parallel walk: a pool of workers over a stack of folders; follows a symlink only when it is a
// root itself (its entries keep the root's configured path); stays on each root's file system
// unless followMounts, never enters pseudo file systems, and never enters a folder that is one
// above it again (a bind mount inside itself), as find does.
class KWalker
{
public:
    // Entries of all roots; each root is an entry flagged kEntryRoot named by its full path.
    static KWalkResult walkRoots(const std::vector<std::string>& roots,
                                 const KWalkOptions& options);
    // One folder and everything below it; entry 0 is the folder itself, named by its base name,
    // with no parent. Empty when the path is not a folder.
    static KWalkResult walkSubtree(const std::string& dir, const KWalkOptions& options);
    // The kind, size and time of one path (never following a symlink).
    static bool statEntry(const std::string& path, int64_t* size, int64_t* mtime, uint8_t* flags);
};

}  // namespace server
}  // namespace ktarvex
