/*
 * Supplies the data that index tests run on and puts results into a form that is easy to compare.
 * FixtureTree makes real files in a temporary folder, while memoryTree builds raw entries without
 * touching the disk. relative and splitSet both return sets, so the order of hits or of an
 * expected list does not matter.
 */
#include "fixturetree.h"

#include <QDir>
#include <QFile>
#include <algorithm>

namespace indextest {

// Folders come first because writeFile creates no parents and silently does nothing when the open
// fails.
FixtureTree::FixtureTree()
{
    for (const char* d :
         {"Documents", "Music/Live Set", "src", ".hidden", "Projects/report", "Σίσυφος"})
        makeDir(d);
    for (const char* f :
         {"Documents/Report 2024.pdf", "Documents/notes.txt", "Documents/Ünïcode Straße.txt",
          "Music/song.MP3", "Music/Live Set/intro.mp3", "src/main.cpp", "src/Makefile",
          "src/readme.md", ".hidden/secret.txt", ".bashrc", "Projects/report/draft.txt",
          "Σίσυφος/ΛΊΘΟΣ.md"})
        writeFile(f);
}

void FixtureTree::writeFile(const std::string& rel, const std::string& content) const
{
    QFile f(QString::fromStdString(abs(rel)));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content.data(), qint64(content.size()));
}

void FixtureTree::makeDir(const std::string& rel) const
{
    QDir().mkpath(QString::fromStdString(abs(rel)));
}

RelHits relative(const ktarvex::server::KIndexView& view, const ktarvex::server::KHits& hits,
                 const std::string& root)
{
    RelHits out;
    // The slash is part of the prefix: with root /t/a, /t/a/b gives b, while /t/ab and the root
    // itself are marked OUTSIDE.
    auto rel = [&](uint32_t id) {
        const std::string p = view.path(id);
        return p.compare(0, root.size() + 1, root + "/") == 0 ? p.substr(root.size() + 1)
                                                              : "OUTSIDE:" + p;
    };
    for (uint32_t id : hits.dirs)
        out.dirs.insert(rel(id));
    for (uint32_t id : hits.files)
        out.files.insert(rel(id));
    return out;
}

std::set<std::string> splitSet(const std::string& list)
{
    std::set<std::string> out;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        // Empty pieces are dropped: "a;;b;" gives {a, b}.
        if (end > start)
            out.insert(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

ktarvex::server::KRawEntries memoryTree(const std::string& root,
                                        const std::vector<MemoryEntry>& entries)
{
    using namespace ktarvex::server;
    KRawEntries raw;
    raw.add(root, KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    std::vector<std::string> folders;  // by raw index - 1, empty for files
    uint32_t node = 2;
    for (const MemoryEntry& e : entries) {
        std::string rel = e.path;
        const bool dir = rel.back() == '/';
        if (dir)
            rel.pop_back();
        const size_t slash = rel.rfind('/');
        // The root has raw index 0, hence the + 1 below. For "src/" then "src/main.cpp", src is
        // found at position 0, so the parent is 1. A folder not listed beforehand would make the
        // entry its own parent.
        uint32_t parent = 0;
        if (slash != std::string::npos)
            parent = uint32_t(std::find(folders.begin(), folders.end(), rel.substr(0, slash)) -
                              folders.begin()) +
                     1;
        // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
        raw.add(rel.substr(slash + 1), parent, e.size, e.mtime,
                uint8_t(kEntryLocal | (dir ? kEntryDir : 0)), node++);
        folders.push_back(dir ? rel : std::string());
    }
    return raw;
}

}  // namespace indextest
