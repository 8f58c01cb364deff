#pragma once

#include <QTemporaryDir>
#include <set>
#include <string>
#include <vector>

#include "index/kindex.h"

namespace indextest {

// A small tree on disk: mixed case, Unicode, blanks, hidden entries.
class FixtureTree
{
public:
    FixtureTree();
    std::string root() const { return m_dir.path().toStdString(); }
    std::string abs(const std::string& rel) const { return root() + "/" + rel; }
    void writeFile(const std::string& rel, const std::string& content = "x") const;
    void makeDir(const std::string& rel) const;

private:
    QTemporaryDir m_dir;
};

// Relative paths of the hits (folders and files), for exact comparisons.
struct RelHits
{
    std::set<std::string> dirs, files;
};
RelHits relative(const ktarvex::server::KIndexView& view, const ktarvex::server::KHits& hits,
                 const std::string& root);
std::set<std::string> splitSet(const std::string& list);  // "a;b" -> {a, b}

// An index's entries made in memory, below one root; folders come before what they hold.
struct MemoryEntry
{
    const char* path;  // relative to the root; a trailing / marks a folder
    int64_t size, mtime;
};
ktarvex::server::KRawEntries memoryTree(const std::string& root,
                                        const std::vector<MemoryEntry>& entries);

}  // namespace indextest
