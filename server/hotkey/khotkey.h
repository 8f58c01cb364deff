#pragma once

#include <memory>
#include <string>

#include "hotkey/khotkeysequence.h"

namespace ktarvex {
namespace server {

class KChildReaper;

enum class KHotkeyResult
{
    Registered,
    Removed,
    InvalidSequence,  // not a key, or no key of this keyboard
    KeyTaken,         // another client of the desktop holds it
    NoDisplay,        // no desktop that offers global keys (no X display, a Wayland session)
};

// A global key of the desktop that runs a command line when pressed. At most one at a time.
// Lives on the server's event-loop thread.
class KHotkeyRegistrar
{
public:
    virtual ~KHotkeyRegistrar();

    // Replaces the key registered before (which is released even when this one fails).
    virtual KHotkeyResult registerKey(const KHotkeySequence& sequence,
                                      const std::string& commandLine) = 0;
    virtual void unregisterKey() = 0;
    // Why the last registration failed, for the log.
    virtual std::string lastReason() const = 0;

    // The desktop's own registrar: X11 where it was built in, otherwise one that always
    // answers NoDisplay.
    static std::unique_ptr<KHotkeyRegistrar> createForDesktop();
};

// Parses keys and registers them, or removes the key for an empty sequence; logs the outcome.
KHotkeyResult applyHotkey(KHotkeyRegistrar& registrar, const std::string& keys,
                          const std::string& commandLine);

// Starts a command line (program first, blanks between arguments, quotes group) without a
// shell, in a session of its own, with no descriptor of this process but the standard three;
// reaper reaps it when it ends.
bool launchDetached(const std::string& commandLine, KChildReaper& reaper, std::string* error);

}  // namespace server
}  // namespace ktarvex
