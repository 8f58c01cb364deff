#pragma once

#include <QString>
#include <optional>
#include <string>

namespace ktarvex {
namespace server {

// What the server itself changes and keeps across starts (the hot key), in a small JSON file of
// its own beside the database: the user's configuration file is never written.
struct KServerState
{
    static constexpr int kVersion = 1;

    std::string hotkey;  // empty: no key
    std::string hotkeyCommand;

    // Nothing when the file is missing, unreadable or not ours; the caller then falls back on what
    // the configuration says.
    static std::optional<KServerState> load(const QString& file, std::string* problem = nullptr);
    // Atomic and user-only; false (with the reason) when it could not be written.
    bool save(const QString& file, std::string* problem = nullptr) const;
};

}  // namespace server
}  // namespace ktarvex
