#pragma once

#include <QString>
#include <QStringList>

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
enum class SearchMode
{
    All,
    Path,
    Local
};
enum class SortKey
{
    None,
    Name,
    Size,
    Date
};
enum class HitKinds
{
    Both,
    Dirs,
    Files
};

struct CliOptions
{
    Command command = Command::Help;
    // search
    QString keyword;
    SearchMode mode = SearchMode::All;
    QString type;   // empty: no type filter
    QString inDir;  // empty: no path filter
    SortKey sort = SortKey::None;
    bool reverse = false;
    int limit = 50;  // 0: every hit
    int offset = 0;
    HitKinds kinds = HitKinds::Both;
    bool countOnly = false;
    bool json = false;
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

QString usageText();

}  // namespace cli
}  // namespace ktarvex
