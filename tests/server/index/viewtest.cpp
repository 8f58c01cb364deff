#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "index/kindex.h"

using namespace ktarvex::server;

namespace {

// Builds entries from "path size mtime" lines; a trailing '/' marks a folder; the first is the
// root.
KRawEntries rawTree(const std::vector<std::tuple<std::string, int64_t, int64_t>>& items)
{
    KRawEntries raw;
    std::map<std::string, uint32_t> index;
    for (const auto& [path, size, mtime] : items) {
        const bool dir = path.back() == '/';
        const std::string p = dir ? path.substr(0, path.size() - 1) : path;
        const uint8_t flags = uint8_t((dir ? kEntryDir : 0) | kEntryLocal);
        if (raw.count() == 0) {
            raw.add(p, KRawEntries::kNoParent, 0, mtime, flags | kEntryRoot, 0);
        } else {
            const size_t slash = p.find_last_of('/');
            raw.add(p.substr(slash + 1), index.at(p.substr(0, slash)), size, mtime, flags,
                    uint32_t(raw.count()));
        }
        index[p] = uint32_t(raw.count() - 1);
    }
    return raw;
}

struct Row
{
    std::string path;
    int64_t size, mtime;
    bool dir;
    bool operator==(const Row& o) const
    {
        return path == o.path && size == o.size && mtime == o.mtime && dir == o.dir;
    }
};

std::vector<Row> ordered(const KIndexView& v, SortKey key)
{
    std::vector<uint32_t> all;
    for (uint32_t id = 0; id < v.idEnd(); ++id)
        if (v.has(id))
            all.push_back(id);
    std::vector<Row> rows;
    for (uint32_t id : v.sorted(all, key, false))
        rows.push_back({v.path(id), v.size(id), v.mtime(id), v.isDir(id)});
    return rows;
}

const std::vector<std::tuple<std::string, int64_t, int64_t>> kBase = {
    {"/r/", 0, 1},
    {"/r/b.txt", 30, 5},
    {"/r/A.txt", 10, 7},
    {"/r/sub/", 0, 2},
    {"/r/sub/c.txt", 10, 3},
    {"/r/sub/deep/", 0, 4},
    {"/r/sub/deep/a.txt", 20, 9},
    {"/r/z/", 0, 6},
};

TEST(IndexView, SortsByRankWithNameTiesBothDirections)
{
    const auto v = KIndexView::build(rawTree(kBase));
    const auto bySize = ordered(*v, SortKey::Size);
    std::vector<std::string> paths;
    for (const Row& r : bySize)
        paths.push_back(r.path);
    // Folders (size 0) first, each size tied by name: a.txt before c.txt at 10.
    EXPECT_EQ(paths, (std::vector<std::string>{"/r", "/r/sub/deep", "/r/sub", "/r/z", "/r/A.txt",
                                               "/r/sub/c.txt", "/r/sub/deep/a.txt", "/r/b.txt"}));
    const auto byName = ordered(*v, SortKey::Name);
    EXPECT_EQ(byName.front().path, "/r");  // "/r" folds before letters
    // A few ids take the comparison path, many the slot path; both agree.
    const std::optional<uint32_t> a = v->findPath("/r/A.txt"), b = v->findPath("/r/b.txt");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(v->sorted({*b, *a}, SortKey::Date, false), (std::vector<uint32_t>{*b, *a}));
    EXPECT_EQ(v->sorted({*b, *a}, SortKey::Date, true), (std::vector<uint32_t>{*a, *b}));
    EXPECT_EQ(v->sorted({*a, 9999, *b}, SortKey::Name, false), (std::vector<uint32_t>{*a, *b}));
}

TEST(IndexView, LookupByPath)
{
    const auto v = KIndexView::build(rawTree(kBase));
    const std::optional<uint32_t> deep = v->findDir("/r/sub/deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(v->path(*deep), "/r/sub/deep");
    EXPECT_TRUE(v->findDir("/r/sub/deep/"));
    EXPECT_FALSE(v->findDir("/r/b.txt"));  // a file is not a folder
    EXPECT_TRUE(v->findPath("/r/b.txt"));
    EXPECT_FALSE(v->findPath("/r/B.txt"));  // lookups are exact, matching is not
    EXPECT_FALSE(v->findDir("/rx"));
    EXPECT_FALSE(v->findDir(""));
    const std::optional<uint32_t> sub = v->findDir("/r/sub"),
                                  file = v->findPath("/r/sub/deep/a.txt");
    ASSERT_TRUE(sub && file);
    EXPECT_TRUE(v->isBelow(*file, *sub));
    EXPECT_FALSE(v->isBelow(*sub, *sub));
    EXPECT_FALSE(v->isBelow(*file, *v->findDir("/r/z")));
    std::vector<std::string> paths;
    for (uint32_t id : {*file, *sub, 9999u})
        paths.push_back(v->path(id));
    EXPECT_EQ(paths, (std::vector<std::string>{"/r/sub/deep/a.txt", "/r/sub", ""}));
}

// kBase after the delta below, with the size and time of the added aa.txt.
std::vector<std::tuple<std::string, int64_t, int64_t>> treeAfterDelta(int64_t aaSize,
                                                                      int64_t aaTime)
{
    return {{"/r/", 0, 1},
            {"/r/b.txt", 5, 50},
            {"/r/A.txt", 10, 7},
            {"/r/sub/", 0, 2},
            {"/r/sub/c.txt", 10, 3},
            {"/r/z/", 0, 6},
            {"/r/z/new/", 0, 8},
            {"/r/z/new/Inner.txt", 15, 11},
            {"/r/aa.txt", aaSize, aaTime}};
}

// A delta must give exactly what a fresh build of the resulting tree gives.
TEST(IndexView, DeltaMatchesFreshBuild)
{
    const auto v = KIndexView::build(rawTree(kBase));
    KIndexDelta delta;
    delta.removed.push_back(*v->findDir("/r/sub/deep"));
    delta.changed.push_back({*v->findPath("/r/b.txt"), 5, 50});
    const uint32_t z = *v->findDir("/r/z");
    delta.added.push_back(
        {"Inner.txt", 1, true, 15, 11, kEntryLocal, 101});  // its folder comes next
    delta.added.push_back({"new", z, false, 0, 8, uint8_t(kEntryDir | kEntryLocal), 100});
    delta.added.push_back({"aa.txt", *v->findDir("/r"), false, 10, 1, kEntryLocal, 102});
    // Dropped: below a removed folder, below such an entry, and a parent cycle.
    delta.added.push_back(
        {"orphan", *v->findDir("/r/sub/deep"), false, 0, 1, uint8_t(kEntryDir | kEntryLocal), 103});
    delta.added.push_back({"belowOrphan", 3, true, 1, 1, kEntryLocal, 104});
    delta.added.push_back({"loop", 6, true, 1, 1, uint8_t(kEntryDir | kEntryLocal), 105});
    delta.added.push_back({"loop2", 5, true, 1, 1, uint8_t(kEntryDir | kEntryLocal), 106});
    std::vector<uint32_t> removedNodes;
    const auto applied = v->apply(delta, &removedNodes);

    const auto fresh = KIndexView::build(rawTree(treeAfterDelta(10, 1)));
    for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Date})
        EXPECT_EQ(ordered(*applied, key), ordered(*fresh, key)) << int(key);
    EXPECT_EQ(removedNodes.size(), 2u);  // the folder and the file below it
    EXPECT_TRUE(applied->sameContent(*fresh));
    EXPECT_FALSE(applied->sameContent(*v));
    EXPECT_EQ(applied->search(KQuery::parse("inner"), SearchMode::All).files.size(), 1u);
    EXPECT_TRUE(v->findDir("/r/sub/deep"));  // the old snapshot is untouched

    // Only sizes and times change: ids stay, ranks move.
    KIndexDelta touch;
    touch.changed.push_back({*applied->findPath("/r/aa.txt"), 99, 0});
    const auto touched = applied->apply(touch);
    const auto freshTouched = KIndexView::build(rawTree(treeAfterDelta(99, 0)));
    for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Date})
        EXPECT_EQ(ordered(*touched, key), ordered(*freshTouched, key)) << int(key);
}

// Enough entries that the per-64 bookkeeping of names and folders spans several words, with
// mixed-case names and sizes and times that do not fit 32 bits.
std::vector<std::tuple<std::string, int64_t, int64_t>> wideTree(int64_t bigSize)
{
    const int64_t odd[] = {int64_t(5) << 30, 0xffffffffLL, int64_t(1) << 32, -7, 0xfffffffeLL};
    std::vector<std::tuple<std::string, int64_t, int64_t>> items = {{"/r/", 0, 1}};
    for (int d = 0; d < 12; ++d) {
        const std::string dir = "/r/" + std::string(d % 3 ? "Dir" : "dir") + std::to_string(d);
        items.emplace_back(dir + "/", 0, d);
        for (int f = 0; f < 25; ++f) {
            const int k = d * 25 + f;
            const std::string name = (f % 4 ? "File" : "file") + std::to_string(f % 7) + "_" +
                                     std::to_string(k) + (f % 2 ? ".TXT" : ".txt");
            const int64_t size = k % 11 == 0 ? odd[(k / 11) % 5] : k % 13;
            const int64_t mtime = k % 17 == 0 ? odd[(k / 17) % 5] * 3 : 1000 - k % 9;
            items.emplace_back(dir + "/" + name, k == 1 ? bigSize : size, mtime);
        }
    }
    return items;
}

TEST(IndexView, WideValuesAndManyMixedCaseNamesSurviveLayoutSortingAndDeltas)
{
    const auto items = wideTree(int64_t(9) << 40);
    const auto v = KIndexView::build(rawTree(items));
    ASSERT_EQ(v->count(), items.size());
    for (const auto& [path, size, mtime] : items) {
        const std::string p = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
        const std::optional<uint32_t> id = v->findPath(p);
        ASSERT_TRUE(id) << p;
        EXPECT_EQ(v->path(*id), p);
        if (*id == v->roots().front())
            continue;  // named by its full path, its size not kept
        EXPECT_EQ(v->name(*id), p.substr(p.find_last_of('/') + 1));
        EXPECT_EQ(v->size(*id), size) << p;
        EXPECT_EQ(v->mtime(*id), mtime) << p;
    }
    // Against a plain stable sort by value of the ids in name order.
    for (SortKey key : {SortKey::Size, SortKey::Date}) {
        std::vector<uint32_t> expected(v->count());
        for (uint32_t i = 0; i < v->count(); ++i)
            expected[i] = i;
        std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
            return key == SortKey::Size ? v->size(a) < v->size(b) : v->mtime(a) < v->mtime(b);
        });
        std::vector<uint32_t> few = {expected[7], expected[3], expected[3], expected[1]};
        EXPECT_EQ(v->sorted(expected, key, false), expected);
        EXPECT_EQ(v->sorted(few, key, false),
                  (std::vector<uint32_t>{expected[1], expected[3], expected[7]}));
        std::vector<uint32_t> reversed(expected.rbegin(), expected.rend());
        EXPECT_EQ(v->sorted(expected, key, true), reversed);
    }

    // A wide size made narrow, a new entry: as a fresh build of the result.
    KIndexDelta delta;
    const std::string big = std::get<0>(items[2]);
    delta.changed.push_back({*v->findPath(big), 12, -1});
    delta.added.push_back(
        {"New.bin", *v->findDir("/r/Dir1"), false, int64_t(3) << 33, 5, kEntryLocal, 9000});
    const auto applied = v->apply(delta);
    auto after = items;
    std::get<1>(after[2]) = 12;
    std::get<2>(after[2]) = -1;
    after.emplace_back("/r/Dir1/New.bin", int64_t(3) << 33, 5);
    const auto fresh = KIndexView::build(rawTree(after));
    EXPECT_TRUE(applied->sameContent(*fresh));
    for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Date})
        EXPECT_EQ(ordered(*applied, key), ordered(*fresh, key)) << int(key);
}

// Lower-case names are kept only in their folded form: a view of such names has no name of its
// own to copy when a change is applied (the sanitizers caught an index into the empty store).
TEST(IndexView, DeltaOnAViewWithoutNamesOfItsOwn)
{
    const auto v = KIndexView::build(
        rawTree({{"/r/", 0, 1}, {"/r/a.txt", 1, 1}, {"/r/b.txt", 2, 1}, {"/r/c/", 0, 1}}));
    KIndexDelta delta;
    delta.removed.push_back(*v->findPath("/r/b.txt"));
    const auto applied = v->apply(delta);
    const auto fresh =
        KIndexView::build(rawTree({{"/r/", 0, 1}, {"/r/a.txt", 1, 1}, {"/r/c/", 0, 1}}));
    EXPECT_TRUE(applied->sameContent(*fresh));
}

// Two walks of one tree number entries differently; equal names then sort differently.
TEST(IndexView, SameContentIgnoresTheOrderOfEqualNames)
{
    const auto a = KIndexView::build(rawTree(
        {{"/r/", 0, 1}, {"/r/d1/", 0, 1}, {"/r/d2/", 0, 1}, {"/r/d1/x", 1, 1}, {"/r/d2/x", 2, 1}}));
    const auto b = KIndexView::build(rawTree(
        {{"/r/", 0, 1}, {"/r/d2/", 0, 1}, {"/r/d1/", 0, 1}, {"/r/d2/x", 2, 1}, {"/r/d1/x", 1, 1}}));
    const auto moved = KIndexView::build(rawTree(
        {{"/r/", 0, 1}, {"/r/d1/", 0, 1}, {"/r/d2/", 0, 1}, {"/r/d1/x", 2, 1}, {"/r/d2/x", 1, 1}}));
    EXPECT_TRUE(a->sameContent(*b));
    EXPECT_FALSE(a->sameContent(*moved));
    for (const auto& v : {a, b}) {
        const std::optional<uint32_t> x = v->findPath("/r/d2/x");
        ASSERT_TRUE(x);
        EXPECT_EQ(v->size(*x), 2);
    }
}

}  // namespace
