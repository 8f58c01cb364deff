/*
 * Runs query strings through KQuery::parse and KIndexView::search and compares the hits with exact
 * expectations. The table-driven part searches one small in-memory index, with the time zone and
 * the clock pinned so that day and age terms do not depend on when or where the tests run. The
 * rest covers what the search builds on: the folding of names, the quick check that spares it, and
 * regex scans, whose hits are held against RE2 run over a whole random tree. The time zone belongs
 * to the process, so the fixture puts the old one back.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <QString>
#include <cstdlib>
#include <ctime>
#include <random>

#include "fixturetree.h"
#include "index/kindex.h"
#include "testsupport.h"

using namespace ktarvex::server;
using indextest::splitSet;

namespace {

// timegm reads the fields as UTC whatever TZ holds, so the constants below, computed before the
// fixture changes the zone, stay right. tm counts years from 1900 and months from 0: December 2026
// is stored as 126 and 11.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return int64_t(timegm(&tm));
}

// Stands still at the given second, so that today, yesterday and age: terms have one right answer
// per row.
class KFixedClock : public KClock
{
public:
    explicit KFixedClock(int64_t now) : m_now(now) {}
    int64_t nowSeconds() const override { return m_now; }

private:
    int64_t m_now;
};

// Local time is one hour ahead of UTC, so a day boundary taken in UTC shows.
const char* const kZone = "CET-1";
// Ages count back from here. Docs/Résumé.odt, from 11:00 UTC, is 60 minutes old and meets
// age:<90min; Docs/RESUME.txt, from 23:30 the evening before, is 12.5 hours old and does not,
// though local time puts both on the 24th.
const int64_t kNow = utc(2026, 12, 24, 12, 0);  // 13:00 local

// Needs 64 bits, as 5 * 1024 * kMiB is 5368709120. Some sizes sit right at a queried limit: 10 *
// kMiB + 1 is one byte over size:>10m, 4096 just inside size:<=4k.
constexpr int64_t kMiB = 1 << 20;

// Accented, mixed-case, numbered and dated names of known sizes.
const std::vector<indextest::MemoryEntry> kTree = {
    {"Docs/", 0, utc(2026, 12, 1)},
    {"Docs/Résumé.odt", 2048, utc(2026, 12, 24, 11, 0)},
    {"Docs/RESUME.txt", 100, utc(2026, 12, 23, 23, 30)},  // local: the 24th
    {"Docs/report_2.pdf", 10 * kMiB + 1, utc(2026, 6, 30, 12)},
    {"Docs/report_10.pdf", 4096, utc(2025, 12, 31, 23, 30)},  // local: 2026-01-01
    {"Docs/report_1013.PDF", 0, utc(2025, 3, 1)},
    {"Docs/Annual Report.docx", kMiB, utc(2026, 12, 20)},
    {"Photos/", 0, utc(2020, 1, 1)},
    {"Photos/café.JPG", 5 * 1024 * kMiB, utc(2024, 7, 14)},
    {"Photos/Cafe menu.png", 300000, utc(2026, 12, 23, 12)},  // local: yesterday
    {"notes", 0, utc(1990, 1, 1)},
};

struct LanguageCase
{
    const char* name;
    const char* query;
    const char* dirs;  // ';'-separated relative paths
    const char* files;
};

const char* const kReports = "Docs/report_2.pdf;Docs/report_10.pdf;Docs/report_1013.PDF";

// A day or month is a whole span: dm:>2026-06-30 starts after that day ends, so report_2.pdf, from
// noon on it, needs >=. Local time decides the year: report_10.pdf, at 23:30 UTC on 31 December
// 2025, is from 00:30 on 1 January 2026 and falls outside dm:2025. Folders do not match a size
// term, so its negation keeps them. A term that cannot be read matches nothing instead of being
// ignored, hence no hits for size:big.
const LanguageCase kLanguage[] = {
    {"plainIgnoresAccents", "resume", "", "Docs/Résumé.odt;Docs/RESUME.txt"},
    {"accentedFindsPlain", "RÉSUMÉ", "", "Docs/Résumé.odt;Docs/RESUME.txt"},
    {"accentsBothWays", "cafe", "", "Photos/café.JPG;Photos/Cafe menu.png"},
    {"caseExact", "case:Résumé", "", "Docs/Résumé.odt"},
    {"caseExactMisses", "case:résumé", "", ""},
    {"caseExactOfAscii", "case:RESUME", "", "Docs/RESUME.txt"},
    {"caseWildcard", "case:*.PDF", "", "Docs/report_1013.PDF"},
    {"casePath", "case:Docs/R", "", "Docs/Résumé.odt;Docs/RESUME.txt"},
    {"notCase", "resume !case:RESUME", "", "Docs/Résumé.odt"},
    {"caseOrPlain", "case:café|notes", "", "Photos/café.JPG;notes"},
    {"regexAnchored", "regex:^report", "", kReports},
    {"regexAcross", "regex:report.*pdf", "", kReports},
    {"regexUpperPattern", "regex:^REPORT_\\d+\\.pdf$", "", kReports},
    {"regexExact", "case:regex:\\.PDF$", "", "Docs/report_1013.PDF"},
    {"regexAccents", "regex:^résumé\\.", "", "Docs/Résumé.odt;Docs/RESUME.txt"},
    {"regexExactAccents", "case:regex:^Résumé", "", "Docs/Résumé.odt"},
    {"regexBarIsItsOwn", "regex:^(notes|annual)", "", "notes;Docs/Annual Report.docx"},
    {"regexAfterBar", "notes|regex:^caf", "", "notes;Photos/café.JPG;Photos/Cafe menu.png"},
    {"regexOverPath", "regex:photos/.*\\.png$", "", "Photos/Cafe menu.png"},
    {"regexPathOfFolder", "regex:^/t/docs$", "Docs", ""},
    {"regexPathAcrossTheJoint", "regex:docs/rep", "", kReports},
    {"regexPathFolderAndName", "regex:^/T/PHOTOS/.*menu", "", "Photos/Cafe menu.png"},
    {"regexPathEither", "regex:/(photos|docs)/.*(menu|annual)", "",
     "Photos/Cafe menu.png;Docs/Annual Report.docx"},
    {"regexPathAccented", "regex:/phötos/café\\.", "", "Photos/café.JPG"},
    {"regexQuotedBlank", "regex:\"l r\"", "", "Docs/Annual Report.docx"},
    {"notRegex", "!regex:[._] !regex:^/t/", "", ""},
    {"notRegexPlain", "report !regex:_1", "", "Docs/report_2.pdf;Docs/Annual Report.docx"},
    {"regexInvalid", "regex:(report", "", ""},
    {"regexInvalidAlternative", "regex:(|notes", "", ""},
    {"ext", "ext:pdf;docx", "",
     "Docs/report_2.pdf;Docs/report_10.pdf;Docs/report_1013.PDF;"
     "Docs/Annual Report.docx"},
    {"extWithDotAnyCase", "ext:.JPG", "", "Photos/café.JPG"},
    {"extNone", "ext:", "Docs;Photos", "notes"},
    {"notExt", "report !ext:pdf", "", "Docs/Annual Report.docx"},
    {"extOrSize", "ext:png|size:0", "", "Photos/Cafe menu.png;Docs/report_1013.PDF;notes"},
    {"sizeAbove", "size:>10m", "", "Docs/report_2.pdf;Photos/café.JPG"},
    {"sizeAtMost", "size:<=4k", "",
     "Docs/Résumé.odt;Docs/RESUME.txt;Docs/report_10.pdf;Docs/report_1013.PDF;notes"},
    {"sizeRange", "size:1m..20m", "", "Docs/report_2.pdf;Docs/Annual Report.docx"},
    {"sizeZero", "size:0", "", "Docs/report_1013.PDF;notes"},
    {"sizeExact", "size:2kb", "", "Docs/Résumé.odt"},
    {"sizeUnitsAnyCase", "Size:>=4KB size:<1.5M", "",
     "Docs/report_10.pdf;Photos/Cafe menu.png;Docs/Annual Report.docx"},
    {"sizeBelowHalf", "size:<0.5g size:>10m", "", "Docs/report_2.pdf"},
    {"notSizeKeepsFolders", "!size:>1k", "Docs;Photos",
     "Docs/RESUME.txt;Docs/report_1013.PDF;notes"},
    {"sizeUnreadable", "size:big", "", ""},
    {"sizeUnreadableUnit", "size:10q", "", ""},
    {"sizeOverlong", "size:<1234567890123456789012345678901234567890123", "", ""},
    {"dmDay", "dm:2026-12-24", "", "Docs/Résumé.odt;Docs/RESUME.txt"},
    {"dmToday", "dm:today", "", "Docs/Résumé.odt;Docs/RESUME.txt"},
    {"dmYesterday", "dm:yesterday", "", "Photos/Cafe menu.png"},
    {"dmMonth", "dm:2026-12", "Docs",
     "Docs/Résumé.odt;Docs/RESUME.txt;Docs/Annual Report.docx;Photos/Cafe menu.png"},
    {"dmYear", "dm:2025", "", "Docs/report_1013.PDF"},
    {"dmAfterTheWholeDay", "dm:>2026-06-30 !dm:2026-12", "", ""},
    {"dmFromTheDay", "dm:>=2026-06-30 !dm:2026-12", "", "Docs/report_2.pdf"},
    {"dmUpToTheWholeDay", "dm:<=2026-01-01", "Photos",
     "Docs/report_10.pdf;Docs/report_1013.PDF;Photos/café.JPG;notes"},
    {"dmBefore", "dm:<2024-07-14", "Photos", "notes"},
    {"dmRange", "dm:2026-01-01..2026-06-30", "", "Docs/report_2.pdf;Docs/report_10.pdf"},
    {"dmOrDm", "dm:1990|dm:2024", "", "Photos/café.JPG;notes"},
    {"dmNoSuchDay", "dm:2026-02-30", "", ""},
    {"dmUnreadable", "dm:2026-1-1", "", ""},
    {"ageMinutes", "age:<90min", "", "Docs/Résumé.odt"},
    {"ageDays", "age:<2d", "", "Docs/Résumé.odt;Docs/RESUME.txt;Photos/Cafe menu.png"},
    {"ageBareIsAtMost", "age:1w !age:<2d", "", "Docs/Annual Report.docx"},
    {"ageYears", "age:>1y", "Photos", "Docs/report_1013.PDF;Photos/café.JPG;notes"},
    {"ageMonthsRange", "age:5mo..7mo", "", "Docs/report_2.pdf"},
    {"notAge", "!age:>1y ext:pdf", "", "Docs/report_2.pdf;Docs/report_10.pdf"},
    {"ageMIsAmbiguous", "age:<5m", "", ""},
    {"unknownPrefixIsText", "annual:report", "", ""},
    {"bareFormIsText", "size:|case:|dm:", "", ""},
    {"bareRegexIsText", "regex:", "", ""},
};

// GoogleTest sees two suites here, the table rows under Forms/ and the TEST_F cases under the
// plain name, and runs set-up and tear-down around each. Tear-down must therefore leave things so
// that set-up can run again.
class QueryLanguageTest : public ::testing::TestWithParam<LanguageCase>
{
protected:
    static void SetUpTestSuite()
    {
        // getenv returns a pointer into the environment, which the setenv below may overwrite, so
        // the text is copied first.
        const char* tz = std::getenv("TZ");
        s_savedZone = tz ? tz : "";
        s_hadZone = tz != nullptr;
        // In the POSIX form the offset is what must be added to local time to reach UTC, so -1
        // puts the zone an hour ahead.
        setenv("TZ", kZone, 1);
        tzset();
        s_view = KIndexView::build(indextest::memoryTree("/t", kTree));
    }
    static void TearDownTestSuite()
    {
        s_view.reset();
        // An empty TZ can mean another zone than an unset one, so a variable that was not there is
        // removed again.
        if (s_hadZone)
            setenv("TZ", s_savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static std::shared_ptr<const KIndexView> s_view;
    static std::string s_savedZone;
    static bool s_hadZone;
};

std::shared_ptr<const KIndexView> QueryLanguageTest::s_view;
std::string QueryLanguageTest::s_savedZone;
bool QueryLanguageTest::s_hadZone = false;

TEST_P(QueryLanguageTest, ExactHits)
{
    const LanguageCase& c = GetParam();
    // The clock is a temporary that lives to the end of this statement, so it outlasts both the
    // parse and the search.
    const KHits hits = s_view->search(KQuery::parse(c.query, KFixedClock(kNow)), SearchMode::All);
    const indextest::RelHits rel = indextest::relative(*s_view, hits, "/t");
    EXPECT_EQ(rel.dirs, splitSet(c.dirs)) << "query: " << c.query;
    EXPECT_EQ(rel.files, splitSet(c.files)) << "query: " << c.query;
}

INSTANTIATE_TEST_SUITE_P(Forms, QueryLanguageTest, ::testing::ValuesIn(kLanguage),
                         [](const ::testing::TestParamInfo<LanguageCase>& row) {
                             return row.param.name;
                         });

TEST_F(QueryLanguageTest, WhyATermMatchesNothingIsLogged)
{
    testsupport::LogCapture log;
    for (const char* q : {"regex:(report", "size:big", "dm:2026-13"})
        s_view->search(KQuery::parse(q, KFixedClock(kNow)), SearchMode::All);
    std::string lines;
    for (const std::wstring& m : log.messages(L"KTarvexServer"))
        lines += QString::fromStdWString(m).toStdString() + "\n";
    // The words before the pattern are RE2's own error text, so a library version that words it
    // differently fails here.
    EXPECT_NE(lines.find("missing ): (report"), std::string::npos) << lines;
    EXPECT_NE(lines.find("unreadable size: size:big"), std::string::npos) << lines;
    EXPECT_NE(lines.find("unreadable date: dm:2026-13"), std::string::npos) << lines;
}

TEST_F(QueryLanguageTest, RegexOverFullPathsInPathMode)
{
    const KHits hits =
        s_view->search(KQuery::parse("regex:^/t/photos", KFixedClock(kNow)), SearchMode::FullPath);
    EXPECT_EQ(indextest::relative(*s_view, hits, "/t").files,
              splitSet("Photos/café.JPG;Photos/Cafe menu.png"));
}

// Bytes that are no valid UTF-8 each turn into U+FFFD (ef bf bd): the encoded surrogate ed a0 80
// gives three of them, and the É after it still becomes e. One KNameFolder sees all the names in
// turn, so anything it carries over from one to the next would show.
TEST(QueryLanguage, FoldingDropsAccentsHoweverTheyAreWritten)
{
    const struct
    {
        // Some letters are written in hex because a plain A or B after \xbf would be read as more
        // digits of the same escape.
        const char* name;
        const char* folded;
    } cases[] = {
        {"Résumé", "resume"},
        {"Re\xcc\x81sume\xcc\x81", "resume"},  // decomposed, as some systems write names
        {"RÉSUMÉ", "resume"},
        {"\xe2\x84\xabngstr\xc3\xb6m", "angstrom"},  // the Angstrom sign
        {"Łódź", "łodz"},                            // a stroke is no accent
        {"문서", "문서"},                            // syllables stay whole
        {"ǖ", "u"},                                  // two marks
        {"İstanbul", "istanbul"},                    // the dot is a mark
        {"\xf0\x9d\x90\x80x", "\xf0\x9d\x90\x80x"},  // outside the basic plane
        {"ПРОЕКТ Øresund", "проект øresund"},
        {"O\xcc\x88\xcc\x81l", "ol"},  // marks after an ASCII letter
        {"\xef\xbb\xbf\x41\x42\xef\xbb\xbf",
         "ab\xef\xbb\xbf"},                         // a byte order mark only starting it
        {"Caf\xe9 \xc3\xa9", "caf\xef\xbf\xbd e"},  // invalid bytes, the rest still folded
        {"\xed\xa0\x80\xc3\x89", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x65"},  // a surrogate
        // ASCII folds eight bytes at a time: the letters' neighbours, across words and tails.
        {"@AZ[`az{ ABCDEFGHIJKLMNOPQRSTUVWXYZ~\x7f", "@az[`az{ abcdefghijklmnopqrstuvwxyz~\x7f"},
        {"QUARTERLY_Report_É_FINAL.TXT", "quarterly_report_e_final.txt"},
    };
    // A folder used for many names keeps each code point's fold: twice over, the same.
    KNameFolder folder;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(foldName(std::string(c.name)), c.folded) << c.name;
            // append has to add to the text already in out; if it replaced it, the prefix would be
            // gone.
            std::string out = "kept ";
            folder.append(out, c.name);
            EXPECT_EQ(out, "kept " + std::string(c.folded)) << c.name;
        }
    }
}

// More code points than a folder keeps slots for, so that they share them: each still folds as a
// name of its own does, the first time and again.
TEST(QueryLanguage, AFolderFoldsEveryCodePointAsTheNameFoldDoesWhenManyShareItsSlots)
{
    // Five runs of 1500 code points, 7500 in all; some come twice, as the first run reaches U+069B
    // and the second starts at U+0400. The slash after each keeps neighbours from composing.
    std::string all;
    for (const char16_t c : {u'\u00c0', u'\u0400', u'\u1e00', u'\u3040', u'\uac00'})
        for (char16_t k = 0; k < 1500; ++k)
            all += QString(QChar(c + k)).toStdString() + "/";
    const std::string expected = foldName(all);
    KNameFolder folder;
    for (int round = 0; round < 2; ++round) {
        std::string out;
        folder.append(out, all);
        EXPECT_EQ(out, expected) << "round " << round;
    }
}

// The quick check that spares a name its fold says yes only where the fold would leave it as it
// is, and no to every capital or byte above ASCII, in the 8-byte words as in the tail.
TEST(QueryLanguage, OnlyNamesTheFoldLeavesAloneAreSaidToFoldToThemselves)
{
    // Length decides which part of the check meets the capital: report_2024 final.pdF has 21
    // bytes, two words and a tail of five that ends in the F, while abcdefgH fills one word
    // exactly.
    const struct
    {
        std::string name;
        bool itself;
    } cases[] = {
        {"", true},
        {"report_2024 final.pdf", true},
        {"@[`{~ 09", true},  // the neighbours of both letter ranges
        {"Report_2024 final.pdf", false},
        {"report_A", false},
        {"report_Z", false},
        {"report_2024 final.pdF", false},  // past the last whole word
        {"abcdefgH", false},               // the last byte of a word
        {"résumé", false},
        {"resumeé", false},  // an invalid byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KNameFolder::foldsToItself(c.name), c.itself) << c.name;
        // A no needs no such check, as it costs at most a needless fold, whereas a wrong yes would
        // leave a name unfolded.
        if (c.itself) {
            EXPECT_EQ(foldName(c.name), c.name) << c.name;
        }
    }
}

// Patterns are first screened by the strings they need; that must never lose a hit a plain
// match over every folded name or path finds.
TEST(QueryLanguage, RegexHitsAreThoseOfAPlainMatchOverEveryEntry)
{
    const char* const words[] = {"alpha", "Beta", "mp3", "docs",   "a",
                                 "x.mp3", "rep",  "ort", "résumé", "al"};
    // Fixed seed, and plain remainders rather than a distribution: the standard fixes the engine's
    // output, so the same tree comes out with every library.
    std::mt19937 random(11);
    std::vector<std::string> folders = {""};
    std::vector<std::string> paths;
    std::vector<indextest::MemoryEntry> entries;
    for (int i = 0; i < 3000; ++i) {
        // Refers into folders, so it must not be used after the push_back below, which may move
        // the strings.
        const std::string& in = folders[random() % folders.size()];
        std::string name = words[random() % 10] + std::to_string(i);
        name += "_."[random() % 2];
        name += words[random() % 10];
        const bool dir = random() % 5 == 0;
        paths.push_back((in.empty() ? "" : in + "/") + name + (dir ? "/" : ""));
        if (dir)
            folders.push_back(paths.back().substr(0, paths.back().size() - 1));
    }
    // The entries point into the strings of paths, so they are made once paths has stopped
    // growing, and paths must outlive their use.
    for (const std::string& p : paths)
        entries.push_back({p.c_str(), 0, 0});
    const auto view = KIndexView::build(indextest::memoryTree("/", entries));
    // p3/al spans the joint between a folder ending in mp3 and a child starting with al; ^rep|^ort
    // has no literal that both branches need.
    for (const char* pattern :
         {"/alpha[^/]*/.*mp3", "^/alpha\\d", "docs/rep", "/(beta|docs)\\d+_.*ort", "p3/al", "al/al",
          "rep\\d+.ort", "^rep|^ort", "resume", "mp3$", "(alp|bet)a/x"}) {
        RE2::Options options;
        options.set_case_sensitive(false);
        const RE2 re(pattern, options);
        ASSERT_TRUE(re.ok()) << pattern;
        const bool path = std::string(pattern).find('/') != std::string::npos;
        std::set<uint32_t> expected;
        for (uint32_t id = 0; id < view->idEnd(); ++id) {
            if (!view->has(id) || view->isRoot(id))
                continue;
            // The reference folds the text and gives it to RE2 directly, with no screening. A
            // slash in the pattern selects the path, as it does in a query.
            const std::string text =
                path ? foldName(view->path(id)) : std::string(view->foldedView(id));
            if (RE2::PartialMatch(text, re))
                expected.insert(id);
        }
        const KHits hits =
            view->search(KQuery::parse(std::string("regex:") + pattern), SearchMode::All);
        std::set<uint32_t> found(hits.dirs.begin(), hits.dirs.end());
        found.insert(hits.files.begin(), hits.files.end());
        EXPECT_EQ(found, expected) << pattern;
        // Two empty sets would agree without proving anything.
        EXPECT_FALSE(expected.empty()) << pattern;
    }
}

TEST(QueryLanguage, PathologicalPatternStaysLinear)
{
    // A backtracking engine takes exponential time on this over a name of a's.
    KRawEntries raw;
    raw.add("/t", KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    // Name 25, for instance, is 45 a's followed by 25. The digits make ^(a+)+$ fail only at the
    // end, where a backtracking engine would start trying the other ways to split the a's.
    for (uint32_t i = 0; i < 2000; ++i)
        raw.add(std::string(40 + i % 20, 'a') + std::to_string(i), 0, 0, 0, kEntryLocal, i + 2);
    const auto view = KIndexView::build(std::move(raw));
    const KHits hits = view->search(KQuery::parse("regex:^(a+)+$"), SearchMode::All);
    EXPECT_TRUE(hits.files.empty());
    EXPECT_EQ(view->search(KQuery::parse("regex:^(a|aa)+\\d+$"), SearchMode::All).files.size(),
              2000u);
}

// The flag is up before the search starts and each of the 100000 names holds the pattern, so an
// empty result shows that the scan heeded it.
TEST(QueryLanguage, CancelledRegexScanStopsEarly)
{
    KRawEntries raw;
    raw.add("/t", KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    for (uint32_t i = 0; i < 100000; ++i)
        raw.add("name" + std::to_string(i), 0, 0, 0, kEntryLocal, i + 2);
    const auto view = KIndexView::build(std::move(raw));
    const std::atomic<bool> cancelled{true};
    EXPECT_TRUE(
        view->search(KQuery::parse("regex:name"), SearchMode::All, &cancelled).files.empty());
}

}  // namespace
