/*
 * Checks how command-line words become options and query text, and how one page of results is
 * divided between folders and files. Most tests are tables whose rows go through parseArguments();
 * a row either inspects the resulting options or expects a fragment of the error text. A further
 * test reads the manual and the shell completions from the folder named by KTARVEX_CLI_DOCS_DIR,
 * so it needs those files at run time. The paging test works on plain numbers.
 */
#include "cliarguments.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "clipaging.h"

using namespace ktarvex::cli;
using ktarvex::SearchMode;
using ktarvex::SortKey;

namespace {

// A row either fails or is inspected. Rows with an error pass nullptr as check, which is then not
// called; a row without an error must bring a function, since calling an empty std::function
// throws.
struct ArgCase
{
    const char* label;
    QStringList args;
    QString error;  // substring of the expected error; empty when parsing must succeed
    std::function<void(const CliOptions&)> check;
};

// Covers which lines are accepted and which field each option sets. Expected errors are short
// fragments, so the rest of a message may be reworded without touching the table.
TEST(CliArguments, Table)
{
    const ArgCase cases[] = {
        {"plain search",
         {"search", "report"},
         {},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, Command::Search);
             // The keyword is the text after the command word, not the command itself.
             EXPECT_EQ(o.keyword, "report");
             EXPECT_EQ(o.mode, SearchMode::All);
             EXPECT_EQ(o.limit, -1);  // the default for where the output goes
             EXPECT_EQ(o.kinds, HitKinds::Both);
         }},
        {"words join into one query",
         {"search", "annual", "report"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.keyword, "annual report"); }},
        {"every search option, both value forms",
         {"--timeout", "5", "search", "--mode=path", "--type", "pdf;docx", "--in", "/data",
          "--sort=date", "--reverse", "--limit", "0", "--offset=7", "--files", "--count", "--json",
          "x"},
         {},
         [](const CliOptions& o) {
             // This option stands before the command word, all others of the row after it. Values
             // come both as "--mode=path" and as "--type" followed by a separate argument.
             EXPECT_EQ(o.timeoutSeconds, 5);
             EXPECT_EQ(o.mode, SearchMode::FullPath);
             EXPECT_EQ(o.type, "pdf;docx");
             EXPECT_EQ(o.inDir, "/data");
             EXPECT_EQ(o.sort, SortKey::Date);
             EXPECT_TRUE(o.reverse);
             // A 0 given by the user stays 0 and must not be confused with the -1 of a line
             // without --limit.
             EXPECT_EQ(o.limit, 0);
             EXPECT_EQ(o.offset, 7);
             EXPECT_EQ(o.kinds, HitKinds::Files);
             EXPECT_TRUE(o.countOnly);
             EXPECT_TRUE(o.json);
         }},
        {"short options bundle, and a value may follow its letter",
         {"search", "-ci0", "-l5", "-r", "x"},
         {},
         [](const CliOptions& o) {
             // "-ci0" is read as the three flags -c, -i and -0, while in "-l5" the rest of the
             // argument is the value of -l.
             EXPECT_TRUE(o.countOnly);
             EXPECT_TRUE(o.nullSeparated);
             EXPECT_EQ(o.limit, 5);
             EXPECT_TRUE(o.regex);
             EXPECT_FALSE(o.caseSensitive);
         }},
        {"a value may start with a dash; the last of -i and -s wins",
         {"search", "-s", "--size", "-1k", "-l", "7", "--color=never", "-i", "x"},
         {},
         [](const CliOptions& o) {
             // Here the value of -l is the next argument, where the row above has it attached to
             // the letter.
             EXPECT_EQ(o.limit, 7);
             // -s comes first and -i later on the same line, so the exact case asked for is taken
             // back.
             EXPECT_FALSE(o.caseSensitive);
             EXPECT_EQ(o.color, ColorMode::Never);
             // "-1k" is taken as the value of --size, not as an option. The size filter is placed
             // after the word even though it was given before it.
             EXPECT_EQ(o.keyword, "x size:<=1k");
         }},
        {"-- lets a keyword start with a dash",
         {"search", "--", "-draft"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.keyword, "-draft"); }},
        {"help wins over a bad line",
         {"search", "--help"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.command, Command::Help); }},
        {"hotkey",
         {"hotkey", "Ctrl+Alt+F", "xdg-open ~"},
         {},
         [](const CliOptions& o) {
             // The key sequence and the command stay two separate texts, and the tilde is passed
             // on unexpanded.
             EXPECT_EQ(o.hotkeyKeys, "Ctrl+Alt+F");
             EXPECT_EQ(o.hotkeyCommand, "xdg-open ~");
         }},
        {"status as JSON",
         {"status", "--json"},
         {},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, Command::Status);
             EXPECT_TRUE(o.json);
         }},
        {"quit", {"quit"}, {}, [](const CliOptions& o) { EXPECT_EQ(o.command, Command::Quit); }},
        {"no command", {}, "no command", nullptr},
        {"unknown command", {"find", "x"}, "unknown command", nullptr},
        {"search without keyword", {"search", "--json"}, "needs a keyword", nullptr},
        {"blank keywords", {"search", "", " "}, "needs a keyword", nullptr},
        {"a type, a kind or a folder alone",
         {"search", "--type", "picture", "--dirs", "--in", "/srv", ""},
         {},
         [](const CliOptions& o) {
             // The empty argument counts as no word. With a type, a kind or a folder given, "*"
             // takes the place of the missing word; "search --json" alone is refused, because
             // --json narrows nothing.
             EXPECT_EQ(o.keyword, "*") << "any name";
             EXPECT_TRUE(o.words.isEmpty()) << "nothing to highlight";
             EXPECT_EQ(o.type, "picture");
         }},
        {"fd's letters for the two kinds; other types pass as they are",
         {"search", "-t", "d", "x"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.type, "folder"); }},
        {"-t f",
         {"search", "-tf", "x"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.type, "file"); }},
        {"-t with a word",
         {"search", "-t", "document", "x"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.type, "document"); }},
        {"no word with exact case or patterns",
         {"search", "-rs", "--files"},
         {},
         [](const CliOptions& o) { EXPECT_EQ(o.keyword, "*"); }},
        {"unknown option", {"search", "--colour", "x"}, "unknown option --colour", nullptr},
        {"missing value", {"search", "x", "--limit"}, "needs a value", nullptr},
        {"negative limit", {"search", "x", "--limit", "-1"}, "from 0 to", nullptr},
        {"not a number", {"search", "x", "--offset", "ten"}, "\"ten\"", nullptr},
        {"zero timeout", {"--timeout=0", "status"}, "from 1 to 86400", nullptr},
        {"endless timeout", {"--timeout", "99999999", "status"}, "from 1 to 86400", nullptr},
        {"bad mode", {"search", "--mode", "fuzzy", "x"}, "unknown mode", nullptr},
        {"bad sort", {"search", "--sort", "owner", "x"}, "unknown sort key", nullptr},
        {"reverse alone", {"search", "--reverse", "x"}, "--reverse needs --sort", nullptr},
        {"dirs and files", {"search", "--dirs", "--files", "x"}, "exclude each other", nullptr},
        {"flag with a value", {"search", "--json=yes", "x"}, "takes no value", nullptr},
        {"unknown short option", {"search", "-cq", "x"}, "unknown option -q", nullptr},
        {"short option missing its value", {"search", "x", "-l"}, "-l needs a value", nullptr},
        {"json and null", {"search", "--json", "-0", "x"}, "exclude each other", nullptr},
        {"bad colour", {"search", "--color", "sometimes", "x"}, "unknown colour mode", nullptr},
        {"short search option on status", {"status", "-c"}, "-c belongs to the search", nullptr},
        {"empty folder", {"search", "--in=", "x"}, "needs a folder", nullptr},
        {"search option on status", {"status", "--dirs"}, "belongs to the search", nullptr},
        {"hotkey needs two", {"hotkey", "Ctrl+F"}, "key sequence and a command", nullptr},
        {"quit takes nothing", {"quit", "now"}, "unexpected argument", nullptr},
    };
    for (const ArgCase& c : cases) {
        // Adds the row's label to each failure inside this pass; without it a failure would not
        // tell which row it belongs to.
        SCOPED_TRACE(c.label);
        const ParseResult r = parseArguments(c.args);
        if (c.error.isEmpty()) {
            // ASSERT ends the whole test at the first row that should parse but does not, since
            // the options of a failed parse are not worth inspecting.
            ASSERT_TRUE(r.ok()) << r.error.toStdString();
            c.check(r.options);
        } else {
            // Also catches a line that parses when it should not: its error is empty and cannot
            // contain the expected fragment. EXPECT lets the remaining rows run.
            EXPECT_TRUE(r.error.contains(c.error)) << r.error.toStdString();
        }
    }
}

// What the server is asked, for each option; the words stay as typed otherwise.
TEST(CliArguments, OptionsBecomeQueryText)
{
    // Rows hold the arguments after "search" and the complete query text expected for them, so
    // spacing and the order of terms are part of the check.
    const struct
    {
        const char* label;
        // The sign of a size picks the comparison: "+10M" gives size:>=10m, "-1k" gives size:<=1k
        // and a bare "4096" an exact size. Filters follow the words in the order given, but all
        // extensions are collected into a single ext: term at the end, as in "x size:>=1k
        // ext:pdf;DOCX;md".
        QStringList args;
        // Units are rewritten to one spelling: "+2GiB" becomes 2g and "3weeks" becomes 3w. A
        // fraction is worked out in bytes, so "+1.5k" gives 1.5 * 1024 = 1536. A capital M is a
        // size unit in "+10M" but means months in "6M", which is written out as 6mo.
        const char* query;
    } cases[] = {
        {"plain words", {"annual", "report"}, "annual report"},
        {"exact case on every plain term and alternative",
         {"-s", "Annual", "!Draft", "pdf|Odt", "\"Big Plan\""},
         "case:Annual !case:Draft case:pdf|case:Odt case:\"Big Plan\""},
        {"exact case leaves operators alone but reaches regex:",
         {"-s", "ext:pdf", "regex:^A", "size:>1k", "case:X"},
         "ext:pdf case:regex:^A size:>1k case:X"},
        {"a quoted phrase passed as one word", {"-s", "\"a b\" c"}, "case:\"a b\" case:c"},
        {"each word one pattern",
         {"-r", "^report.*\\.pdf$", "b|c"},
         "regex:^report.*\\.pdf$ regex:b|c"},
        {"patterns with exact case", {"-rs", "^R"}, "case:regex:^R"},
        {"sizes as at least, at most, exactly",
         {"--size", "+10M", "--size=-1k", "--size", "4096", "x"},
         "x size:>=10m size:<=1k size:4096"},
        {"unit spellings and fractions",
         {"--size", "+2GiB", "--size", "-3kb", "--size", "+1.5k", "--size", "7b", "x"},
         "x size:>=2g size:<=3k size:>=1536 size:7"},
        {"durations",
         {"--changed-within", "2d", "--changed-before", "3weeks", "x"},
         "x age:<2d age:>3w"},
        {"duration units",
         {"--changed-within", "90min", "--changed-within", "6M", "--changed-within", "1 y",
          "--changed-before", "45s", "x"},
         "x age:<90min age:<6mo age:<1y age:>45s"},
        {"extensions are alternatives of one term, beside the other filters",
         {"-e", "pdf", "--size", "+1k", "--extension=.DOCX", "-e", "*.md", "x"},
         "x size:>=1k ext:pdf;DOCX;md"},
        {"an extension alone lists its files", {"-e", "pdf"}, "ext:pdf"},
        {"dates take the whole day in or leave it out",
         {"--changed-within", "2026-12-24", "--changed-before", "2026-06-30", "x"},
         "x dm:>=2026-12-24 dm:<2026-06-30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ParseResult r = parseArguments(QStringList{"search"} + c.args);
        ASSERT_TRUE(r.ok()) << r.error.toStdString();
        // Compared as std::string, which compares contents with the literal and prints readably on
        // a failure.
        EXPECT_EQ(r.options.keyword.toStdString(), c.query);
    }

    // Values that are refused before anything is asked. The messages quote the bad value, not a
    // good one beside it: after "+10" and "big" the text names "big". They also use the spelling
    // the user typed, "-e" in one row and "--extension" in another.
    const struct
    {
        QStringList args;
        // Again a fragment. "2026-02-30" has the form of a date but names no day of the calendar,
        // so it must be refused as well.
        const char* error;
    } bad[] = {
        {{"--size", "+10", "--size", "big", "x"}, "not \"big\""},
        {{"--size", "+10q", "x"}, "not \"+10q\""},
        {{"--size", "++1", "x"}, "--size needs"},
        {{"--changed-within", "2 fortnights", "x"}, "--changed-within needs a duration"},
        {{"--changed-before", "2026-02-30", "x"}, "--changed-before needs"},
        {{"--changed-before", "-3d", "x"}, "--changed-before needs"},
        {{"-r", "a b"}, "cannot contain a blank"},
        {{"-e", "tar gz", "x"}, "option -e needs one extension"},
        {{"--extension=.", "x"}, "option --extension needs one extension"},
        {{"-e", "pdf|odt", "x"}, "option -e needs one extension"},
        // What the server would match nothing for, and log only.
        {{"-r", "[unclosed"}, "invalid regular expression (missing ]: [unclosed): [unclosed"},
        {{"report", "!regex:(a"}, "invalid regular expression (missing ): (a): (a"},
        {{"-rs", "a{2,1}"}, "invalid regular expression (invalid repetition size: {2,1})"},
        {{"size:lots", "x"}, "unreadable size: size:lots"},
        {{"!", "|"}, "no word to search for"},
    };
    for (const auto& c : bad) {
        const ParseResult r = parseArguments(QStringList{"search"} + c.args);
        // A row that is accepted by mistake fails here too, because an empty error does not
        // contain the fragment.
        EXPECT_TRUE(r.error.contains(c.error)) << r.error.toStdString();
    }
}

// An option added to the table must reach the manual and both completions too.
TEST(CliArguments, ManualAndCompletionsNameEveryOption)
{
    // The macro has to expand to a string literal, since it is joined to "/" at compile time. A
    // file that cannot be opened is reported by name and then reads as empty, so the checks for
    // each option fail after it.
    auto read = [](const char* name) {
        QFile f(QStringLiteral(KTARVEX_CLI_DOCS_DIR "/") + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        return QString::fromUtf8(f.readAll());
    };
    const QString manual = read("man/ktarvex.1");
    const QString bash = read("completions/ktarvex.bash");
    const QString zsh = read("completions/_ktarvex");
    // Driven by the parser's own list of names, so a new option is checked here without a change
    // to this test.
    for (const QString& option : optionNames()) {
        SCOPED_TRACE(option.toStdString());
        // The option must stand as a word of its own. A plain search for "-s" would also succeed
        // inside "--size"; there the character before it is another dash, which the first group
        // does not allow. The groups list the quotes, brackets and separators that may surround a
        // name, and escape() keeps the name itself literal.
        const QRegularExpression word("(^|[\\s'\"{,(*])" + QRegularExpression::escape(option) +
                                      "($|[\\s\\[,}|)\"])");
        // Manual pages write a dash as "\-", so the name is searched in that form. replace()
        // changes the string in place, hence the copy.
        EXPECT_TRUE(manual.contains(QString(option).replace("-", "\\-")));
        EXPECT_TRUE(bash.contains(word));
        EXPECT_TRUE(zsh.contains(word));
    }
}

// Folders and files are counted as one sequence with the folders first. Offset and limit refer to
// that sequence, and the plan translates them into a start and a count for each of the two lists.
TEST(CliPaging, FoldersComeBeforeFiles)
{
    struct Case
    {
        const char* label;
        // The first two are the total numbers of hits, the last two the page that is asked for.
        int dirs, files, offset, limit;
        HitKinds kinds;
        PagePlan expected;
    };
    // With 3 folders, offset 2 and limit 5, one folder is left from index 2 and the other 4 places
    // go to files from index 0. Offset 10 skips the 3 folders and 7 files. An offset past the end
    // stops at the totals with counts of 0, and a limit of 0 means no limit.
    const Case cases[] = {
        {"first page", 3, 100, 0, 50, HitKinds::Both, {0, 3, 0, 47}},
        {"page across the boundary", 3, 100, 2, 5, HitKinds::Both, {2, 1, 0, 4}},
        {"offset past the folders", 3, 100, 10, 5, HitKinds::Both, {3, 0, 7, 5}},
        {"offset past everything", 3, 100, 500, 5, HitKinds::Both, {3, 0, 100, 0}},
        {"no limit", 3, 100, 0, 0, HitKinds::Both, {0, 3, 0, 100}},
        {"files only ignore folders", 3, 100, 2, 5, HitKinds::Files, {0, 0, 2, 5}},
        {"folders only", 3, 100, 1, 0, HitKinds::Dirs, {1, 2, 0, 0}},
        {"nothing", 0, 0, 0, 50, HitKinds::Both, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PagePlan p = planPages(c.dirs, c.files, c.offset, c.limit, c.kinds);
        // Compared field by field, so a failure names the part of the plan that is off.
        EXPECT_EQ(p.dirIndex, c.expected.dirIndex);
        EXPECT_EQ(p.dirCount, c.expected.dirCount);
        EXPECT_EQ(p.fileIndex, c.expected.fileIndex);
        EXPECT_EQ(p.fileCount, c.expected.fileCount);
    }
}

}  // namespace
