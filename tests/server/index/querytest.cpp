/*
 * Runs the plain query forms over a fixture tree on disk. The suite walks the tree once into a
 * shared index; each table row then parses one query, searches in one mode and must get back
 * exactly the listed folders and files. Further tests look at the parse result itself and at
 * globMatch, with quoted wildcards, broken UTF-8 and very long input.
 */
#include <gtest/gtest.h>

#include "fixturetree.h"
#include "index/kwalker.h"

using namespace ktarvex::server;
using indextest::splitSet;

namespace {

struct QueryCase
{
    const char* name;
    const char* query;
    SearchMode mode;
    const char* dirs;  // ';'-separated relative paths
    const char* files;
};

// An asterisk or question mark makes a term a glob over the whole name, so *.mp misses song.MP3,
// while a plain report is found anywhere in a name. A slash turns the term to the full path:
// documents/ gives what lies in the folder but not the folder, whose own path has no slash at its
// end.
const QueryCase kCases[] = {
    {"empty", "", SearchMode::All, "", ""},
    {"blank", "  \t ", SearchMode::All, "", ""},
    {"emptyPhrase", "\"\"", SearchMode::All, "", ""},
    {"substringAnyCase", "REPORT", SearchMode::All, "Projects/report", "Documents/Report 2024.pdf"},
    {"allTermsMustMatch", "report 2024", SearchMode::All, "", "Documents/Report 2024.pdf"},
    {"phraseWithBlank", "\"live set\"", SearchMode::All, "Music/Live Set", ""},
    {"phraseOrderMatters", "\"set live\"", SearchMode::All, "", ""},
    {"wildcardWholeName", "*.mp3", SearchMode::All, "", "Music/song.MP3;Music/Live Set/intro.mp3"},
    {"wildcardIsAnchored", "*.mp", SearchMode::All, "", ""},
    {"questionMarkOneChar", "s?ng.*", SearchMode::All, "", "Music/song.MP3"},
    {"questionMarkMultibyte", "ün?code*", SearchMode::All, "", "Documents/Ünïcode Straße.txt"},
    {"unicodeFolding", "ÜNÏCODE", SearchMode::All, "", "Documents/Ünïcode Straße.txt"},
    {"finalSigmaFolds", "σίσυφοσ", SearchMode::All, "Σίσυφος", ""},
    {"greekCapitals", "λίθοσ", SearchMode::All, "", "Σίσυφος/ΛΊΘΟΣ.md"},
    {"pathTerm", "documents/", SearchMode::All, "",
     "Documents/Report 2024.pdf;Documents/notes.txt;Documents/Ünïcode Straße.txt"},
    {"pathTermAcrossSlash", "src/ma", SearchMode::All, "", "src/main.cpp;src/Makefile"},
    {"pathTermWithName", "\"live set/\" intro", SearchMode::All, "", "Music/Live Set/intro.mp3"},
    {"pathWildcard", "*/src/*.cpp", SearchMode::All, "", "src/main.cpp"},
    {"exclusion", "txt !notes", SearchMode::All, "",
     "Documents/Ünïcode Straße.txt;.hidden/secret.txt;Projects/report/draft.txt"},
    {"exclusionOfPhrase", "txt !\"straße\"", SearchMode::All, "",
     "Documents/notes.txt;.hidden/secret.txt;Projects/report/draft.txt"},
    {"eitherOr", "mp3|cpp", SearchMode::All, "",
     "Music/song.MP3;Music/Live Set/intro.mp3;src/main.cpp"},
    {"eitherOrWithWildcard", "*.md|make*", SearchMode::All, "",
     "src/Makefile;src/readme.md;Σίσυφος/ΛΊΘΟΣ.md"},
    {"hiddenEntriesFound", ".hid", SearchMode::All, ".hidden", ""},
    {"hiddenFile", "bashrc", SearchMode::All, "", ".bashrc"},
    {"fullPathMode", "live", SearchMode::FullPath, "Music/Live Set", "Music/Live Set/intro.mp3"},
    {"fullPathModeFolderName", "projects", SearchMode::FullPath, "Projects;Projects/report",
     "Projects/report/draft.txt"},
    {"localFilesSkipsFolders", "report", SearchMode::LocalFiles, "", "Documents/Report 2024.pdf"},
};

class QueryTest : public ::testing::TestWithParam<QueryCase>
{
protected:
    static void SetUpTestSuite()
    {
        s_tree = new indextest::FixtureTree();
        s_view = KIndexView::build(KWalker::walkRoots({s_tree->root()}, KWalkOptions()).entries);
    }
    static void TearDownTestSuite()
    {
        s_view.reset();
        delete s_tree;
        s_tree = nullptr;
    }
    // Owned by the suite: made before the walk that needs its root, deleted in the tear-down, and
    // used by the rows to turn hits into relative paths.
    static indextest::FixtureTree* s_tree;
    static std::shared_ptr<const KIndexView> s_view;
};

indextest::FixtureTree* QueryTest::s_tree = nullptr;
std::shared_ptr<const KIndexView> QueryTest::s_view;

TEST_P(QueryTest, ExactHits)
{
    const QueryCase& c = GetParam();
    const KHits hits = s_view->search(KQuery::parse(c.query), c.mode);
    const indextest::RelHits rel = indextest::relative(*s_view, hits, s_tree->root());
    EXPECT_EQ(rel.dirs, splitSet(c.dirs)) << "query: " << c.query;
    EXPECT_EQ(rel.files, splitSet(c.files)) << "query: " << c.query;
    EXPECT_TRUE(std::is_sorted(hits.files.begin(), hits.files.end()));  // ids are in name order
}

INSTANTIATE_TEST_SUITE_P(Table, QueryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<QueryCase>& row) {
                             return row.param.name;
                         });

TEST(QueryParse, TermsPhrasesAndNegation)
{
    // The lone ! at the end gives no term, so three remain. In the third, the ! covers both
    // alternatives, x and the phrase.
    const KQuery q = KQuery::parse("  Foo \"a b\"|c*  !x|\"y z\" ! ");
    ASSERT_EQ(q.terms().size(), 3u);
    EXPECT_EQ(q.terms()[0].alternatives[0].text, "foo");
    ASSERT_EQ(q.terms()[1].alternatives.size(), 2u);
    EXPECT_EQ(q.terms()[1].alternatives[0].text, "a b");
    EXPECT_TRUE(q.terms()[1].alternatives[1].wildcard);
    EXPECT_TRUE(q.terms()[2].negated);
    EXPECT_EQ(q.terms()[2].alternatives[1].text, "y z");
}

TEST(QueryParse, QuotedWildcardCharactersAreLiteral)
{
    // The pattern is the four characters a, \, * and b, hence the length 4; the backslash makes
    // the asterisk stand for itself.
    EXPECT_FALSE(globMatch("a\\*b", 4, "axb", 3));
    EXPECT_TRUE(globMatch("a\\*b", 4, "a*b", 3));
    // No blank parts the quoted a* from b*, so they form one term: the first asterisk is literal,
    // the second a wildcard.
    const KQuery q = KQuery::parse("\"a*\"b*");
    ASSERT_EQ(q.terms().size(), 1u);
    EXPECT_TRUE(q.terms()[0].alternatives[0].wildcard);
    const std::string& p = q.terms()[0].alternatives[0].text;
    EXPECT_TRUE(globMatch(p.data(), p.size(), "a*bcd", 5));
    EXPECT_FALSE(globMatch(p.data(), p.size(), "axbcd", 5));
}

TEST(QueryParse, HugeAndInvalidInputIsHarmless)
{
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(KQuery::parse(huge).terms().size(), 1u);
    // Three bytes that are no valid UTF-8, a blank, then ok: the broken part still counts as a
    // term, which makes two.
    const KQuery bad = KQuery::parse(std::string("\xff\xfe\x80 ok", 6));
    EXPECT_EQ(bad.terms().size(), 2u);
    // 100000 asterisks against 1048576 letters: a matcher that recursed for each asterisk, or
    // retried all earlier ones, would run out of stack or time.
    const std::string manyStars(100000, '*');
    EXPECT_TRUE(globMatch(manyStars.data(), manyStars.size(), huge.data(), huge.size()));
}

}  // namespace
