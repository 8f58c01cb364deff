#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ktextfromutf8.h"

namespace {

// Two- and three-byte sequences where a block of 16 bytes begins and ends, across it, in runs,
// beside ASCII and longer sequences, and the invalid forms a block must not take.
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
        "/var/tmp/\xe8\xb3\x87\xe6\x96\x99 "
        "\xe4\xbc\x9a\xe8\xad\xb0/\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f_1.png",
        std::string(14, 'e') + "\xe2\x82\xac" + a15,             // one across the end of a block
        std::string(13, 'e') + "\xe2\x82\xac" + a15,             // one that ends it
        std::string(6, 'f') + "\xe0\xa4\xb9\xe0\x80\x80" + a15,  // U+0939, then overlong
        std::string(6, 'f') + "\xed\x9f\xbf\xed\xa0\x80" + a15,  // U+D7FF, then a surrogate
        std::string(6, 'f') + "\xee\x80\x80\xef\xb7\x90" + a15,  // U+E000, then U+FDD0
        std::string(6, 'f') + "\xef\xbf\xbe" + a15,
        std::string(6, 'f') + "\xe2\x82" + a15,          // a three-byte lead short of one
        std::string(6, 'f') + "\xe2\x82\xac\xac" + a15,  // one too many
        std::string(6, 'f') + "\xe2\xc3\xa7" + a15,      // a two-byte sequence inside
        a15 + "\xe2\x82",                                // short at the very end
        // Beside the noncharacters and the byte order mark, but none of them.
        std::string(6, 'f') + "\xef\xb7\x8f\xef\xb7\xb0\xef\xbb\xbe\xef\xbc\x88" + a15,
    };
}

// Text made of the kinds of pieces above at random, valid and not, so that every kind meets
// every other at every place in a block.
std::string randomText(std::mt19937& random)
{
    static const std::vector<std::string> pieces = {
        "a",
        "Z",
        "0",
        "_",
        std::string(1, '\0'),
        "\xc3\xa7",
        "\xd0\x94",
        "\xc2\x80",
        "\xdf\xbf",
        "\xe2\x82\xac",
        "\xe8\xb3\x87",
        "\xe0\xa0\x80",
        "\xed\x9f\xbf",
        "\xee\x80\x80",
        "\xef\xbb\xbf",
        "\xef\xbf\xbd",
        "\xf0\x9f\x93\x81",
        "\xc0\xaf",
        "\xe0\x9f\xbf",
        "\xed\xa0\x80",
        "\x80",
        "\xc3",
        "\xe2\x82",
        "\xff",
    };
    std::uniform_int_distribution<size_t> length(0, 40);
    // Mostly valid pieces, as names are; the last eight are invalid.
    std::discrete_distribution<size_t> piece(
        {20, 4, 4, 4, 1, 6, 6, 2, 2, 6, 6, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    std::string text;
    for (size_t n = length(random); n > 0; --n)
        text += pieces[piece(random)];
    return text;
}

}  // namespace

// Each text alone, and inside a larger buffer whose next bytes are ones a block must not take.
void expectAsQString(const std::string& part)
{
    const QString expected = QString::fromUtf8(part.data(), int(part.size()));
    for (const char* after :
         {"", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",
          "\xe2\xc3\xf0\xff"
          "abcdefghijklmnopq",
          "\xbf"}) {
        const std::string buffer = part + after;
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(part) << " with "
                                        << std::strlen(after) << " bytes after it");
        EXPECT_EQ(textFromUtf8(buffer.data(), int(part.size()), int(buffer.size())), expected);
    }
}

TEST(TextFromUtf8, GivesWhatQStringFromUtf8Gives)
{
    for (const std::string& text : texts()) {
        // Every tail too, so each sequence meets each position in a block.
        for (size_t from = 0; from < text.size(); ++from)
            expectAsQString(text.substr(from));
    }
    std::mt19937 random(19);
    for (int n = 0; n < 3000 && !testing::Test::HasFailure(); ++n)
        expectAsQString(randomText(random));
}
