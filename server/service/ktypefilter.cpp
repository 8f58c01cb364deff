/*
 * Reads a type filter text and then judges file names against it. parse() tries the text as a
 * fixed word, next as a category and last as a list of extensions, and leaves behind a kind and,
 * where needed, a set of extensions. acceptsFile() switches on that kind and looks up the part
 * after the name's last dot. Both sides have to be case-folded by the same rules, or lookups would
 * miss.
 */
#include "service/ktypefilter.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace ktarvex {
namespace server {

namespace {

struct Category
{
    const char* word;
    // Only a view of an array; the array lives as long as the static table that is initialised
    // with it.
    std::initializer_list<const char*> extensions;
};

// These go into the filter's set without folding, so a new entry must be lower case and have no
// leading dot, or no name would match it.
const Category kCategories[] = {
    {"document",
     {"txt",  "md",   "rst",  "rtf",  "pdf",  "doc",  "docx", "docm", "dot",  "dotx", "odt",
      "ott",  "fodt", "xls",  "xlsx", "xlsm", "xlsb", "xlt",  "xltx", "ods",  "ots",  "fods",
      "csv",  "tsv",  "ppt",  "pptx", "pptm", "pot",  "potx", "pps",  "ppsx", "odp",  "otp",
      "fodp", "odg",  "epub", "mobi", "djvu", "xps",  "oxps", "ofd",  "tex"}},
    {"picture",
     {"jpg",  "jpeg", "jpe",  "png", "gif", "bmp", "tif", "tiff", "webp", "svg", "svgz", "ico",
      "heic", "heif", "avif", "jxl", "psd", "xcf", "raw", "cr2",  "cr3",  "nef", "arw",  "dng",
      "orf",  "rw2",  "tga",  "pcx", "ppm", "pgm", "pbm", "exr",  "hdr",  "emf", "wmf"}},
    {"audio", {"mp3",  "wav", "flac", "aac", "ogg",  "oga", "opus", "m4a", "m4b", "wma", "aif",
               "aiff", "ape", "alac", "mid", "midi", "amr", "au",   "mka", "wv",  "dsf", "ac3"}},
    {"video",
     {"mp4", "m4v", "mkv", "avi", "mov",  "qt",  "wmv", "flv", "webm", "mpg", "mpeg", "mpe", "m2v",
      "3gp", "3g2", "ts",  "mts", "m2ts", "vob", "ogv", "rm",  "rmvb", "asf", "divx", "f4v"}},
    {"archive", {"zip", "rar", "7z",   "tar", "gz",   "tgz", "bz2", "tbz", "tbz2", "xz",
                 "txz", "zst", "tzst", "lz",  "lzma", "lz4", "lzo", "z",   "cab",  "iso",
                 "img", "dmg", "cpio", "ar",  "arj",  "lha", "lzh", "ace", "wim",  "squashfs"}},
    {"application", {"exe", "msi",     "msix", "appx", "bat",      "cmd", "com", "ps1",
                     "sh",  "bash",    "run",  "bin",  "appimage", "apk", "jar", "deb",
                     "rpm", "flatpak", "snap", "app",  "elf",      "so",  "dll"}},
};

bool isAscii(std::string_view s)
{
    // In UTF-8 each byte of a non-ASCII character has its top bit set, so testing single bytes is
    // enough. An empty text counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

char asciiLower(char c)
{
    // Does not depend on the locale, as std::tolower would.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string foldCase(std::string_view s)
{
    // For pure ASCII, lowering the letters gives the same result as Unicode case folding and saves
    // the two conversions through QString below.
    if (isAscii(s)) {
        std::string out(s);
        std::transform(out.begin(), out.end(), out.begin(), asciiLower);
        return out;
    }
    return QString::fromUtf8(s.data(), int(s.size())).toCaseFolded().toUtf8().toStdString();
}

std::string normalizeExtension(std::string token)
{
    // One prefix is removed, the longer form first: "*.PDF" and ".PDF" both end as "pdf". A token
    // shorter than two characters simply compares unequal here.
    if (token.compare(0, 2, "*.") == 0)
        token.erase(0, 2);
    else if (!token.empty() && token[0] == '.')
        token.erase(0, 1);
    return foldCase(token);
}

}  // namespace

KTypeFilter KTypeFilter::parse(const std::string& text)
{
    KTypeFilter filter;
    // Tested before any folding, so an oversized text costs no work. Kind::Nothing refuses files
    // and folders alike.
    if (text.size() > kMaxTextBytes) {
        filter.m_kind = Kind::Nothing;
        return filter;
    }
    const std::string word = foldCase(text);
    // The default-made filter is already the one that lets everything pass.
    if (word.empty() || word == "all")
        return filter;
    if (word == "folder") {
        filter.m_kind = Kind::Folders;
        return filter;
    }
    if (word == "file") {
        filter.m_kind = Kind::Files;
        return filter;
    }
    for (const Category& category : kCategories) {
        // A category counts only as the whole text: "audio;pdf" matches no word here and is read
        // below as the two extensions "audio" and "pdf".
        if (word == category.word) {
            filter.m_kind = Kind::Extensions;
            for (const char* ext : category.extensions)
                filter.m_extensions.insert(ext);
            return filter;
        }
    }
    // For "pdf; .DOCX" the first token ends at the semicolon and gives "pdf", the blank after it
    // ends an empty token that is dropped, and the rest gives "docx".
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of("; ,\t", pos);
        // Without another separator the token runs to the end of the text. Replacing npos matters
        // for the step below, where npos + 1 would wrap to 0 and start the loop over.
        const size_t stop = end == std::string::npos ? text.size() : end;
        std::string ext = normalizeExtension(text.substr(pos, stop - pos));
        if (!ext.empty())
            filter.m_extensions.insert(std::move(ext));
        pos = stop + 1;
    }
    // A list of separators only names no type: nothing is filtered.
    if (!filter.m_extensions.empty())
        filter.m_kind = Kind::Extensions;
    return filter;
}

namespace {

// What follows the last dot, as it stands; empty for "README", ".bashrc" and "notes.".
std::string_view extensionPart(std::string_view name)
{
    // The result is a view into the name and is valid only as long as the name is. For "a.tar.gz"
    // it is "gz".
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::string_view();
    return name.substr(dot + 1);
}

}  // namespace

std::string KTypeFilter::extensionOf(std::string_view name)
{
    return foldCase(extensionPart(name));
}

bool KTypeFilter::acceptsFile(std::string_view name) const
{
    switch (m_kind) {
        case Kind::All:
        case Kind::Files:
            return true;
        case Kind::Folders:
        case Kind::Nothing:
            return false;
        case Kind::Extensions: {
            // Most extensions are short and ASCII: folded in place, without a string of their own.
            const std::string_view ext = extensionPart(name);
            char folded[16];
            // A name without an extension takes this path too, with an empty text. parse() puts no
            // empty string into the set, so such a name is refused.
            if (ext.size() <= sizeof(folded) && isAscii(ext)) {
                for (size_t i = 0; i < ext.size(); ++i)
                    folded[i] = asciiLower(ext[i]);
                // The buffer has no terminating zero, hence the explicit length.
                return m_extensions.count(std::string(folded, ext.size())) != 0;
            }
            // Long or non-ASCII extensions go through foldCase(), the same folding that parse()
            // applied to the listed ones.
            return m_extensions.count(extensionOf(name)) != 0;
        }
    }
    return false;
}

}  // namespace server
}  // namespace ktarvex
