/*
 * Builds the server's settings by laying the user's INI file over a set of defaults. The load step
 * fills in the defaults, reads the file through a size-limited reader and hands the bytes to the
 * parser, which overwrites a field when it meets a usable entry for it. Problems do not fail the
 * load: they gather as text next to the result, so the caller still gets a complete configuration.
 * The helpers keep no state and work on plain strings.
 */
#include "service/kserverconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "vrtdirs.h"
#include "vrtfiles.h"

namespace ktarvex {
namespace server {

namespace {

// The set includes '\r', so a file with CRLF line ends gives the same values after the split on
// '\n'.
std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    // For a blank string b is npos, and substr would throw on it.
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Items are trimmed and empty ones dropped: "a; ;b;" gives "a" and "b". There is no escape, so an
// item cannot contain ';'.
std::vector<std::string> splitList(const std::string& value)
{
    std::vector<std::string> out;
    size_t start = 0;
    // start may equal the size, after a trailing ';' or for an empty value; find and substr accept
    // that position and the empty item is dropped. The last item sets end to the size, so start
    // becomes size + 1 and the loop ends.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        const std::string item = trimmed(value.substr(start, end - start));
        if (!item.empty())
            out.push_back(item);
        start = end + 1;
    }
    return out;
}

std::string joinList(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += ';';
        out += item;
    }
    return out;
}

// Absolute, without trailing slashes ("/" stays "/"); empty when the path is not absolute.
std::string normalizedPath(const std::string& path)
{
    // A leading "~" is not expanded, so "~/docs" counts as not absolute.
    if (path.empty() || path[0] != '/')
        return std::string();
    // Works on the text alone: "/a//b/../c/" becomes "/a/c", without looking at the disk or
    // resolving symbolic links.
    const QString clean = QDir::cleanPath(QString::fromStdString(path));
    return clean.toStdString();
}

// Matches lower case only. For other text *out stays untouched, so the caller's earlier value
// survives a bad entry.
bool parseBool(const std::string& v, bool* out)
{
    if (v == "true" || v == "1" || v == "yes" || v == "on") {
        *out = true;
        return true;
    }
    if (v == "false" || v == "0" || v == "no" || v == "off") {
        *out = false;
        return true;
    }
    return false;
}

// Bad items cost a warning each and the good ones are kept: "/a;b;/c" gives /a and /c. *out is
// replaced only when at least one path is left; false means it was not touched.
bool parsePathList(const std::string& value, std::vector<std::string>* out,
                   const std::string& where, std::vector<std::string>* warnings)
{
    std::vector<std::string> paths;
    for (const std::string& item : splitList(value)) {
        const std::string p = normalizedPath(item);
        if (p.empty()) {
            warnings->push_back(where + ": not an absolute path: " + item);
            continue;
        }
        paths.push_back(p);
    }
    if (paths.empty())
        return false;
    *out = paths;
    return true;
}

// Only a regular file of a sane size is read: a FIFO or a device would block the server, and a
// huge file would fill memory. Missing means the defaults, without a word.
bool readConfigFile(const QString& file, QByteArray* content, std::vector<std::string>* warnings)
{
    const std::string shown = file.toStdString();
    int error = 0;
    switch (vrt::files::readSmallFile(file, KServerConfig::kMaxFileBytes, content, &error)) {
        case vrt::files::SmallFile::Read:
            return true;
        case vrt::files::SmallFile::Missing:
            break;
        case vrt::files::SmallFile::Unreadable:
            warnings->push_back(shown + ": cannot be read (" + std::strerror(error) +
                                "), using the defaults");
            break;
        case vrt::files::SmallFile::NotRegular:
            warnings->push_back(shown + ": not a regular file, using the defaults");
            break;
        case vrt::files::SmallFile::TooLarge:
            warnings->push_back(shown + ": larger than " +
                                std::to_string(KServerConfig::kMaxFileBytes / 1024) +
                                " KiB, using the defaults");
            break;
    }
    return false;
}

}  // namespace

KServerConfig KServerConfig::defaults()
{
    KServerConfig c;
    c.roots.push_back(normalizedPath(QDir::homePath().toStdString()));
    // Keeps the root list from holding an empty path when the home directory is not absolute.
    if (c.roots.back().empty())
        c.roots.back() = "/";
    return c;
}

QString KServerConfig::defaultPath()
{
    return vrt::dirs::configHome() + QStringLiteral("/tarvex.conf");
}

KServerConfig KServerConfig::load(const QString& file, std::vector<std::string>* warnings)
{
    KServerConfig c = defaults();
    QByteArray content;
    std::vector<std::string> all;
    // When nothing could be read, parse is skipped and c stays at the defaults.
    if (readConfigFile(file, &content, &all))
        parse(c, file, content, &all);
    // A junk file must not flood the log and the status with a line for each of its lines.
    if (all.size() > kMaxWarnings) {
        // Counted before the resize, which would lose the number. With 25 warnings, 20 stay and a
        // 21st line reports 5 more.
        const size_t more = all.size() - kMaxWarnings;
        all.resize(kMaxWarnings);
        all.push_back(file.toStdString() + ": " + std::to_string(more) +
                      " more problems not shown");
    }
    // Appends, so warnings the caller already holds are kept; a null pointer drops the new ones.
    if (warnings)
        warnings->insert(warnings->end(), all.begin(), all.end());
    return c;
}

// Expects c to hold the defaults already, since a rejected entry leaves its field alone. A
// repeated key is applied again, so the last usable line wins for roots and followMounts.
void KServerConfig::parse(KServerConfig& c, const QString& file, const QByteArray& content,
                          std::vector<std::string>* warnings)
{
    std::string section;
    int lineNo = 0;
    for (const QByteArray& rawLine : content.split('\n')) {
        // Counted before blank lines and comments are skipped, so the number in a warning matches
        // the line in the file.
        ++lineNo;
        const std::string line = trimmed(rawLine.toStdString());
        const std::string where = file.toStdString() + ":" + std::to_string(lineNo);
        // A comment has to start its line; a '#' after a value becomes part of that value.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // This also catches a lone "[", whose length minus 2 would wrap around in the substr
            // below.
            if (line.back() != ']') {
                warnings->push_back(where + ": malformed section header");
                // Marks a broken header: the keys under it match no setting, and the last branch
                // stays quiet about them, so one mistake gives one warning.
                section = "?";
                continue;
            }
            section = trimmed(line.substr(1, line.size() - 2));
            if (section != "index" && section != "hotkey")
                warnings->push_back(where + ": unknown section [" + section + "]");
            continue;
        }
        const size_t eq = line.find('=');
        // The first '=' splits the line, so a value may contain more of them; an empty key is
        // refused.
        if (eq == std::string::npos || eq == 0) {
            warnings->push_back(where + ": not a key=value line");
            continue;
        }
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value = trimmed(line.substr(eq + 1));
        const std::string qualified = section + "/" + key;
        if (qualified == "index/roots") {
            if (!parsePathList(value, &c.roots, where, warnings))
                warnings->push_back(where + ": no usable root, keeping " + joinList(c.roots));
        } else if (qualified == "index/excludedPaths") {
            // Cleared first, unlike roots, because an empty list is a valid choice here; that is
            // also why the result of parsePathList is ignored.
            c.excludedPaths.clear();
            parsePathList(value, &c.excludedPaths, where, warnings);
        } else if (qualified == "index/excludedNames") {
            c.excludedNames = splitList(value);
        } else if (qualified == "index/followMounts") {
            if (!parseBool(value, &c.followMounts))
                warnings->push_back(where + ": followMounts is not a boolean: " + value);
        } else if (qualified == "hotkey/keys") {
            c.hotkey = value;
        } else if (qualified == "hotkey/command") {
            c.hotkeyCommand = value;
        } else if (section != "?") {
            warnings->push_back(where + ": unknown key " + qualified);
        }
    }
}

}  // namespace server
}  // namespace ktarvex
