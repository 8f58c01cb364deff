#include "ktextfromutf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define KTARVEX_TWO_BYTE_BLOCKS 1
#endif

#include <cstdint>

namespace {

#if defined(KTARVEX_TWO_BYTE_BLOCKS)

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

// Blocks of 16 bytes that hold only ASCII and whole two-byte sequences (U+0080 to U+07FF, none
// of which QString::fromUtf8 treats apart), as long as they come; the units written, and in
// *taken the bytes read (0 when the first block holds anything else).
__attribute__((target("ssse3"))) int twoByteBlocks(const uchar* in, int size, char16_t* out,
                                                   int* taken)
{
    const PackTable& table = packTable();
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    int o = 0;
    while (i + 16 <= size) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i isCont =
            _mm_cmpeq_epi8(_mm_and_si128(b, _mm_set1_epi8(char(0xc0))), _mm_set1_epi8(char(0x80)));
        const unsigned high = unsigned(_mm_movemask_epi8(b));
        const unsigned lead = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_and_si128(b, _mm_set1_epi8(char(0xe0))), _mm_set1_epi8(char(0xc0)))));
        const unsigned cont = unsigned(_mm_movemask_epi8(isCont));
        // 0xc0 and 0xc1 would start overlong forms.
        const unsigned overlong = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_and_si128(b, _mm_set1_epi8(char(0xfe))), _mm_set1_epi8(char(0xc0)))));
        // Every lead followed by one continuation, inside the block.
        if ((lead | cont) != high || (lead << 1) != cont || overlong != 0) {
            break;
        }
        const __m128i lo = _mm_unpacklo_epi8(b, zero);
        const __m128i hi = _mm_unpackhi_epi8(b, zero);
        const __m128i before = _mm_slli_si128(b, 1);
        const __m128i m1f = _mm_set1_epi16(0x1f);
        const __m128i m3f = _mm_set1_epi16(0x3f);
        const __m128i pairLo =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(_mm_unpacklo_epi8(before, zero), m1f), 6),
                         _mm_and_si128(lo, m3f));
        const __m128i pairHi =
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(_mm_unpackhi_epi8(before, zero), m1f), 6),
                         _mm_and_si128(hi, m3f));
        const __m128i contLo = _mm_unpacklo_epi8(isCont, isCont);
        const __m128i contHi = _mm_unpackhi_epi8(isCont, isCont);
        const __m128i unitsLo =
            _mm_or_si128(_mm_and_si128(contLo, pairLo), _mm_andnot_si128(contLo, lo));
        const __m128i unitsHi =
            _mm_or_si128(_mm_and_si128(contHi, pairHi), _mm_andnot_si128(contHi, hi));
        // A lead's lane goes; its continuation's holds the character.
        const unsigned dropLo = lead & 0xff;
        const unsigned dropHi = lead >> 8;
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + o),
            _mm_shuffle_epi8(
                unitsLo, _mm_load_si128(reinterpret_cast<const __m128i*>(table.shuffle[dropLo]))));
        o += table.kept[dropLo];
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + o),
            _mm_shuffle_epi8(
                unitsHi, _mm_load_si128(reinterpret_cast<const __m128i*>(table.shuffle[dropHi]))));
        o += table.kept[dropHi];
        i += 16;
    }
    *taken = i;
    return o;
}

int twoByteBlocksFromUtf8(const uchar* in, int size, char16_t* out, int* taken)
{
    return twoByteBlocks(in, size, out, taken);
}

#else

int twoByteBlocksFromUtf8(const uchar*, int, char16_t*, int* taken)
{
    *taken = 0;
    return 0;
}

#endif

}  // namespace

bool kTwoByteBlocksAvailable()
{
#if defined(KTARVEX_TWO_BYTE_BLOCKS)
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
#else
    return false;
#endif
}

QString textFromUtf8(const char* data, int size)
{
    return textFromUtf8(data, size, kTwoByteBlocksAvailable());
}

QString textFromUtf8(const char* data, int size, bool twoByteBlocks)
{
    const auto* in = reinterpret_cast<const uchar*>(data);
    QString text(size, Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(text.data());
    int i = 0;
    int o = 0;
    while (i < size) {
#if defined(__SSE2__)
        if (i + 16 <= size) {
            // Widened as if all ASCII; what follows the first other byte is written again.
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8),
                             _mm_unpackhi_epi8(bytes, zero));
            const int mask = _mm_movemask_epi8(bytes);
            if (mask != 0 && twoByteBlocks) {
                int taken = 0;
                o += twoByteBlocksFromUtf8(in + i, size - i, out + o, &taken);
                i += taken;
                if (taken > 0) {
                    continue;
                }
            }
            const int ascii = mask == 0 ? 16 : __builtin_ctz(unsigned(mask));
            i += ascii;
            o += ascii;
            if (ascii == 16) {
                continue;
            }
        } else if (i + 8 <= size) {
            // The same for the last few bytes of a text, so short names do not go byte by byte.
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o),
                             _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
            const int mask = _mm_movemask_epi8(bytes) & 0xff;
            const int ascii = mask == 0 ? 8 : __builtin_ctz(unsigned(mask));
            i += ascii;
            o += ascii;
            if (ascii == 8) {
                continue;
            }
        }
#endif
        const uchar c = in[i];
        if (c < 0x80) {
            out[o++] = c;
            i += 1;
            continue;
        }
        char16_t unit = 0;
        if (c >= 0xc2 && c <= 0xdf && i + 1 < size && (in[i + 1] & 0xc0) == 0x80) {
            unit = char16_t(((c & 0x1f) << 6) | (in[i + 1] & 0x3f));
            i += 2;
        } else if (c >= 0xe0 && c <= 0xef && i + 2 < size && (in[i + 1] & 0xc0) == 0x80 &&
                   (in[i + 2] & 0xc0) == 0x80) {
            unit = char16_t(((c & 0x0f) << 12) | ((in[i + 1] & 0x3f) << 6) | (in[i + 2] & 0x3f));
            const bool overlong = unit < 0x800;
            const bool surrogate = unit >= 0xd800 && unit <= 0xdfff;
            const bool special =
                (unit >= 0xfdd0 && unit <= 0xfdef) || unit >= 0xfffe || unit == 0xfeff;
            if (overlong || surrogate || special) {
                return QString::fromUtf8(data, size);
            }
            i += 3;
        } else {
            return QString::fromUtf8(data, size);
        }
        out[o++] = unit;
    }
    if (o < size) {
        text.truncate(o);
    }
    return text;
}
