/*
 * Turns the arguments into a filled CliOptions or a single error text, and writes the usage text.
 * One table describes the options; each row carries a small function that checks a value and
 * stores it in the Parser it is handed. The parser walks the arguments once, sorting each into
 * option, command or plain word, and its methods share the read position, the collected words and
 * the first error. Checks that need the whole line, such as whether an option fits the command,
 * wait until the walk is over, because options may come before the command. The query is composed
 * last, from words and filters together.
 */
#include "cliarguments.h"

#include <QRegularExpression>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "cliquery.h"

namespace ktarvex {
namespace cli {

namespace {

// A day; more would overflow the wait in milliseconds and helps nobody.
const int kMaxTimeoutSeconds = 86400;
// Column at which help text starts. A head of up to 27 characters shares its line with the help; a
// longer one gets a line of its own.
const int kHelpColumn = 28;

// Declared ahead because the two types need each other: a table row holds a function taking a
// Parser, and Parser's methods take a row. Such a function returns false only after recording a
// message with fail().
struct Parser;
using Apply = bool (*)(Parser& p, const QString& name, const QString& value);

// One row of the option table. A row with a valueName makes the parser fetch a value before it
// calls apply; a row without one gets an empty string.
struct OptionEntry
{
    const char* longName;   // without the dashes
    char shortName;         // 0: none
    const char* valueName;  // null: a flag
    // True ties the option to the search command: finish() rejects it with another one. It also
    // decides which section of the usage text lists the option.
    bool searchOnly;
    const char* help;  // lines after the first are indented under it
    Apply apply;
};

// State of one parse. It is an aggregate that parseArguments() fills by position, so a new or
// moved field has to be matched there. It refers to the caller's list and must not outlive it.
struct Parser
{
    const QStringList& args;
    // Index of the next unread argument. Both run() and apply() advance it, the latter when an
    // option takes the following argument as its value.
    int pos = 0;
    CliOptions options;
    // Plain words after the command; finish() decides how many each command accepts.
    QStringList positionals;
    QStringList extensions;  // from each -e, one term at the end
    QString error;
    // Kept as typed ("-l" or "--limit") for the message in finish(), since the command may not be
    // known yet when the option is read.
    QString firstSearchOption;
    // --help or --version: answered whatever else the line holds.
    std::optional<Command> informational;

    // Keeps the first message only, and returns false so that a caller can record the error and
    // leave in one statement. A non-empty error is what ends the loop in run().
    bool fail(const QString& message)
    {
        if (error.isEmpty()) {
            error = message;
        }
        return false;
    }

    // Both bounds are inclusive, and *out is left untouched on failure, so the default in
    // CliOptions survives.
    bool toNumber(const QString& name, const QString& text, int minimum, int* out,
                  int maximum = std::numeric_limits<int>::max())
    {
        bool ok = false;
        const int value = text.toInt(&ok);
        if (!ok || value < minimum || value > maximum) {
            // The user's text is filled in last: a "%1" typed in it would otherwise be replaced by
            // a later arg().
            return fail(QStringLiteral("option %1 needs a whole number from %2 to %3, not \"%4\"")
                            .arg(name)
                            .arg(minimum)
                            .arg(maximum)
                            .arg(text));
        }
        *out = value;
        return true;
    }

    // One of a fixed set of words, each standing for a value.
    template <typename T>
    bool pick(const QString& word, std::initializer_list<std::pair<const char*, T>> choices,
              const char* what, T* out)
    {
        // Gathers the words passed over, so that a failed match can list all the choices in its
        // message.
        QStringList names;
        for (const auto& choice : choices) {
            if (word == QLatin1String(choice.first)) {
                *out = choice.second;
                return true;
            }
            names << QLatin1String(choice.first);
        }
        // The three-argument form of arg() replaces all markers in one pass, so a "%3" inside the
        // typed word stays as it is.
        return fail(QStringLiteral("unknown %1 \"%2\" (%3)")
                        .arg(QLatin1String(what), word, names.join(QStringLiteral(", "))));
    }

    // Repeating the same flag is harmless; only the second of two different ones fails.
    bool kinds(HitKinds wanted)
    {
        if (options.kinds != HitKinds::Both && options.kinds != wanted) {
            return fail(QStringLiteral("--dirs and --files exclude each other"));
        }
        options.kinds = wanted;
        return true;
    }

    // Collected, then one term: the extensions are alternatives, the other filters all hold.
    bool extension(const QString& name, QString value)
    {
        // Accepts "*.pdf", ".pdf" and "pdf" alike. Just one prefix is removed, so "tar.gz" keeps
        // its inner dot.
        if (value.startsWith(QLatin1String("*."))) {
            value.remove(0, 2);
        } else if (value.startsWith(QLatin1Char('.'))) {
            value.remove(0, 1);
        }
        // These characters have a meaning in the query syntax: blanks separate terms, quotes hold
        // phrases, ';' separates extensions and '|' alternatives. Inside an extension they would
        // change the term built in finish().
        static const QRegularExpression special(QStringLiteral("[\\s\"';|]"));
        if (value.isEmpty() || value.contains(special)) {
            return fail(QStringLiteral("option %1 needs one extension, such as pdf").arg(name));
        }
        extensions << value;
        return true;
    }

    // Takes the outcome of turning an option's value into a query term; its error text becomes the
    // parser's own.
    bool filter(const QueryTerm& mapped)
    {
        if (!mapped.error.isEmpty()) {
            return fail(mapped.error);
        }
        options.filters << mapped.term;
        return true;
    }

    bool longOption(const QString& arg);
    bool shortOptions(const QString& arg);
    bool apply(const OptionEntry& entry, const QString& name, std::optional<QString> value);
    bool command(const QString& word);
    bool finish(bool sawCommand);
    ParseResult run();
};

// Every option, once: the parser, the usage text and the completions read this table.
const OptionEntry kOptions[] = {
    {"mode", 0, "all|path|local", true,
     "match names of everything (default), full\npaths, or names of files on local file systems",
     [](Parser& p, const QString&, const QString& v) {
         // The template type of pick() follows from the target pointer, as the nested braces give
         // the compiler nothing to deduce it from.
         return p.pick(v,
                       {{"all", SearchMode::All},
                        {"path", SearchMode::FullPath},
                        {"local", SearchMode::LocalFiles}},
                       "mode", &p.options.mode);
     }},
    {"type", 't', "TYPE", true,
     "folder (or d), file (or f), document, picture,\naudio, video, archive, application, or "
     "extensions\n\"pdf;docx\"",
     [](Parser& p, const QString&, const QString& v) {
         // fd's letters for its two kinds that are ours too.
         p.options.type = v == QLatin1String("d")   ? QStringLiteral("folder")
                          : v == QLatin1String("f") ? QStringLiteral("file")
                                                    : v;
         // Words other than the two letters pass through unchanged; their validity is not checked
         // here.
         return true;
     }},
    {"extension", 'e', "EXT", true,
     "files with this extension; given again, with\nany of them (as -e pdf -e docx)",
     [](Parser& p, const QString& name, const QString& v) { return p.extension(name, v); }},
    {"in", 0, "DIR", true, "only hits below the indexed folder DIR",
     [](Parser& p, const QString& name, const QString& v) {
         // "--in=" arrives here with an empty value. Stored, it would mean "no path filter" and
         // the option would be ignored without a word.
         if (v.isEmpty()) {
             return p.fail(QStringLiteral("option %1 needs a folder").arg(name));
         }
         p.options.inDir = v;
         return true;
     }},
    {"sort", 0, "name|size|date", true, "order the hits, ascending",
     [](Parser& p, const QString&, const QString& v) {
         // The target is a std::optional, so each key is converted to a filled one. That lets
         // finish() tell a chosen order from none when it checks --reverse.
         return p.pick(v,
                       {{"name", SortKey::Name}, {"size", SortKey::Size}, {"date", SortKey::Date}},
                       "sort key", &p.options.sort);
     }},
    {"reverse", 0, nullptr, true, "descending order (needs --sort)",
     [](Parser& p, const QString&, const QString&) { return p.options.reverse = true; }},
    {"limit", 'l', "N", true,
     "print at most N hits (0: all; default 50 on a\nterminal, all into a pipe or file)",
     [](Parser& p, const QString& name, const QString& v) {
         // The minimum of 0 keeps the internal -1, "no limit given", out of the user's reach.
         return p.toNumber(name, v, 0, &p.options.limit);
     }},
    {"offset", 0, "N", true, "skip the first N hits (folders come before files)",
     [](Parser& p, const QString& name, const QString& v) {
         return p.toNumber(name, v, 0, &p.options.offset);
     }},
    {"dirs", 0, nullptr, true, "only folders",
     [](Parser& p, const QString&, const QString&) { return p.kinds(HitKinds::Dirs); }},
    {"files", 0, nullptr, true, "only files",
     [](Parser& p, const QString&, const QString&) { return p.kinds(HitKinds::Files); }},
    {"count", 'c', nullptr, true,
     "print only the number of hits (with --json:\nfolders and files apart)",
     [](Parser& p, const QString&, const QString&) { return p.options.countOnly = true; }},
    {"json", 0, nullptr, false, "JSON: one object per hit and line; for status,\none object",
     [](Parser& p, const QString&, const QString&) { return p.options.json = true; }},
    {"null", '0', nullptr, true, "end each path with NUL instead of a newline",
     [](Parser& p, const QString&, const QString&) { return p.options.nullSeparated = true; }},
    {"ignore-case", 'i', nullptr, true, "ignore case and accents (the default)",
     [](Parser& p, const QString&, const QString&) {
         // Not returned in one statement like the flags that set true: the value of this
         // assignment is false and would read as a failure. Of -i and -s, the later one wins.
         p.options.caseSensitive = false;
         return true;
     }},
    {"case-sensitive", 's', nullptr, true, "every word must match with exact case",
     [](Parser& p, const QString&, const QString&) { return p.options.caseSensitive = true; }},
    {"regex", 'r', nullptr, true, "every word is a regular expression over the name",
     [](Parser& p, const QString&, const QString&) { return p.options.regex = true; }},
    {"size", 0, "SIZE", true,
     "files of at least +N, at most -N or exactly N\nbytes; units k m g t (powers of 1,024)",
     [](Parser& p, const QString&, const QString& v) { return p.filter(sizeTerm(v)); }},
    {"changed-within", 0, "WHEN", true,
     "changed since WHEN: a duration (2d, 12h, 90min,\n3w, 6mo, 1y) or a date YYYY-MM-DD",
     [](Parser& p, const QString&, const QString& v) { return p.filter(changedTerm(v, true)); }},
    {"changed-before", 0, "WHEN", true, "changed before WHEN (as above)",
     [](Parser& p, const QString&, const QString& v) { return p.filter(changedTerm(v, false)); }},
    {"color", 0, "auto|always|never", true,
     "highlight the matched part of names (auto: on a\nterminal, unless NO_COLOR is set)",
     [](Parser& p, const QString&, const QString& v) {
         return p.pick(v,
                       {{"auto", ColorMode::Auto},
                        {"always", ColorMode::Always},
                        {"never", ColorMode::Never}},
                       "colour mode", &p.options.color);
     }},
    {"timeout", 0, "SECONDS", false,
     "how long to wait for the index to become ready\n(default 60, at most 86400)",
     [](Parser& p, const QString& name, const QString& v) {
         // The help text above repeats the upper bound and the default as plain words, so a change
         // to either number has to be made there too.
         return p.toNumber(name, v, 1, &p.options.timeoutSeconds, kMaxTimeoutSeconds);
     }},
    {"help", 'h', nullptr, false, "show this text",
     [](Parser& p, const QString&, const QString&) {
         // Only noted here; run() gives the answer after its loop, so "--version --help" shows the
         // help, the later of the two.
         p.informational = Command::Help;
         return true;
     }},
    {"version", 'V', nullptr, false, "show the version and the libraries it runs with",
     [](Parser& p, const QString&, const QString&) {
         p.informational = Command::Version;
         return true;
     }},
};

// Matches the full name only, so "--lim" is not taken for "--limit". Returns null for an unknown
// name.
const OptionEntry* findLong(const QString& name)
{
    for (const OptionEntry& entry : kOptions) {
        if (name == QLatin1String(entry.longName)) {
            return &entry;
        }
    }
    return nullptr;
}

const OptionEntry* findShort(QChar letter)
{
    for (const OptionEntry& entry : kOptions) {
        // Rows without a letter hold the value 0 and are skipped. The '0' of --null is the digit
        // character, a different value, and does match.
        if (entry.shortName != 0 && letter == QLatin1Char(entry.shortName)) {
            return &entry;
        }
    }
    return nullptr;
}

// Common end of the long and short forms. A missing value (nullopt) and an empty one differ:
// "--in" takes the next argument, while "--in=" passes on an empty string and takes nothing.
bool Parser::apply(const OptionEntry& entry, const QString& name, std::optional<QString> value)
{
    if (entry.searchOnly && firstSearchOption.isEmpty()) {
        firstSearchOption = name;
    }
    if (!entry.valueName) {
        return entry.apply(*this, name, QString());
    }
    if (!value) {
        if (pos >= args.size()) {
            return fail(QStringLiteral("option %1 needs a value").arg(name));
        }
        // The next argument is taken whatever it looks like, so "--size -10m" works although the
        // value starts with a dash. A "--" in this place is a value too.
        value = args.at(pos++);
    }
    return entry.apply(*this, name, *value);
}

// "--name", "--name=value" or "--name value".
bool Parser::longOption(const QString& arg)
{
    // The first '=' splits, so "--in=/a=b" gives the value "/a=b". The argument starts with two
    // dashes, hence a position above 0 simply means that one was found.
    const int eq = arg.indexOf(QLatin1Char('='));
    const QString name = eq > 0 ? arg.left(eq) : arg;
    const OptionEntry* entry = findLong(name.mid(2));
    if (!entry) {
        return fail(QStringLiteral("unknown option %1").arg(name));
    }
    // Must be caught here: apply() drops the value of a flag, and "--json=no" would switch JSON
    // on.
    if (eq > 0 && !entry->valueName) {
        return fail(QStringLiteral("option %1 takes no value").arg(name));
    }
    return apply(*entry, name, eq > 0 ? std::optional<QString>(arg.mid(eq + 1)) : std::nullopt);
}

// "-ci" as "-c -i"; "-l5" and "-l 5" alike.
bool Parser::shortOptions(const QString& arg)
{
    for (int i = 1; i < arg.size(); ++i) {
        // Built for each letter, so a message about "-cx" names "-x" and not the whole group.
        const QString name = QStringLiteral("-") + arg.at(i);
        const OptionEntry* entry = findShort(arg.at(i));
        if (!entry) {
            return fail(QStringLiteral("unknown option %1").arg(name));
        }
        if (entry->valueName) {
            // The first letter that takes a value claims the rest: in "-cl5", c is a flag and l
            // gets "5". With nothing left, nullopt makes apply() take the next argument.
            const QString rest = arg.mid(i + 1);
            return apply(*entry, name,
                         rest.isEmpty() ? std::nullopt : std::optional<QString>(rest));
        }
        if (!apply(*entry, name, std::nullopt)) {
            return false;
        }
    }
    return true;
}

// Reads the first plain word. There is no word for Command::Version, which is reached through its
// option alone.
bool Parser::command(const QString& word)
{
    if (word == QLatin1String("search")) {
        options.command = Command::Search;
    } else if (word == QLatin1String("status")) {
        options.command = Command::Status;
    } else if (word == QLatin1String("hotkey")) {
        options.command = Command::Hotkey;
    } else if (word == QLatin1String("quit")) {
        options.command = Command::Quit;
    } else if (word == QLatin1String("help")) {
        options.command = Command::Help;
    } else {
        return fail(QStringLiteral("unknown command \"%1\"").arg(word));
    }
    return true;
}

// Checks that need the whole line, then the final values for the command. Runs once, after a walk
// without errors; run() reads the outcome from the error field, not from the return value.
bool Parser::finish(bool sawCommand)
{
    if (!sawCommand) {
        return fail(QStringLiteral("no command given"));
    }
    // Leaves before the checks below, so "help search" or "help --limit 5" still shows the help.
    if (options.command == Command::Help) {
        return true;
    }
    if (options.command != Command::Search && !firstSearchOption.isEmpty()) {
        return fail(
            QStringLiteral("option %1 belongs to the search command").arg(firstSearchOption));
    }
    // "-e pdf -e docx" becomes the single term "ext:pdf;docx"; two terms would both have to match.
    // This has to come before the switch, which reads the filters to see whether a query exists
    // and to compose it.
    if (!extensions.isEmpty()) {
        options.filters << QStringLiteral("ext:") + extensions.join(QLatin1Char(';'));
    }
    switch (options.command) {
        case Command::Search: {
            // A filter alone is a query too ("every file over 1 GiB", "every picture below
            // ~/Photos", as fd lists them); blank words are none.
            const bool blank =
                std::all_of(positionals.begin(), positionals.end(),
                            [](const QString& word) { return word.trimmed().isEmpty(); });
            // The blank test above is also true for an empty list, so it covers both no words and
            // only empty ones. Options such as --limit or --sort do not narrow the hits and
            // therefore do not count as filters.
            const bool filtered = !options.filters.isEmpty() || !options.type.isEmpty() ||
                                  !options.inDir.isEmpty() || options.kinds != HitKinds::Both;
            if (blank && !filtered) {
                return fail(QStringLiteral("search needs a keyword"));
            }
            if (options.reverse && !options.sort) {
                return fail(QStringLiteral("--reverse needs --sort"));
            }
            if (options.json && options.nullSeparated) {
                return fail(QStringLiteral("--json and --null exclude each other"));
            }
            // Empty words next to a filter are dropped, so that the choice below sees an empty
            // list, as if none had been typed.
            if (blank) {
                positionals.clear();
            }
            // Blank-separated terms must all match, so several words are one query; with no
            // word and no query filter, a name of any shape.
            const QueryTerm query = positionals.isEmpty() && options.filters.isEmpty()
                                        ? composeQuery({everyName()}, false, false, {})
                                        : composeQuery(positionals, options.caseSensitive,
                                                       options.regex, options.filters);
            if (!query.error.isEmpty()) {
                return fail(query.error);
            }
            // Holds the typed words alone. With only --type, --in, --dirs or --files given, the
            // list stays empty and the everyName() term appears in the keyword only.
            options.words = positionals;
            options.keyword = query.term;
            return true;
        }
        case Command::Hotkey:
            // The command line has to arrive as one argument, so a command with blanks must be
            // quoted in the shell. Unquoted, its words would raise the count above two.
            if (positionals.size() != 2) {
                return fail(QStringLiteral("hotkey needs a key sequence and a command line"));
            }
            options.hotkeyKeys = positionals.at(0);
            options.hotkeyCommand = positionals.at(1);
            return true;
        case Command::Status:
        case Command::Quit:
            if (!positionals.isEmpty()) {
                return fail(QStringLiteral("unexpected argument \"%1\"").arg(positionals.first()));
            }
            return true;
        // Neither gets this far: help has returned above, and --version is answered in run()
        // before this method is called.
        case Command::Help:
        case Command::Version:
            break;
    }
    return true;
}

// Walks the arguments until they run out or an error is recorded, then picks the answer.
ParseResult Parser::run()
{
    bool sawCommand = false;
    bool optionsEnded = false;
    while (pos < args.size() && error.isEmpty()) {
        const QString arg = args.at(pos++);
        // Has to be tested before the prefix check below, which would match it too. Only the first
        // one ends the options; a second "--" is a plain word.
        if (!optionsEnded && arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && arg.startsWith(QLatin1String("--"))) {
            // The result can be ignored, as a failure has set the error that stops the loop.
            longOption(arg);
        } else if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            shortOptions(arg);
        } else if (!sawCommand) {
            // The first plain word is the command, even after "--". A lone "-" also counts as a
            // plain word, as the size test above lets it through.
            sawCommand = command(arg);
        } else {
            positionals << arg;
        }
    }
    // Tested before the error, so "--help --bogus" still shows the help. Fresh options are
    // returned, to keep settings read along the way out of the answer.
    if (informational) {
        CliOptions answer;
        answer.command = *informational;
        return ParseResult{answer, QString()};
    }
    if (error.isEmpty()) {
        finish(sawCommand);
    }
    // After an error the options may be half filled, so a caller has to look at ok() first.
    return ParseResult{options, error};
}

// Writes one section of the option list. The indent shifts the heads only; the help column stays
// the same in both sections.
QString optionLines(bool searchOnly, int indent)
{
    QString text;
    for (const OptionEntry& entry : kOptions) {
        if (entry.searchOnly != searchOnly) {
            continue;
        }
        QString head = QString(indent, QLatin1Char(' '));
        // The blanks are as wide as "-x, ", which lines up the long names of options with and
        // without a letter.
        head += entry.shortName ? QStringLiteral("-%1, ").arg(QLatin1Char(entry.shortName))
                                : QStringLiteral("    ");
        head += QStringLiteral("--") + QLatin1String(entry.longName);
        if (entry.valueName) {
            head += QLatin1Char(' ') + QLatin1String(entry.valueName);
        }
        // Read as Latin-1, so help texts in the table have to stay within it; UTF-8 characters
        // beyond ASCII would come out garbled.
        const QStringList help = QString::fromLatin1(entry.help).split(QLatin1Char('\n'));
        // For example, "--changed-within WHEN" at indent 4 takes 29 characters and goes on its own
        // line, while "-e, --extension EXT" takes 23 and is padded to 28.
        if (head.size() + 1 > kHelpColumn) {
            text += head + QLatin1Char('\n');
            head.clear();
        }
        for (const QString& line : help) {
            text += head.leftJustified(kHelpColumn) + line + QLatin1Char('\n');
            // Further help lines start from an empty head, which the padding turns into a full
            // blank margin.
            head.clear();
        }
    }
    return text;
}

}  // namespace

ParseResult parseArguments(const QStringList& args)
{
    Parser parser{args, 0, {}, {}, {}, {}, {}, {}};
    return parser.run();
}

// Names come in table order, the short form ahead of the long one, without value names.
QStringList optionNames()
{
    QStringList names;
    for (const OptionEntry& entry : kOptions) {
        if (entry.shortName) {
            names << QStringLiteral("-%1").arg(QLatin1Char(entry.shortName));
        }
        names << QStringLiteral("--") + QLatin1String(entry.longName);
    }
    return names;
}

QString usageText()
{
    // The option lines come from the table, but the text around them is typed by hand. That
    // includes the "--" row, which run() handles itself: it does not move when kHelpColumn
    // changes.
    return QStringLiteral(
               "usage: ktarvex [--timeout SECONDS] COMMAND [ARGUMENTS]\n"
               "\n"
               "Searches the local file index through the ktarvex plug-in, starting the search\n"
               "server when it is not running.\n"
               "\n"
               "Commands:\n"
               "  search [OPTIONS] WORD...\n"
               "                      find folders and files; every word and filter must match.\n"
               "                      With a filter, no word is needed: --type picture lists\n"
               "                      every picture.\n"
               "                      On a terminal: a table of at most 50 hits and a closing\n"
               "                      line; into a pipe or file: every hit, one full path per\n"
               "                      line.\n") +
           optionLines(true, 4) +
           QStringLiteral(
               "  status              is the server running, is its index ready, is a database "
               "there;\n"
               "                      where the configuration and the log are\n"
               "  hotkey KEYS CMD     register a global hot key that runs the command line CMD\n"
               "  quit                stop the search server if it runs\n"
               "\n"
               "Options:\n") +
           optionLines(false, 2) +
           QStringLiteral(
               "      --                    end of options (for a word that starts with '-')\n"
               "\n"
               "Query words (each must match a name, ignoring case and accents):\n"
               "  report               a part of the name\n"
               "  \"annual report\"      a phrase, blanks included\n"
               "  *.pdf  report-202?   wildcards over the whole name\n"
               "  src/main             a word with / matches the full path\n"
               "  !draft  pdf|odt      not this; either of these\n"
               "  case:Report          exact case and accents\n"
               "  regex:^report.*\\.pdf$  a regular expression (case:regex:... for exact case)\n"
               "  ext:pdf;docx         the extension is one of these\n"
               "  size:>10m size:<=4k size:1m..20m  file size; k m g t are powers of 1,024\n"
               "  dm:2026-12-24 dm:>2026-01-01 dm:2026-01-01..2026-03-31 dm:today\n"
               "                       modification date (a date names the whole day)\n"
               "  age:<7d  age:>1y     modification age; units s min h d w mo y\n"
               "\n"
               "Exit codes:\n"
               "  0  success: a search found something, another command did its work\n"
               "  1  a search or a count found nothing\n"
               "  2  bad command line, a word that can match nothing included\n"
               "  3  the plug-in module cannot be loaded\n"
               "  4  the search server cannot be started or reached\n"
               "  5  the connection to the search server was lost\n"
               "  6  the search server did not answer in time\n"
               "  7  the search server declined the request (not an indexed folder, hot key "
               "taken)\n");
}

}  // namespace cli
}  // namespace ktarvex
