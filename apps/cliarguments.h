#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "ktarvexsearch.h"

namespace ktarvex {
namespace cli {

enum class Command
{
    Help,
    Version,
    Search,
    Status,
    Hotkey,
    Quit
};
enum class HitKinds
{
    Both,
    Dirs,
    Files
};
enum class ColorMode
{
    Auto,
    Always,
    Never
};

// Hits shown on a terminal when no --limit is given; a pipe or file gets every hit.
const int kTerminalDefaultLimit = 50;

struct CliOptions
{
    Command command = Command::Help;
    // search
    QString keyword;    // the query text sent to the server, filters included
    QStringList words;  // the words as typed, for highlighting
    SearchMode mode = SearchMode::All;
    QString type;   // empty: no type filter
    QString inDir;  // empty: no path filter
    // empty: the order the server gives
    std::optional<SortKey> sort;
    bool reverse = false;
    int limit = -1;  // -1: the default for where the output goes; 0: every hit
    int offset = 0;
    HitKinds kinds = HitKinds::Both;
    bool countOnly = false;
    bool json = false;
    bool nullSeparated = false;
    bool caseSensitive = false;
    bool regex = false;
    QStringList filters;  // query terms from --size and --changed-*
    ColorMode color = ColorMode::Auto;
    // hotkey
    QString hotkeyKeys;
    QString hotkeyCommand;
    // every command that talks to the server
    int timeoutSeconds = 60;  // for the index to become ready
};

struct ParseResult
{
    CliOptions options;
    QString error;  // empty on success
    bool ok() const { return error.isEmpty(); }
};

// Parses the arguments after the program name. Pure: touches neither the file system nor
// the environment, so "--in" stays as given.
ParseResult parseArguments(const QStringList& args);

// Written from the same option table the parser reads.
QString usageText();

// Every option as the shell sees it ("-l", "--limit", ...), for completions and the manual.
QStringList optionNames();

}  // namespace cli
}  // namespace ktarvex
