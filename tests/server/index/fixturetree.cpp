#include "fixturetree.h"

#include <QDir>
#include <QFile>

namespace indextest {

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
        if (end > start)
            out.insert(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace indextest
