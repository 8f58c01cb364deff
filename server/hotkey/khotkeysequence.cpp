/*
 * Turns key text such as "Ctrl+Alt+K" into modifier bits and the X name of one key, here Control |
 * Alt = 6 and "k". parse cuts the text at its separators, reads every part but the last as a
 * modifier and the last as the key, and rejects the whole text as soon as one part is unknown.
 * Nothing here asks a display, so whether the keyboard has such a key shows only when it is
 * registered.
 */
#include "hotkey/khotkeysequence.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ktarvex {
namespace server {

namespace {

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, so bytes go through unsigned char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "Ctrl++" names the plus key: a '+' right after a separator is the key, not a separator.
std::vector<std::string> splitParts(const std::string& text)
{
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "Ctrl++" gives "Ctrl" and "+": at the second '+' current is empty, so it is kept as
        // text.
        if (c == '+' && !trimmed(current).empty()) {
            parts.push_back(trimmed(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Pushed even when empty, so parse can rely on parts.back(); "Ctrl+" ends in an empty part,
    // which names no key.
    parts.push_back(trimmed(current));
    return parts;
}

std::optional<unsigned> modifierOf(const std::string& name)
{
    const std::string n = lower(name);
    if (n == "ctrl" || n == "control")
        return KHotkeySequence::Control;
    if (n == "alt")
        return KHotkeySequence::Alt;
    if (n == "shift")
        return KHotkeySequence::Shift;
    if (n == "meta" || n == "super" || n == "win")
        return KHotkeySequence::Meta;
    return std::nullopt;
}

std::optional<std::string> keysymNameOf(const std::string& name)
{
    if (name.size() == 1) {
        const unsigned char c = name[0];
        // Letters are named in lower case whatever the user typed: "K" does not imply Shift.
        if (std::isalnum(c))
            return std::string(1, char(std::tolower(c)));
        static const struct
        {
            char c;
            const char* keysym;
        } punctuation[] = {{'+', "plus"},         {'-', "minus"},       {'=', "equal"},
                           {',', "comma"},        {'.', "period"},      {'/', "slash"},
                           {';', "semicolon"},    {'\'', "apostrophe"}, {'[', "bracketleft"},
                           {']', "bracketright"}, {'\\', "backslash"},  {'`', "grave"}};
        for (const auto& p : punctuation) {
            if (p.c == char(c))
                return std::string(p.keysym);
        }
        return std::nullopt;
    }
    const std::string n = lower(name);
    if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f' &&
        std::all_of(n.begin() + 1, n.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // At most two digits get here, so stoi cannot overflow; "f05" gives F5, while "f0" and
        // "f36" are refused.
        const int number = std::stoi(n.substr(1));
        if (number >= 1 && number <= 35)
            return "F" + std::to_string(number);
        return std::nullopt;
    }
    // Names are matched in lower case, but the keysym spellings are exact, as XStringToKeysym is
    // case-sensitive.
    static const struct
    {
        const char* name;
        const char* keysym;
    } named[] = {
        {"space", "space"},   {"enter", "Return"},  {"return", "Return"},       {"tab", "Tab"},
        {"esc", "Escape"},    {"escape", "Escape"}, {"backspace", "BackSpace"}, {"ins", "Insert"},
        {"insert", "Insert"}, {"del", "Delete"},    {"delete", "Delete"},       {"home", "Home"},
        {"end", "End"},       {"pgup", "Prior"},    {"pageup", "Prior"},        {"pgdown", "Next"},
        {"pagedown", "Next"}, {"left", "Left"},     {"right", "Right"},         {"up", "Up"},
        {"down", "Down"},     {"print", "Print"},   {"pause", "Pause"},         {"menu", "Menu"},
        {"plus", "plus"},     {"minus", "minus"}};
    for (const auto& entry : named) {
        if (n == entry.name)
            return std::string(entry.keysym);
    }
    return std::nullopt;
}

}  // namespace

std::optional<KHotkeySequence> KHotkeySequence::parse(const std::string& text)
{
    const std::vector<std::string> parts = splitParts(text);
    KHotkeySequence sequence;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::optional<unsigned> modifier = modifierOf(parts[i]);
        // "Ctrl+Control+K" is refused here, since both spellings give the same bit.
        if (!modifier || (sequence.modifiers & *modifier))
            return std::nullopt;
        sequence.modifiers |= *modifier;
    }
    // A modifier standing alone, as in "Ctrl", is looked up as a key and refused.
    const std::optional<std::string> key = keysymNameOf(parts.back());
    if (!key)
        return std::nullopt;
    sequence.keysymName = *key;
    return sequence;
}

}  // namespace server
}  // namespace ktarvex
