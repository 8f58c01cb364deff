#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace ktarvex {
namespace server {

// The type filter of a session: a category word or a list of extensions such as "pdf;docx".
class KTypeFilter
{
public:
    // Longer filter texts match nothing: no extension list of that size is meant seriously.
    static constexpr size_t kMaxTextBytes = 4096;

    // Everything passes.
    KTypeFilter() = default;
    // "" or "all", "folder", "file", a category, or extensions separated by ';', ',' or blanks
    // (a leading "*." or "." is ignored, letter case too).
    static KTypeFilter parse(const std::string& text);

    bool acceptsFolders() const { return m_kind == Kind::All || m_kind == Kind::Folders; }
    // Whether a file of that name passes; folders are judged by acceptsFolders() alone.
    bool acceptsFile(std::string_view name) const;
    bool acceptsEverything() const { return m_kind == Kind::All; }
    bool acceptsEveryFile() const { return m_kind == Kind::All || m_kind == Kind::Files; }

    // The extension of a file name, case-folded; empty for "README" and ".bashrc".
    static std::string extensionOf(std::string_view name);

private:
    enum class Kind
    {
        All,
        Folders,
        Files,
        Extensions,
        Nothing
    };
    Kind m_kind = Kind::All;
    std::unordered_set<std::string> m_extensions;
};

}  // namespace server
}  // namespace ktarvex
