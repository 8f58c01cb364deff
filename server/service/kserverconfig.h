#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

namespace ktarvex {
namespace server {

// The server's settings, kept in the user's INI file, which the server only ever reads:
//   [index]  roots=/a;/b  excludedPaths=/a/tmp  excludedNames=*.o;node_modules  followMounts=false
//   [hotkey] keys=Ctrl+Alt+F  command=/usr/bin/ktarvex search   (older files; see KServerState)
struct KServerConfig
{
    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    static constexpr size_t kMaxWarnings = 20;

    std::vector<std::string> roots;          // default: the user's home
    std::vector<std::string> excludedPaths;  // absolute paths; the service adds its own files
    std::vector<std::string> excludedNames;  // glob patterns on names
    bool followMounts = false;
    std::string hotkey;
    std::string hotkeyCommand;

    // A missing file gives the defaults; an unreadable one, one that is not a regular file or is
    // too large gives them with a warning; each malformed entry adds a warning (at most
    // kMaxWarnings and a count of the rest) and is ignored.
    static KServerConfig load(const QString& file, std::vector<std::string>* warnings);
    static QString defaultPath();
    static KServerConfig defaults();

private:
    static void parse(KServerConfig& c, const QString& file, const QByteArray& content,
                      std::vector<std::string>* warnings);
};

}  // namespace server
}  // namespace ktarvex
