/*
 * Runs KTypeFilter over a table of filter texts: each is parsed once, then asked about folders and
 * about every file name listed as passing or refused. A separate test covers text above the size
 * limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/ktypefilter.h"

using ktarvex::server::KTypeFilter;

namespace {

struct Row
{
    const char* filter;
    bool folders;
    const char* accepted;  // ';'-separated file names that pass
    const char* refused;   // ';'-separated file names that do not
};

// Only the last extension counts: under "document", a.PDF passes because case is ignored, while
// g.pdf.gz is refused. A name that is all extension, such as .pdf under "pdf;docx", has none and
// is refused too.
const Row kRows[] = {
    {"", true, "a.pdf;README;.bashrc", ""},
    {"ALL", true, "a.pdf;README", ""},
    {"folder", true, "", "a.pdf;README"},
    {"file", false, "a.pdf;README", ""},
    {"document", false, "a.PDF;b.docx;c.odt;d.txt", "e.jpg;f;g.pdf.gz"},
    {"picture", false, "a.jpg;b.JPEG;c.png", "d.pdf"},
    {"audio", false, "a.mp3;b.flac", "c.mp4"},
    {"video", false, "a.mp4;b.mkv", "c.mp3"},
    {"archive", false, "a.tar.gz;b.zip;c.7z", "d.tar.gz.part"},
    {"application", false, "a.exe;b.AppImage", "c.txt"},
    // Lists: blanks, commas, "*." and "." prefixes and letter case are all accepted.
    {"pdf;docx", false, "a.pdf;b.DOCX", "c.doc;pdf;.pdf"},
    {" *.PDF , .txt ", false, "a.pdf;b.txt", "c.md"},
    {"txt", false, "a.txt", "a.txt.bak"},
    {"Ä", false, "x.ä;y.Ä", "z.a"},
    // Longer than the extensions folded in place.
    {"abcdefghijklmnopqr", false, "x.ABCDEFGHIJKLMNOPQR",
     "x.abcdefghijklmnop;x.;abcdefghijklmnopqr"},
    // Nothing but separators names no type.
    {";;", true, "a.pdf", ""},
};

// For "a.pdf;README" the first separator is at 5, giving "a.pdf"; the search resumes at 6, finds
// none and takes the rest. An empty list gives no names, so that side of a row checks nothing.
std::vector<std::string> split(const char* list)
{
    std::vector<std::string> out;
    std::string s(list);
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t end = s.find(';', pos);
        out.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out;
}

}  // namespace

TEST(ServerTypeFilter, CategoriesAndExtensionLists)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string("filter \"") + row.filter + "\"");
        const KTypeFilter filter = KTypeFilter::parse(row.filter);
        EXPECT_EQ(filter.acceptsFolders(), row.folders);
        for (const std::string& name : split(row.accepted))
            EXPECT_TRUE(filter.acceptsFile(name)) << name;
        for (const std::string& name : split(row.refused))
            EXPECT_FALSE(filter.acceptsFile(name)) << name;
    }
}

TEST(ServerTypeFilter, OversizedTextMatchesNothing)
{
    // Four bytes over the limit. The valid "pdf" in front shows that the text is refused as a
    // whole, not cut to size.
    const std::string text = "pdf;" + std::string(KTypeFilter::kMaxTextBytes, 'x');
    const KTypeFilter filter = KTypeFilter::parse(text);
    // Refusing folders as well sets this apart from an empty filter, which accepts everything.
    EXPECT_FALSE(filter.acceptsFolders());
    EXPECT_FALSE(filter.acceptsFile("a.pdf"));
}
