#include "signing/Base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base64 {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int BytesPerLine = 57; // 76 output characters

// The value of each alphabet character, NotBase64 for every other code below 128.
constexpr unsigned char NotBase64 = 0xFF;
constexpr std::array<unsigned char, 128> DecodeTable = [] {
    std::array<unsigned char, 128> table {};
    table.fill(NotBase64);
    for (int i = 0; i < 64; ++i)
        table[static_cast<std::size_t>(Alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}();

unsigned Sextet(char16_t Code)
{
    return Code < 128 ? DecodeTable[Code] : NotBase64;
}

} // namespace

QString EncodeBytes(const QByteArray& Bytes)
{
    QString out;
    out.reserve(Bytes.size() * 4 / 3 + Bytes.size() / BytesPerLine * 2 + 4);
    const auto* data = reinterpret_cast<const unsigned char*>(Bytes.constData());
    const qsizetype size = Bytes.size();
    qsizetype i = 0;
    int groupsOnLine = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += QLatin1Char(Alphabet[(value >> 18) & 63]);
        out += QLatin1Char(Alphabet[(value >> 12) & 63]);
        out += QLatin1Char(Alphabet[(value >> 6) & 63]);
        out += QLatin1Char(Alphabet[value & 63]);
        if (++groupsOnLine == BytesPerLine / 3) {
            out += QStringLiteral("\r\n");
            groupsOnLine = 0;
        }
    }
    if (const qsizetype rest = size - i; rest > 0) {
        const unsigned value = (data[i] << 16) | (rest > 1 ? data[i + 1] << 8 : 0);
        out += QLatin1Char(Alphabet[(value >> 18) & 63]);
        out += QLatin1Char(Alphabet[(value >> 12) & 63]);
        out += rest > 1 ? QLatin1Char(Alphabet[(value >> 6) & 63]) : QLatin1Char('=');
        out += QLatin1Char('=');
    }
    return out;
}

QString Encode(const QString& Text)
{
    return EncodeBytes(Text.toUtf8());
}

namespace {

#if defined(__x86_64__)
// Sixteen alphabet characters at a time into twelve bytes, with SSSE3, while there are sixteen
// characters of the alphabet in a row and room for sixteen bytes (the last four are written over
// by the next block or cut off). Leaves From at the first block that holds anything else.
//
// The characters' low bytes are packed into one register (a unit above 0xFF saturates to 0x00 or
// 0xFF, neither of which is in the alphabet); two table lookups by each byte's low and high
// nibble flag every byte outside the alphabet; a third lookup by the high nibble (with '/' told
// apart from '+') gives what to add to each character for its six bits; and two multiply-adds and
// a shuffle put the six-bit values together into bytes.
__attribute__((target("ssse3"))) void DecodeBlocksSsse3(
    const char16_t*& From, const char16_t* End, char*& Next, const char* OutEnd)
{
    const __m128i lowNibbleFlags = _mm_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highNibbleFlags = _mm_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibbleMask = _mm_set1_epi8(0x2F); // the low nibble; bit 5 does not count in a lookup
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i pairWeights = _mm_set1_epi32(0x01400140);
    const __m128i quadWeights = _mm_set1_epi32(0x00011000);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    while (End - From >= 16 && OutEnd - Next >= 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + 8));
        const __m128i text = _mm_packus_epi16(low, high);
        const __m128i highNibbles = _mm_and_si128(_mm_srli_epi32(text, 4), nibbleMask);
        const __m128i lowNibbles = _mm_and_si128(text, nibbleMask);
        const __m128i flags = _mm_and_si128(
            _mm_shuffle_epi8(lowNibbleFlags, lowNibbles), _mm_shuffle_epi8(highNibbleFlags, highNibbles));
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(flags, _mm_setzero_si128())) != 0)
            return;
        const __m128i offset
            = _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), highNibbles));
        const __m128i sextets = _mm_add_epi8(text, offset);
        const __m128i pairs = _mm_maddubs_epi16(sextets, pairWeights);
        const __m128i groups = _mm_madd_epi16(pairs, quadWeights);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Next), _mm_shuffle_epi8(groups, order));
        Next += 12;
        From += 16;
    }
}

bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

QByteArray DecodeWith(QStringView Text, [[maybe_unused]] bool Vectors)
{
    // Written into room for the longest result and cut to what was written.
    QByteArray out(Text.size() * 3 / 4 + 3, Qt::Uninitialized);
    char* next = out.data();
    [[maybe_unused]] const char* const outEnd = next + out.size();
    const char16_t* from = Text.utf16();
    const char16_t* const end = from + Text.size();
    unsigned value = 0;
    int count = 0;
    while (from != end) {
        // Between groups, whole groups of four alphabet characters (nearly all of the text) are
        // taken at once; anything else goes one character at a time below.
        if (count == 0) {
#if defined(__x86_64__)
            if (Vectors)
                DecodeBlocksSsse3(from, end, next, outEnd);
#endif
            while (end - from >= 4) {
                const unsigned a = Sextet(from[0]);
                const unsigned b = Sextet(from[1]);
                const unsigned c = Sextet(from[2]);
                const unsigned d = Sextet(from[3]);
                if ((a | b | c | d) > 63)
                    break;
                const unsigned group = a << 18 | b << 12 | c << 6 | d;
                *next++ = static_cast<char>((group >> 16) & 0xFF);
                *next++ = static_cast<char>((group >> 8) & 0xFF);
                *next++ = static_cast<char>(group & 0xFF);
                from += 4;
            }
            if (from == end)
                break;
        }
        const unsigned sextet = Sextet(*from++);
        if (sextet == NotBase64)
            continue;
        value = (value << 6) | sextet;
        if (++count == 4) {
            *next++ = static_cast<char>((value >> 16) & 0xFF);
            *next++ = static_cast<char>((value >> 8) & 0xFF);
            *next++ = static_cast<char>(value & 0xFF);
            value = 0;
            count = 0;
        }
    }
    if (count == 2) {
        *next++ = static_cast<char>((value >> 4) & 0xFF);
    } else if (count == 3) {
        *next++ = static_cast<char>((value >> 10) & 0xFF);
        *next++ = static_cast<char>((value >> 2) & 0xFF);
    }
    out.truncate(next - out.data());
    return out;
}

} // namespace

QByteArray Decode(QStringView Text)
{
#if defined(__x86_64__)
    return DecodeWith(Text, HasSsse3());
#else
    return DecodeWith(Text, false);
#endif
}

QByteArray DecodeWithoutVectors(QStringView Text)
{
    return DecodeWith(Text, false);
}

} // namespace base64
