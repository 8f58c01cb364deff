#include <dirent.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <set>
#include <string>

#include "index/kwalker.h"

using namespace ktarvex::server;

namespace {

size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

std::set<std::string> pathsOf(const KRawEntries& raw)
{
    std::set<std::string> paths;
    for (size_t i = 1; i < raw.count(); ++i) {
        std::string path(raw.name(i));
        for (uint32_t p = raw.parent[i]; p != 0; p = raw.parent[p])
            path = std::string(raw.name(p)) + "/" + path;
        paths.insert(path);
    }
    return paths;
}

}  // namespace

// Folders are opened relative to their parent while it stays open, up to a cap: a tree with
// more parents than that must still come out whole, with every parent right and no descriptor
// left open, whether folders are watched before they are read or not.
TEST(Walker, WideTreeBeyondTheOpenFolderCapIsWalkedWholeAndClosesEveryFolder)
{
    QTemporaryDir tree;
    std::set<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        const std::string top = "d" + std::to_string(i);
        ASSERT_TRUE(QDir(tree.path()).mkpath(QString::fromStdString(top + "/sub")));
        QFile leaf(tree.filePath(QString::fromStdString(top + "/sub/leaf.txt")));
        ASSERT_TRUE(leaf.open(QIODevice::WriteOnly));
        expected.insert({top, top + "/sub", top + "/sub/leaf.txt"});
    }
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "not watched");
        KWalkOptions options;
        size_t before = 0;
        if (watched)
            options.beforeRead = [&](const std::string&, bool) { ++before; };
        const size_t fds = openDescriptors();
        const KWalkResult r = KWalker::walkSubtree(tree.path().toStdString(), options);
        EXPECT_EQ(openDescriptors(), fds);
        EXPECT_EQ(pathsOf(r.entries), expected);
        EXPECT_EQ(r.dirsRead, 1201u);
        EXPECT_EQ(before, watched ? 1201u : 0u);
    }
}
