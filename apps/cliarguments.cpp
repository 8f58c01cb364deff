#include "cliarguments.h"

#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

namespace ktarvex {
namespace cli {

namespace {

// A day; more would overflow the wait in milliseconds and helps nobody.
const int kMaxTimeoutSeconds = 86400;

struct Parser
{
    const QStringList& args;
    int pos = 0;
    CliOptions options;
    QStringList positionals;
    QString error;
    // --help or --version: answered whatever else the line holds.
    std::optional<Command> informational;

    bool fail(const QString& message)
    {
        if (error.isEmpty()) {
            error = message;
        }
        return false;
    }

    // The value of "--name=value" or of "--name value".
    bool takeValue(const QString& name, const QString& inlineValue, bool hasInline, QString* out)
    {
        if (hasInline) {
            *out = inlineValue;
            return true;
        }
        if (pos >= args.size()) {
            return fail(QStringLiteral("option %1 needs a value").arg(name));
        }
        *out = args.at(pos++);
        return true;
    }

    bool toNumber(const QString& name, const QString& text, int minimum, int* out,
                  int maximum = std::numeric_limits<int>::max())
    {
        bool ok = false;
        const int value = text.toInt(&ok);
        if (!ok || value < minimum || value > maximum) {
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
        QStringList names;
        for (const auto& choice : choices) {
            if (word == QLatin1String(choice.first)) {
                *out = choice.second;
                return true;
            }
            names << QLatin1String(choice.first);
        }
        return fail(QStringLiteral("unknown %1 \"%2\" (%3)")
                        .arg(QLatin1String(what), word, names.join(QStringLiteral(", "))));
    }

    bool option(const QString& arg)
    {
        const int eq = arg.indexOf(QLatin1Char('='));
        const bool hasInline = eq > 0;
        const QString name = hasInline ? arg.left(eq) : arg;
        const QString inlineValue = hasInline ? arg.mid(eq + 1) : QString();
        QString value;
        auto flag = [&](bool* target) {
            if (hasInline) {
                return fail(QStringLiteral("option %1 takes no value").arg(name));
            }
            *target = true;
            return true;
        };
        auto withValue = [&](const std::function<bool(const QString&)>& apply) {
            return takeValue(name, inlineValue, hasInline, &value) && apply(value);
        };

        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            informational = Command::Help;
            return true;
        }
        if (name == QLatin1String("--version")) {
            informational = Command::Version;
            return true;
        }
        if (name == QLatin1String("--json")) {
            return flag(&options.json);
        }
        if (name == QLatin1String("--count")) {
            return flag(&options.countOnly);
        }
        if (name == QLatin1String("--reverse")) {
            return flag(&options.reverse);
        }
        if (name == QLatin1String("--dirs") || name == QLatin1String("--files")) {
            const HitKinds kinds =
                name == QLatin1String("--dirs") ? HitKinds::Dirs : HitKinds::Files;
            if (options.kinds != HitKinds::Both && options.kinds != kinds) {
                return fail(QStringLiteral("--dirs and --files exclude each other"));
            }
            bool unused = false;
            if (!flag(&unused)) {
                return false;
            }
            options.kinds = kinds;
            return true;
        }
        if (name == QLatin1String("--mode")) {
            return withValue([this](const QString& v) {
                return pick(v,
                            {{"all", SearchMode::All},
                             {"path", SearchMode::Path},
                             {"local", SearchMode::Local}},
                            "mode", &options.mode);
            });
        }
        if (name == QLatin1String("--sort")) {
            return withValue([this](const QString& v) {
                return pick(
                    v, {{"name", SortKey::Name}, {"size", SortKey::Size}, {"date", SortKey::Date}},
                    "sort key", &options.sort);
            });
        }
        if (name == QLatin1String("--type")) {
            return withValue([this](const QString& v) {
                options.type = v;
                return true;
            });
        }
        if (name == QLatin1String("--in")) {
            return withValue([this, &name](const QString& v) {
                if (v.isEmpty()) {
                    return fail(QStringLiteral("option %1 needs a folder").arg(name));
                }
                options.inDir = v;
                return true;
            });
        }
        if (name == QLatin1String("--limit")) {
            return withValue(
                [this, &name](const QString& v) { return toNumber(name, v, 0, &options.limit); });
        }
        if (name == QLatin1String("--offset")) {
            return withValue(
                [this, &name](const QString& v) { return toNumber(name, v, 0, &options.offset); });
        }
        if (name == QLatin1String("--timeout")) {
            return withValue([this, &name](const QString& v) {
                return toNumber(name, v, 1, &options.timeoutSeconds, kMaxTimeoutSeconds);
            });
        }
        return fail(QStringLiteral("unknown option %1").arg(name));
    }

    bool isSearchOnly(const QString& arg) const
    {
        static const QStringList searchOptions = {
            QStringLiteral("--mode"),   QStringLiteral("--type"),    QStringLiteral("--in"),
            QStringLiteral("--sort"),   QStringLiteral("--reverse"), QStringLiteral("--limit"),
            QStringLiteral("--offset"), QStringLiteral("--dirs"),    QStringLiteral("--files"),
            QStringLiteral("--count"),  QStringLiteral("--json")};
        return searchOptions.contains(arg.section(QLatin1Char('='), 0, 0));
    }

    bool command(const QString& word)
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

    bool finish(bool sawCommand, const QStringList& searchOptionsSeen)
    {
        if (!sawCommand) {
            return fail(QStringLiteral("no command given"));
        }
        if (options.command == Command::Help) {
            return true;
        }
        if (options.command != Command::Search && !searchOptionsSeen.isEmpty()) {
            return fail(QStringLiteral("option %1 belongs to the search command")
                            .arg(searchOptionsSeen.first()));
        }
        switch (options.command) {
            case Command::Search:
                if (positionals.isEmpty()) {
                    return fail(QStringLiteral("search needs a keyword"));
                }
                if (options.reverse && options.sort == SortKey::None) {
                    return fail(QStringLiteral("--reverse needs --sort"));
                }
                // Blank-separated terms must all match, so several words are one query.
                options.keyword = positionals.join(QLatin1Char(' '));
                return true;
            case Command::Hotkey:
                if (positionals.size() != 2) {
                    return fail(QStringLiteral("hotkey needs a key sequence and a command line"));
                }
                options.hotkeyKeys = positionals.at(0);
                options.hotkeyCommand = positionals.at(1);
                return true;
            case Command::Status:
            case Command::Quit:
                if (!positionals.isEmpty()) {
                    return fail(
                        QStringLiteral("unexpected argument \"%1\"").arg(positionals.first()));
                }
                return true;
            case Command::Help:
            case Command::Version:
                break;
        }
        return true;
    }

    ParseResult run()
    {
        bool sawCommand = false;
        bool optionsEnded = false;
        QStringList searchOptionsSeen;
        while (pos < args.size() && error.isEmpty()) {
            const QString arg = args.at(pos++);
            if (!optionsEnded && arg == QLatin1String("--")) {
                optionsEnded = true;
            } else if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
                if (isSearchOnly(arg)) {
                    searchOptionsSeen << arg.section(QLatin1Char('='), 0, 0);
                }
                option(arg);
            } else if (!sawCommand) {
                sawCommand = command(arg);
            } else {
                positionals << arg;
            }
        }
        if (informational) {
            CliOptions answer;
            answer.command = *informational;
            return ParseResult{answer, QString()};
        }
        if (error.isEmpty()) {
            finish(sawCommand, searchOptionsSeen);
        }
        return ParseResult{options, error};
    }
};

}  // namespace

ParseResult parseArguments(const QStringList& args)
{
    Parser parser{args, 0, {}, {}, {}, {}};
    return parser.run();
}

QString usageText()
{
    return QStringLiteral(
        "usage: ktarvex [--timeout SECONDS] COMMAND [ARGUMENTS]\n"
        "\n"
        "Searches the local file index through the ktarvex plug-in, starting the search\n"
        "server when it is not running.\n"
        "\n"
        "Commands:\n"
        "  search KEYWORD...   find folders and files; several words must all match\n"
        "      --mode all|path|local  match names of everything (default), full paths,\n"
        "                             or names of files on local file systems\n"
        "      --type TYPE      folder, file, document, picture, audio, video, archive,\n"
        "                       application, or extensions such as \"pdf;docx\"\n"
        "      --in DIR         only hits below the indexed folder DIR\n"
        "      --sort name|size|date  order the hits, ascending\n"
        "      --reverse        descending order (needs --sort)\n"
        "      --limit N        print at most N hits (default 50, 0 for all)\n"
        "      --offset N       skip the first N hits (folders come before files)\n"
        "      --dirs, --files  only folders, only files\n"
        "      --count          print the number of folder and file hits only\n"
        "      --json           one JSON object per hit and line\n"
        "  status              is the server running, is its index ready, is a database there;\n"
        "                      where the configuration and the log are\n"
        "  hotkey KEYS CMD     register a global hot key that runs the command line CMD\n"
        "  quit                stop the search server if it runs\n"
        "\n"
        "Options:\n"
        "  --timeout SECONDS   how long to wait for the index to become ready (default 60,\n"
        "                      at most 86400)\n"
        "  -h, --help          show this text\n"
        "  --version           show the version\n"
        "  --                  end of options (for a keyword that starts with '-')\n"
        "\n"
        "Exit codes:\n"
        "  0  success (also when nothing matched)\n"
        "  1  other failure\n"
        "  2  bad command line\n"
        "  3  the plug-in module cannot be loaded\n"
        "  4  the search server cannot be started or reached\n"
        "  5  the connection to the search server was lost\n"
        "  6  the search server did not answer in time\n"
        "  7  the search server declined the request (not an indexed folder, hot key taken)\n");
}

}  // namespace cli
}  // namespace ktarvex
