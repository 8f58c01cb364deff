#pragma once

#include <optional>
#include <string>

namespace ktarvex {
namespace server {

// A global key as the user writes it ("Ctrl+Alt+K", "Meta+Shift+F2"): modifiers and one key,
// the key already given by its X keysym name so that any desktop back end can look it up.
struct KHotkeySequence
{
    enum Modifier : unsigned
    {
        Shift = 1,
        Control = 2,
        Alt = 4,
        Meta = 8
    };

    unsigned modifiers = 0;
    std::string keysymName;

    // Empty when the text is not one key with distinct known modifiers in front of it.
    static std::optional<KHotkeySequence> parse(const std::string& text);
};

}  // namespace server
}  // namespace ktarvex
