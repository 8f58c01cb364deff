#include "ktextfromutf8.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define KTARVEX_UTF8_BLOCKS 1
#endif

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

#if defined(KTARVEX_UTF8_BLOCKS)

// For each set of lanes to drop among eight 16-bit lanes, the shuffle that packs the others
// to the front, and how many are kept.
struct PackTable
{
    alignas(16) uint8_t shuffle[256][16];
    uint8_t kept[256];
    PackTable()
    {
        for (int drop = 0; drop < 256; ++drop) {
            int k = 0;
            for (int lane = 0; lane < 8; ++lane) {
                if (!(drop & (1 << lane))) {
                    shuffle[drop][2 * k] = uint8_t(2 * lane);
                    shuffle[drop][2 * k + 1] = uint8_t(2 * lane + 1);
                    ++k;
                }
            }
            kept[drop] = uint8_t(k);
            for (int j = 2 * k; j < 16; ++j) {
                shuffle[drop][j] = 0x80;
            }
        }
    }
};

const PackTable& packTable()
{
    static const PackTable table;
    return table;
}

constexpr int kLookAhead = 2;

#define KTARVEX_SSSE3 __attribute__((target("ssse3")))

KTARVEX_SSSE3 inline __m128i bytesOf(int value)
{
    return _mm_set1_epi8(char(value));
}

KTARVEX_SSSE3 inline unsigned maskOf(__m128i lanes)
{
    return unsigned(_mm_movemask_epi8(lanes));
}

// Each lane as the character that starts there: itself if ASCII, else its bits with those of
// the one continuation after it, or of the two where lead3 says so.
template <bool kThree, typename Unpack>
KTARVEX_SSSE3 inline __m128i unitsAt(__m128i b, __m128i b1, __m128i b2, __m128i ascii,
                                     __m128i lead3, Unpack unpack)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i u = unpack(b, zero);
    const __m128i six1 = _mm_and_si128(unpack(b1, zero), _mm_set1_epi16(0x3f));
    __m128i multi = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(u, _mm_set1_epi16(0x1f)), 6), six1);
    if (kThree) {
        const __m128i three =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi16(u, 12), _mm_slli_epi16(six1, 6)),
                         _mm_and_si128(unpack(b2, zero), _mm_set1_epi16(0x3f)));
        const __m128i isThree = unpack(lead3, lead3);
        multi = _mm_or_si128(_mm_and_si128(isThree, three), _mm_andnot_si128(isThree, multi));
    }
    const __m128i isAscii = unpack(ascii, ascii);
    return _mm_or_si128(_mm_and_si128(isAscii, u), _mm_andnot_si128(isAscii, multi));
}

// Three-byte sequences QString::fromUtf8 treats apart, by their lead (b) and the two bytes
// after it: overlong forms, surrogates, U+FDD0 to U+FDEF, U+FFFE and U+FFFF, U+FEFF.
KTARVEX_SSSE3 inline __m128i threeApart(__m128i b, __m128i b1, __m128i b2)
{
    const __m128i b1Low = _mm_cmpeq_epi8(_mm_min_epu8(b1, bytesOf(0x9f)), b1);
    const __m128i b2Hi = _mm_cmpeq_epi8(_mm_max_epu8(b2, bytesOf(0xbe)), b2);
    const __m128i b2From90 = _mm_sub_epi8(b2, bytesOf(0x90));
    const __m128i b2Fd = _mm_cmpeq_epi8(_mm_min_epu8(b2From90, bytesOf(0x1f)), b2From90);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(b1, bytesOf(0xb7)), b2Fd),
                     _mm_and_si128(_mm_cmpeq_epi8(b1, bytesOf(0xbf)), b2Hi)),
        _mm_and_si128(_mm_cmpeq_epi8(b1, bytesOf(0xbb)), _mm_cmpeq_epi8(b2, bytesOf(0xbf))));
    return _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(b, bytesOf(0xef)), special),
                        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(b, bytesOf(0xe0)), b1Low),
                                     _mm_andnot_si128(b1Low, _mm_cmpeq_epi8(b, bytesOf(0xed)))));
}

// The bytes of in[0, 16) that inText marks, decoded to out, with in[16, 18) read to finish a
// character that starts in the block. carry marks the first bytes, continuations of a character
// the block before finished; on return it marks those of the next block. False when anything
// in the block is what QString::fromUtf8 treats apart: bytes that are not ASCII or a whole two-
// or three-byte sequence, overlong forms, surrogates, noncharacters and the byte order mark.
__attribute__((always_inline)) KTARVEX_SSSE3 inline bool decodeBlock(const PackTable& table,
                                                                     const uchar* in,
                                                                     unsigned inText,
                                                                     unsigned* carry, char16_t* out,
                                                                     int* written)
{
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
    const __m128i isCont = _mm_cmpeq_epi8(_mm_and_si128(b, bytesOf(0xc0)), bytesOf(0x80));
    const __m128i isLead2 = _mm_cmpeq_epi8(_mm_and_si128(b, bytesOf(0xe0)), bytesOf(0xc0));
    const __m128i isLead3 = _mm_cmpeq_epi8(_mm_and_si128(b, bytesOf(0xf0)), bytesOf(0xe0));
    // 0xc0 and 0xc1 would start overlong forms.
    const __m128i overlong2 = _mm_cmpeq_epi8(_mm_and_si128(b, bytesOf(0xfe)), bytesOf(0xc0));
    const unsigned high = maskOf(b) & inText;
    const unsigned cont = maskOf(isCont) & inText;
    const unsigned lead2 = maskOf(isLead2) & inText;
    const unsigned lead3 = maskOf(isLead3) & inText;
    const unsigned expected = *carry | ((lead2 | lead3) << 1) | (lead3 << 2);
    const unsigned beyond = expected & ~inText;
    // Continuations just where the leads want them, across the block's end only if the text
    // goes on, and no other byte above ASCII.
    if ((expected & inText) != cont || (beyond & 0xffff) != 0 || (cont | lead2 | lead3) != high ||
        (maskOf(overlong2) & inText) != 0) {
        return false;
    }
    *carry = beyond >> 16;
    const __m128i ascii = _mm_cmpgt_epi8(b, bytesOf(-1));
    const auto low = [](__m128i x, __m128i y) { return _mm_unpacklo_epi8(x, y); };
    const auto high8 = [](__m128i x, __m128i y) { return _mm_unpackhi_epi8(x, y); };
    __m128i lo;
    __m128i hi;
    if (lead3 == 0) {
        lo = unitsAt<false>(b, b1, b1, ascii, isLead3, low);
        hi = unitsAt<false>(b, b1, b1, ascii, isLead3, high8);
    } else {
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2));
        if ((maskOf(threeApart(b, b1, b2)) & lead3) != 0) {
            return false;
        }
        lo = unitsAt<true>(b, b1, b2, ascii, isLead3, low);
        hi = unitsAt<true>(b, b1, b2, ascii, isLead3, high8);
    }
    const unsigned drop = cont | (~inText & 0xffff);
    const unsigned dropLo = drop & 0xff;
    const unsigned dropHi = drop >> 8;
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_shuffle_epi8(lo,
                         _mm_load_si128(reinterpret_cast<const __m128i*>(table.shuffle[dropLo]))));
    const int keptLo = table.kept[dropLo];
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + keptLo),
        _mm_shuffle_epi8(hi,
                         _mm_load_si128(reinterpret_cast<const __m128i*>(table.shuffle[dropHi]))));
    *written = keptLo + table.kept[dropHi];
    return true;
}

// The first and the last Word of n units, which may overlap.
template <typename Word>
inline void copyEnds(char16_t* to, const char16_t* from, int n)
{
    constexpr int kUnits = int(sizeof(Word) / sizeof(char16_t));
    Word first;
    Word last;
    std::memcpy(&first, from, sizeof first);
    std::memcpy(&last, from + n - kUnits, sizeof last);
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + n - kUnits, &last, sizeof last);
}

// n (up to 16) units without a call to memcpy, which would cost more than a text's last block.
KTARVEX_SSSE3 inline void copyUnits(char16_t* to, const char16_t* from, int n)
{
    if (n >= 8) {
        copyEnds<__m128i>(to, from, n);
    } else if (n >= 4) {
        copyEnds<uint64_t>(to, from, n);
    } else if (n >= 2) {
        copyEnds<uint32_t>(to, from, n);
    } else if (n == 1) {
        *to = *from;
    }
}

// The whole text by blocks, reading up to kLookAhead bytes past its last block; the units
// written, or -1 for a text to leave to QString::fromUtf8.
KTARVEX_SSSE3 int decodeBlocks(const uchar* in, int size, char16_t* out)
{
    const PackTable& table = packTable();
    const __m128i zero = _mm_setzero_si128();
    unsigned carry = 0;
    int i = 0;
    int o = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if ((maskOf(b) | carry) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(b, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(b, zero));
            o += 16;
            continue;
        }
        int written = 0;
        if (!decodeBlock(table, in + i, 0xffff, &carry, out + o, &written)) {
            return -1;
        }
        o += written;
    }
    if (i < size) {
        // The last block goes through a buffer of its own, as its 16 units may not fit.
        alignas(16) char16_t units[16];
        const unsigned inText = (1u << (size - i)) - 1;
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        int written = size - i;
        if (((maskOf(b) & inText) | carry) == 0) {
            _mm_store_si128(reinterpret_cast<__m128i*>(units), _mm_unpacklo_epi8(b, zero));
            _mm_store_si128(reinterpret_cast<__m128i*>(units + 8), _mm_unpackhi_epi8(b, zero));
        } else if (!decodeBlock(table, in + i, inText, &carry, units, &written)) {
            return -1;
        }
        copyUnits(out + o, units, written);
        o += written;
    }
    return carry == 0 ? o : -1;
}

bool blocksAvailable()
{
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
}

#endif

}  // namespace

QString textFromUtf8(const char* data, int size, int readable)
{
#if defined(KTARVEX_UTF8_BLOCKS)
    if (size > 0 && blocksAvailable()) {
        const auto* in = reinterpret_cast<const uchar*>(data);
        // The last block reads up to 16 + kLookAhead bytes from its start.
        const int needed = ((size - 1) & ~15) + 16 + kLookAhead;
        std::vector<uchar> padded;
        if (needed > readable) {
            padded.assign(in, in + size);
            padded.resize(size_t(needed));
            in = padded.data();
        }
        QString text(size, Qt::Uninitialized);
        const int units = decodeBlocks(in, size, reinterpret_cast<char16_t*>(text.data()));
        if (units >= 0) {
            text.truncate(units);
            return text;
        }
    }
#else
    (void)readable;
#endif
    // An empty text is an empty string, not a null one, whatever data points to.
    return size == 0 ? QString(0, Qt::Uninitialized) : QString::fromUtf8(data, size);
}
