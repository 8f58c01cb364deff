#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ktextfromutf8.h"

namespace {

// Two-byte sequences where a block of 16 bytes begins and ends, across it, in runs, beside
// ASCII and longer sequences, and the invalid forms a block must not take.
std::vector<std::string> texts()
{
    const std::string a15(15, 'a');
    const std::string c = "\xc3\xa7";  // ç
    const std::string ru = "\xd0\x94\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82";
    std::string long2;
    for (int i = 0; i < 24; ++i)
        long2 += (i % 3 == 0) ? std::string("x") : c;
    return {
        "/var/tmp/sm\xc3\xb6rg\xc3\xa5sbord_brochure 6/\xc3\x9c"
        "ber-holiday_331376.csv",
        a15 + c + a15,                   // a sequence across the end of the first block
        c + a15 + a15,                   // one at the start
        std::string(14, 'b') + c + a15,  // one that ends the block
        ru + ru + ru,                    // a block of nothing but two-byte sequences
        long2,
        a15 + "\xe2\x82\xac" + a15 + c,          // a three-byte sequence in the way
        a15 + "\xf0\x9f\x93\x81" + a15,          // a four-byte one
        std::string(8, 'd') + "\xc0\xaf" + a15,  // overlong
        std::string(8, 'd') + "\xc1\xbf" + a15,
        std::string(8, 'd') + "\xc3" + a15,          // a lead alone
        std::string(8, 'd') + "\xa7" + a15,          // a continuation alone
        std::string(8, 'd') + "\xc3\xa7\xa7" + a15,  // one too many
        std::string(8, 'd') + "\xc3\xc3\xa7" + a15,  // a lead before a lead
        a15 + std::string("\0\xc3\xa7", 3) + a15,
        a15 + "\xff\xfe" + a15,
        a15 + "\xef\xbb\xbf" + a15,  // a byte order mark inside
        a15 + a15 + "\xc3",          // a lead at the very end
    };
}

}  // namespace

TEST(TextFromUtf8, GivesWhatQStringFromUtf8Gives)
{
    std::vector<bool> modes = {false};
    if (kTwoByteBlocksAvailable())
        modes.push_back(true);
    for (const std::string& text : texts()) {
        // Every tail too, so each sequence meets each position in a block.
        for (size_t from = 0; from < text.size(); ++from) {
            const std::string part = text.substr(from);
            const QString expected = QString::fromUtf8(part.data(), int(part.size()));
            for (bool blocks : modes) {
                SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(part)
                                                << (blocks ? " by blocks" : ""));
                EXPECT_EQ(textFromUtf8(part.data(), int(part.size()), blocks), expected);
            }
        }
    }
}
