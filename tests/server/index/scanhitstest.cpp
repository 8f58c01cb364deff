#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "fixturetree.h"
#include "index/kindex.h"
#include "index/kquery.h"

using namespace ktarvex::server;

namespace {

// One alternative as a plain reading of the query language would match it: a '/' makes it a
// path term, a wildcard a glob over the whole name (or path), anything else a substring.
bool plainMatch(const KIndexView& v, uint32_t id, const std::string& alt, SearchMode mode)
{
    const std::string text = foldName(alt);
    const bool path = mode == SearchMode::FullPath || text.find('/') != std::string::npos;
    const std::string subject = path ? foldName(v.path(id)) : std::string(v.foldedView(id));
    if (text.find_first_of("*?") != std::string::npos)
        return globMatch(text.data(), text.size(), subject.data(), subject.size());
    return subject.find(text) != std::string::npos;
}

// Every entry in id order, kept where every term has an alternative that matches (none, when
// negated).
KHits plainHits(const KIndexView& v, const std::string& query, SearchMode mode)
{
    std::vector<std::string> terms;
    std::istringstream words(query);
    for (std::string w; words >> w;)
        terms.push_back(w);
    KHits hits;
    for (uint32_t id = 0; id < v.idEnd(); ++id) {
        if (!v.has(id) || v.isRoot(id))
            continue;
        if (mode == SearchMode::LocalFiles && (v.isDir(id) || !v.isLocal(id)))
            continue;
        bool all = true;
        for (const std::string& t : terms) {
            const bool negated = t[0] == '!';
            std::istringstream alts(t.substr(negated ? 1 : 0));
            bool any = false;
            for (std::string a; std::getline(alts, a, '|');)
                any = any || plainMatch(v, id, a, mode);
            all = all && any != negated;
        }
        if (all)
            (v.isDir(id) ? hits.dirs : hits.files).push_back(id);
    }
    return hits;
}

// A tree of several scan chunks, where one word is in a third of the names and others in few.
std::shared_ptr<const KIndexView> generatedView()
{
    const char* const words[] = {"alpha", "Report", "budget", "x", "Résumé", "pdfs", "al", "notes"};
    const char* const ends[] = {".pdf", ".PDF", ".txt", "pdf", "", ".mp3", ".pdf.txt", "_alpha"};
    std::mt19937 random(19);
    std::vector<std::string> folders = {""};
    std::vector<std::string> paths;
    for (int i = 0; i < 40000; ++i) {
        const std::string& in = folders[random() % folders.size()];
        std::string name = words[random() % 8] + std::to_string(i % 97);
        if (random() % 3 == 0)
            name += " report";
        name += ends[random() % 8];
        const bool dir = random() % 9 == 0;
        paths.push_back((in.empty() ? "" : in + "/") + name + (dir ? "/" : ""));
        if (dir)
            folders.push_back(paths.back().substr(0, paths.back().size() - 1));
    }
    std::vector<indextest::MemoryEntry> entries;
    for (const std::string& p : paths)
        entries.push_back({p.c_str(), 0, 0});
    return KIndexView::build(indextest::memoryTree("/gen", entries));
}

}  // namespace

// The scan splits the entries into chunks, finds names by the literals a term needs, takes a
// folder's entries for a path term, and joins the chunks' hits: none of that may change which
// hits come back or their order.
TEST(ScanHits, SameOrderedHitsAsAPlainMatchOverEveryEntry)
{
    const auto flat = generatedView();
    // A layer over the same base: its own entries are scanned, the base's hits kept.
    KIndexDelta delta;
    const uint32_t alphaDir = flat->search(KQuery::parse("alpha"), SearchMode::All).dirs.at(0);
    delta.added.push_back({"alpha new.pdf", alphaDir, false, 1, 1, kEntryLocal, 900001});
    delta.added.push_back(
        {"report", alphaDir, false, 0, 1, uint8_t(kEntryDir | kEntryLocal), 900002});
    delta.removed.push_back(flat->search(KQuery::parse("budget"), SearchMode::All).files.at(3));
    const auto layered = flat->apply(delta);
    ASSERT_TRUE(layered->isLayered());

    const struct
    {
        const char* query;
        SearchMode mode;
    } cases[] = {
        {"report", SearchMode::All},        {"resume", SearchMode::All},
        {"budget report", SearchMode::All}, {"report !pdf", SearchMode::All},
        {"*.pdf", SearchMode::All},         {"alpha*", SearchMode::All},
        {"*pdf*", SearchMode::All},         {"*.pdf|*.mp3", SearchMode::All},
        {"a*p?a*", SearchMode::All},        {"/alpha", SearchMode::FullPath},
        {"alpha", SearchMode::FullPath},    {"report budget", SearchMode::FullPath},
        {"pdf/", SearchMode::All},          {"pdf/x", SearchMode::All},
        {"/x1|/al2", SearchMode::All},      {"a/al", SearchMode::All},
        {"/alpha pdf", SearchMode::All},    {"report", SearchMode::LocalFiles},
        {"\xcc\x81", SearchMode::All},      {"\xcc\x81", SearchMode::FullPath},  // folds to nothing
    };
    for (const auto& view : {flat, layered})
        for (const auto& c : cases) {
            const KHits hits = view->search(KQuery::parse(c.query), c.mode);
            KHits plain = plainHits(*view, c.query, c.mode);
            if (view->isLayered()) {  // a layer's own ids come after the base's, not in name order
                plain.dirs = view->sorted(plain.dirs, SortKey::Name, false);
                plain.files = view->sorted(plain.files, SortKey::Name, false);
            }
            EXPECT_EQ(hits.dirs, plain.dirs) << c.query << (view->isLayered() ? " (layered)" : "");
            EXPECT_EQ(hits.files, plain.files)
                << c.query << (view->isLayered() ? " (layered)" : "");
            EXPECT_FALSE(plain.dirs.empty() && plain.files.empty()) << c.query;
        }
}

// A keyword from the wire may hold a '\0', which no name holds: it finds nothing, and is never
// read as the '\0' that bounds a name in the index's pool (which once ran past its offsets).
TEST(ScanHits, KeywordsHoldingANulFindNothing)
{
    const auto view = generatedView();
    using namespace std::string_literals;
    const struct
    {
        std::string query;
        SearchMode mode;
    } cases[] = {
        {"\0"s, SearchMode::All},        {"\0"s, SearchMode::LocalFiles},
        {"\0report"s, SearchMode::All},  {"report\0"s, SearchMode::All},
        {"al\0pha"s, SearchMode::All},   {"*.pdf\0"s, SearchMode::All},
        {"\0*.pdf"s, SearchMode::All},   {"/alpha\0"s, SearchMode::FullPath},
        {"report \0"s, SearchMode::All}, {"\0|x"s, SearchMode::All},
    };
    for (const auto& c : cases) {
        const KHits hits = view->search(KQuery::parse(c.query), c.mode);
        const bool alternative = c.query.find('|') != std::string::npos;
        EXPECT_EQ(hits.dirs.empty() && hits.files.empty(), !alternative)
            << testing::PrintToString(c.query);
    }
}
