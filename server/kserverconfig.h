#pragma once

#include <QString>
#include <string>
#include <vector>

namespace ktarvex {
namespace server {

// The server's settings, kept in an INI file:
//   [index]  roots=/a;/b  excludedPaths=/a/tmp  excludedNames=*.o;node_modules  followMounts=false
//   [hotkey] keys=Ctrl+Alt+F  command=/usr/bin/ktarvex search
struct KServerConfig
{
    std::vector<std::string> roots;          // default: the user's home
    std::vector<std::string> excludedPaths;  // absolute paths; the service adds its own files
    std::vector<std::string> excludedNames;  // glob patterns on names
    bool followMounts = false;
    std::string hotkey;
    std::string hotkeyCommand;

    // A missing or unreadable file gives the defaults; each malformed entry adds a warning and is
    // ignored.
    static KServerConfig load(const QString& file, std::vector<std::string>* warnings);
    // Atomic (temporary file + rename), user-only mode.
    bool save(const QString& file) const;
    static QString defaultPath();
    static KServerConfig defaults();
};

}  // namespace server
}  // namespace ktarvex
