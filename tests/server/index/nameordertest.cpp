#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "fixturetree.h"
#include "index/kindex.h"

using namespace ktarvex::server;

namespace {

using Names = std::vector<std::string>;

KRawEntries oneFolder(Names names)
{
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    KRawEntries raw;
    raw.add("/r", KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    uint32_t node = 2;
    for (const std::string& n : names)
        raw.add(n, 0, 0, 0, kEntryLocal, node++);
    return raw;
}

Names inNameOrder(const KIndexView& v)
{
    std::vector<uint32_t> all;
    for (uint32_t id = 0; id < v.idEnd(); ++id)
        if (v.has(id) && !v.isRoot(id))
            all.push_back(id);
    Names out;
    for (uint32_t id : v.sorted(all, SortKey::Name, false))
        out.push_back(v.name(id));
    return out;
}

// Digit runs by value, then the folded text, then the bytes.
const Names kNatural = {
    "quarterly budget 2 a",  // the same first 16 key bytes: the ones after them decide
    "Quarterly Budget 10",
    "quarterly budget 10",
    "quarterly budget 10 final draft version 7",  // the same 32: the names themselves decide
    "quarterly budget 10 final draft version 12",
    "report_",
    "report_02",  // equal in value to report_2: the folded text decides
    "report_2",
    "Report_3",
    "report_10",
    "report_1013",
    "report_10006",
    "report_a",
    "Resume",  // folds like the next two: the bytes decide
    "resume",
    "résumé",
    "résumé 2",
    "Résumé 10",
    "x" + std::string(256, '9'),
    "x1" + std::string(299, '0'),  // runs longer than the packed key still compare by value
    "x" + std::string(300, '9'),
};

TEST(NameOrder, NaturalOrderIsTheNameOrderOfABuildAndOfAnUpdate)
{
    const auto built = KIndexView::build(oneFolder(kNatural));
    EXPECT_EQ(inNameOrder(*built), kNatural);
    for (const std::string& n : kNatural)
        EXPECT_TRUE(built->findPath("/r/" + n)) << n;  // lookups bisect in the same order

    // Every other name added by a live update lands where a fresh build puts it.
    Names half;
    for (size_t i = 0; i < kNatural.size(); i += 2)
        half.push_back(kNatural[i]);
    const auto partial = KIndexView::build(oneFolder(half));
    KIndexDelta delta;
    uint32_t node = 100;
    for (size_t i = 1; i < kNatural.size(); i += 2)
        delta.added.push_back({kNatural[i], 0, false, 0, 0, kEntryLocal, node++});
    EXPECT_EQ(inNameOrder(*partial->apply(delta)), kNatural);

    std::vector<uint32_t> all;
    for (uint32_t id = 0; id < built->count(); ++id)
        if (!built->isRoot(id))
            all.push_back(id);
    std::reverse(all.begin(), all.end());
    const std::vector<uint32_t> byName = built->sorted(all, SortKey::Name, false);
    EXPECT_TRUE(std::is_sorted(byName.begin(), byName.end()));
}

// Enough entries that the sort splits them into buckets and the names are laid out in ranges:
// every entry is still found where the name order puts it, with its own name and values.
TEST(NameOrder, ALargeBuildKeepsEveryEntryWhereItsNameSortsWithItsValues)
{
    const char* stems[] = {"report_", "Report_", "résumé ", "ΛΊΘΟΣ ", "x1", "quarterly budget "};
    KRawEntries raw;
    raw.add("/r", KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    for (uint32_t d = 0; d < 8; ++d)
        raw.add((d % 2 ? "Dir" : "dir") + std::to_string(d), 0, 0, d, kEntryDir | kEntryLocal,
                2 + d);
    struct Expected
    {
        std::string path;
        int64_t size, mtime;
    };
    std::vector<Expected> expected;
    std::mt19937 random(11);
    for (uint32_t i = 0; i < 60000; ++i) {
        const uint32_t d = random() % 8;
        const std::string name = stems[random() % 6] + std::to_string(random() % 50000) + "_" +
                                 std::to_string(i) + (i % 3 ? ".txt" : ".TXT");
        const int64_t size = i % 97 ? int64_t(i) * 7 : int64_t(i) << 33;
        raw.add(name, 1 + d, size, 1000 + i, kEntryLocal, 100 + i);
        expected.push_back(
            {"/r/" + std::string(d % 2 ? "Dir" : "dir") + std::to_string(d) + "/" + name, size,
             1000 + int64_t(i)});
    }
    const auto v = KIndexView::build(std::move(raw));
    ASSERT_EQ(v->count(), expected.size() + 9);
    for (const Expected& e : expected) {
        const std::optional<uint32_t> id = v->findPath(e.path);
        ASSERT_TRUE(id) << e.path;
        EXPECT_EQ(v->path(*id), e.path);
        EXPECT_EQ(v->size(*id), e.size) << e.path;
        EXPECT_EQ(v->mtime(*id), e.mtime) << e.path;
    }
    EXPECT_EQ(v->search(KQuery::parse("résumé"), SearchMode::All).files.size(),
              size_t(std::count_if(expected.begin(), expected.end(), [](const Expected& e) {
                  return e.path.find("résumé") != std::string::npos;
              })));
}

// Many names alike for longer and longer starts, each group then numbered: whatever depth of
// the name first tells them apart, they come out by their number.
TEST(NameOrder, ManyNamesThatStartAlikeSortByWhatFollowsTheirStart)
{
    Names expected;
    for (const size_t shared : {10, 20, 30, 40, 60}) {
        std::string start;
        for (size_t i = 0; i < shared; ++i)
            start += char('a' + i % 26);
        for (int i = 0; i < 120; ++i)
            expected.push_back(start + std::to_string(i) + (i % 2 ? " b" : " a"));
    }
    EXPECT_EQ(inNameOrder(*KIndexView::build(oneFolder(expected))), expected);
}

// Names whose folded and own bytes together take one length byte or more than it keep every
// byte, in a small build and in one split into ranges.
TEST(NameOrder, LongNamesWithAndWithoutAFoldedFormKeepTheirBytes)
{
    Names names;
    for (const size_t len : {126, 127, 128, 253, 254, 255, 256, 600}) {
        names.push_back(std::string(len, 'a'));
        names.push_back("B" + std::string(len - 1, 'b'));  // its folded form is stored beside it
        names.push_back("É" + std::string(len, 'e'));
    }
    for (const size_t padding : {0, 20000}) {
        Names all = names;
        for (size_t i = 0; i < padding; ++i)
            all.push_back("Pad " + std::to_string(i));
        const auto v = KIndexView::build(oneFolder(all));
        for (const std::string& n : names) {
            const std::optional<uint32_t> id = v->findPath("/r/" + n);
            ASSERT_TRUE(id) << n.size() << " " << n.substr(0, 2);
            EXPECT_EQ(v->name(*id), n);
        }
    }
}

TEST(NameOrder, RelevanceRanksEqualThenPrefixThenWordThenRest)
{
    const auto v = KIndexView::build(indextest::memoryTree("/r", {
                                                                     {"a/", 0, 1},
                                                                     {"a/b/", 0, 1},
                                                                     {"a/report.txt", 0, 10},
                                                                     {"a/b/report", 0, 50},
                                                                     {"zz report.txt", 0, 5},
                                                                     {"reports 2026.txt", 0, 7},
                                                                     {"report_old", 0, 8},
                                                                     {"my-report.doc", 0, 9},
                                                                     {"preport.txt", 0, 99},
                                                                     {"REPORT.pdf", 0, 1},
                                                                     {"a/b/myreport", 0, 100},
                                                                     {"report.pdf.bak", 0, 3},
                                                                 }));
    const KHits hits = v->search(KQuery::parse("Report"), SearchMode::All);
    Names ranked;
    for (uint32_t id : v->byRelevance(hits.files, KQuery::parse("!x Report")))
        ranked.push_back(v->name(id));
    EXPECT_EQ(ranked, (Names{
                          "REPORT.pdf",        // equal but for the extension, shallow
                          "report.txt",        // equal, deeper
                          "report",            // equal, deeper still
                          "report_old",        // prefix, newest first
                          "reports 2026.txt",  //
                          "report.pdf.bak",    //
                          "my-report.doc",     // a word starts with it
                          "zz report.txt",     //
                          "preport.txt",       // the rest: shallower first
                          "myreport",          //
                      }));

    // Without a plain term to rank by: shallower first, then newer, then by name.
    Names rest;
    for (uint32_t id : v->byRelevance(hits.files, KQuery::parse("*report*")))
        rest.push_back(v->name(id));
    EXPECT_EQ(rest, (Names{"preport.txt", "my-report.doc", "report_old", "reports 2026.txt",
                           "zz report.txt", "report.pdf.bak", "REPORT.pdf", "report.txt",
                           "myreport", "report"}));
}

}  // namespace

// Lists long enough to be sorted and ranked by several threads: the same order as one stable
// sort, ties kept in name order across the parts.
TEST(NameOrder, LongListsSortAndRankAsOneStableSort)
{
    KRawEntries raw;
    raw.add("/r", KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    constexpr uint32_t kDirs = 64, kFiles = 300000;
    for (uint32_t d = 0; d < kDirs; ++d)
        raw.add("d" + std::to_string(d), d < 8 ? 0 : 1 + d % 8, 0, d, kEntryDir | kEntryLocal,
                2 + d);
    std::mt19937 random(5);
    for (uint32_t i = 0; i < kFiles; ++i)
        raw.add("f" + std::to_string(random()), 1 + random() % kDirs, int64_t(random() % 300),
                int64_t(random() % 5000), kEntryLocal, 100 + i);
    const auto v = KIndexView::build(std::move(raw));
    const KHits hits = v->search(KQuery::parse("f"), SearchMode::All);
    ASSERT_EQ(hits.files.size(), kFiles);
    std::vector<uint32_t> byName = hits.files;
    std::sort(byName.begin(), byName.end());  // ids are in name order
    auto depth = [&](uint32_t id) {
        int n = 0;
        for (uint32_t p = v->parent(id); p != KRawEntries::kNoParent; p = v->parent(p))
            ++n;
        return n;
    };
    struct Order
    {
        const char* what;
        std::function<bool(uint32_t, uint32_t)> before;
        std::vector<uint32_t> got;
    } orders[] = {
        {"size", [&](uint32_t a, uint32_t b) { return v->size(a) < v->size(b); },
         v->sorted(hits.files, SortKey::Size, false)},
        {"date", [&](uint32_t a, uint32_t b) { return v->mtime(a) < v->mtime(b); },
         v->sorted(hits.files, SortKey::Date, false)},
        // Without a plain term: shallower first, then newer.
        {"relevance",
         [&](uint32_t a, uint32_t b) {
             return std::make_pair(depth(a), -v->mtime(a)) < std::make_pair(depth(b), -v->mtime(b));
         },
         v->byRelevance(byName, KQuery::parse("f*"))},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        std::vector<uint32_t> expected = byName;
        std::stable_sort(expected.begin(), expected.end(), order.before);
        EXPECT_TRUE(order.got == expected);
    }
}
