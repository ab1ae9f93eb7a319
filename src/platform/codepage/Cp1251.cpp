#include "platform/codepage/Cp1251.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cp1251 {
namespace {

// Characters of the bytes 0x80 to 0xFF; the bytes below 0x80 are ASCII.
constexpr std::array<char16_t, 128> HighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, //
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

// The byte of each character up to the highest the code page holds (U+2122); 0: none. A flat table,
// since every character of every text to sign is looked up.
constexpr char32_t TableEnd = 0x2123;
const std::array<unsigned char, TableEnd>& ReverseTable()
{
    static const std::array<unsigned char, TableEnd> table = [] {
        std::array<unsigned char, TableEnd> t {};
        for (std::size_t i = 0; i < HighHalf.size(); ++i)
            t[HighHalf[i]] = static_cast<unsigned char>(0x80 + i);
        return t;
    }();
    return table;
}

char ByteFor(char32_t c)
{
    if (c < 0x80)
        return static_cast<char>(c);
    const unsigned char byte = c < TableEnd ? ReverseTable()[c] : 0;
    return byte != 0 ? static_cast<char>(byte) : '?';
}

// Writes the UTF-8 form of c at Out and moves Out past it.
void PutUtf8(char*& Out, char32_t c)
{
    if (c < 0x80) {
        *Out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *Out++ = static_cast<char>(0xC0 | (c >> 6));
        *Out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *Out++ = static_cast<char>(0xE0 | (c >> 12));
        *Out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *Out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The character that starts at Utf8[At], U+FFFD for each invalid sequence; moves At past the
// bytes it took.
inline char32_t DecodeOne(std::string_view Utf8, std::size_t& At)
{
    const auto lead = static_cast<unsigned char>(Utf8[At]);
    int length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    }
    int taken = 1;
    while (taken < length && At + taken < Utf8.size()
        && (static_cast<unsigned char>(Utf8[At + taken]) & 0xC0) == 0x80) {
        c = (c << 6) | (static_cast<unsigned char>(Utf8[At + taken]) & 0x3F);
        ++taken;
    }
    At += static_cast<std::size_t>(taken);
    const bool valid = taken == length && c >= minimum && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    return valid ? c : ReplacementCharacter;
}

// Calls Take(character) for each character of the UTF-8 text, with U+FFFD for each invalid
// sequence, until Take returns false; false then.
template <typename Consumer> bool DecodeUtf8(std::string_view Utf8, Consumer Take)
{
    std::size_t i = 0;
    while (i < Utf8.size())
        if (!Take(DecodeOne(Utf8, i)))
            return false;
    return true;
}

} // namespace

char32_t ToCodePoint(unsigned char Byte)
{
    return Byte < 0x80 ? Byte : HighHalf[Byte - 0x80];
}

// The 8-bit text is never longer than the UTF-8 text: it is written into room of that size, which
// is cut to what was written.
std::string FromUtf8(std::string_view Utf8)
{
    std::string out(Utf8.size(), '\0');
    char* next = out.data();
    DecodeUtf8(Utf8, [&next](char32_t c) {
        *next++ = c == ReplacementCharacter ? '?' : ByteFor(c);
        return true;
    });
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

namespace {

// Converts the character at Utf8[At], moving At past it and Out past its byte; false, with the
// character in Unmappable (U+FFFD for invalid UTF-8), when the code page lacks it.
inline bool ConvertOne(std::string_view Utf8, std::size_t& At, char*& Out, char32_t& Unmappable)
{
    const std::array<unsigned char, TableEnd>& table = ReverseTable();
    const auto lead = static_cast<unsigned char>(Utf8[At]);
    // ASCII, much of any text, goes straight across.
    if (lead < 0x80) {
        *Out++ = static_cast<char>(lead);
        ++At;
        return true;
    }
    // Characters of two bytes (all of Cyrillic) and of three (dashes, quotes, "№") straight from
    // the table when they are well formed and below its end.
    const std::size_t left = Utf8.size() - At;
    const auto byte = [&](std::size_t Offset) { return static_cast<unsigned char>(Utf8[At + Offset]); };
    char32_t c = 0;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead < 0xE0 && left >= 2 && (byte(1) & 0xC0) == 0x80) {
        c = static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F));
        length = 2;
    } else if ((lead & 0xF0) == 0xE0 && left >= 3 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        c = static_cast<char32_t>((lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F));
        length = c >= 0x800 && c < TableEnd ? 3 : 0;
    }
    if (length != 0) {
        if (const unsigned char found = table[c]; found != 0) {
            *Out++ = static_cast<char>(found);
            At += length;
            return true;
        }
        Unmappable = c;
        return false;
    }
    // Anything else through the general decoder; above ASCII '?' means the code page lacks the
    // character.
    c = DecodeOne(Utf8, At);
    const char found = ByteFor(c);
    if (found == '?') {
        Unmappable = c;
        return false;
    }
    *Out++ = found;
    return true;
}

#if defined(__x86_64__)
// Sixteen bytes of UTF-8 at a time (SSSE3) where they hold ASCII and the Cyrillic letters of the
// code page (two bytes each, led by 0xD0 or 0xD1): ASCII goes straight across, each letter's byte
// is worked out at its lead byte from the byte after it, and the second bytes are squeezed out.
// Any other character (a character of three bytes, a letter outside the code page, invalid UTF-8)
// ends a step there; it goes through ConvertOne, and the next step starts after it.

// Shuffles that pack the kept bytes of eight to the front, by the bit mask of those kept.
struct Packing {
    std::array<std::array<unsigned char, 8>, 256> Order {};
    std::array<unsigned char, 256> Count {};
};

constexpr Packing MakePacking()
{
    Packing p;
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned kept = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (mask & (1u << bit))
                p.Order[mask][kept++] = static_cast<unsigned char>(bit);
        for (unsigned rest = kept; rest < 8; ++rest)
            p.Order[mask][rest] = 0x80; // a zero byte, written past the end and overwritten
        p.Count[mask] = static_cast<unsigned char>(kept);
    }
    return p;
}

constexpr Packing Packings = MakePacking();

// The bytes of sixteen characters from First on; 0 where the code page has none.
constexpr std::array<unsigned char, 16> Row(char16_t First)
{
    std::array<unsigned char, 16> row {};
    for (std::size_t k = 0; k < row.size(); ++k)
        for (std::size_t i = 0; i < HighHalf.size(); ++i)
            if (HighHalf[i] == First + k)
                row[k] = static_cast<unsigned char>(0x80 + i);
    return row;
}

// U+0400 to U+040F (led by 0xD0, second byte 0x80 to 0x8F) and U+0450 to U+045F (led by 0xD1,
// second byte 0x90 to 0x9F).
constexpr std::array<unsigned char, 16> Cyrillic0400 = Row(0x0400);
constexpr std::array<unsigned char, 16> Cyrillic0450 = Row(0x0450);

// Converts from Utf8[At] on, sixteen bytes a step while a byte more than that is left, with At and
// Out past what was converted; a character the vector step does not take goes through ConvertOne,
// and false when that fails. Out needs room for sixteen bytes past what it is given. Each letter's
// byte is written at its lead byte, from the byte after it (the next step's first byte, for a lead
// at a step's end), and its second byte is left out.
__attribute__((target("ssse3"))) bool ConvertBlocks(
    std::string_view Utf8, std::size_t& At, char*& Out, char32_t& Unmappable)
{
    const auto* in = reinterpret_cast<const unsigned char*>(Utf8.data());
    const std::size_t size = Utf8.size();
    const __m128i leadD0 = _mm_set1_epi8(static_cast<char>(0xD0));
    const __m128i topTwo = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i topSeven = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i topFour = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i follower = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i row90 = _mm_set1_epi8(static_cast<char>(0x90));
    const __m128i lowFour = _mm_set1_epi8(0x0F);
    const __m128i table0400 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Cyrillic0400.data()));
    const __m128i table0450 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Cyrillic0450.data()));
    const __m128i first = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const auto isLead = [&](__m128i Bytes) { return _mm_cmpeq_epi8(_mm_and_si128(Bytes, topSeven), leadD0); };
    while (size - At > 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + At));
        if (_mm_movemask_epi8(v) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), v);
            Out += 16;
            At += 16;
            continue;
        }
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + At + 1));
        const __m128i ascii = _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));
        const __m128i lead = isLead(v);
        const __m128i isD1 = _mm_and_si128(lead, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xD1))));
        const __m128i nextFollows = _mm_cmpeq_epi8(_mm_and_si128(next, topTwo), follower);
        const __m128i row = _mm_and_si128(next, topFour);
        const __m128i inRow80 = _mm_cmpeq_epi8(row, follower);
        const __m128i inRow90 = _mm_cmpeq_epi8(row, row90);
        const __m128i low = _mm_and_si128(next, lowFour);
        // 0xD0 then 0x90 to 0xBF: А to п (+0x30); 0xD0 then 0x80 to 0x8F: from the table.
        const __m128i fromD0
            = _mm_or_si128(_mm_andnot_si128(inRow80, _mm_add_epi8(next, _mm_set1_epi8(0x30))),
                _mm_and_si128(inRow80, _mm_shuffle_epi8(table0400, low)));
        // 0xD1 then 0x80 to 0x8F: р to я (+0x70); 0xD1 then 0x90 to 0x9F: from the table; no others.
        const __m128i fromD1 = _mm_or_si128(_mm_and_si128(inRow80, _mm_add_epi8(next, _mm_set1_epi8(0x70))),
            _mm_and_si128(inRow90, _mm_shuffle_epi8(table0450, low)));
        const __m128i letter = _mm_or_si128(_mm_andnot_si128(isD1, fromD0), _mm_and_si128(isD1, fromD1));
        const __m128i leadGood
            = _mm_andnot_si128(_mm_cmpeq_epi8(letter, _mm_setzero_si128()), _mm_and_si128(lead, nextFollows));
        // A second byte is good after a good lead; the step's first byte after the byte before it,
        // which the step before took as a good lead, or the vector step would not have gone on.
        const __m128i previous
            = At == 0 ? _mm_slli_si128(v, 1) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + At - 1));
        const __m128i afterLead
            = _mm_or_si128(_mm_slli_si128(leadGood, 1), _mm_and_si128(first, isLead(previous)));
        const __m128i secondGood
            = _mm_and_si128(afterLead, _mm_cmpeq_epi8(_mm_and_si128(v, topTwo), follower));
        const unsigned good = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ascii, leadGood), secondGood)));
        const unsigned bad = ~good & 0xFFFF;
        const unsigned taken = bad != 0 ? static_cast<unsigned>(__builtin_ctz(bad)) : 16;
        const __m128i bytes = _mm_or_si128(_mm_and_si128(ascii, v), _mm_and_si128(leadGood, letter));
        const unsigned kept
            = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ascii, leadGood))) & ((1u << taken) - 1);
        const unsigned lowKept = kept & 0xFF;
        const unsigned highKept = kept >> 8;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Out),
            _mm_shuffle_epi8(
                bytes, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Packings.Order[lowKept].data()))));
        Out += Packings.Count[lowKept];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Out),
            _mm_shuffle_epi8(_mm_srli_si128(bytes, 8),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Packings.Order[highKept].data()))));
        Out += Packings.Count[highKept];
        At += taken;
        if (bad != 0 && !ConvertOne(Utf8, At, Out, Unmappable))
            return false;
    }
    // A lead byte that ended the last step was written with the byte after it: that byte is done.
    if (At > 0 && (in[At - 1] & 0xFE) == 0xD0)
        ++At;
    return true;
}

bool HasVectors()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

bool FromUtf8ExactWith(
    std::string_view Utf8, std::string& Bytes, char32_t& Unmappable, [[maybe_unused]] bool Vectors)
{
    // Room for the vector step's last stores past the end; cut to what was written.
    Bytes.resize(Utf8.size() + 16);
    char* next = Bytes.data();
    std::size_t i = 0;
    bool whole = true;
#if defined(__x86_64__)
    if (Vectors)
        whole = ConvertBlocks(Utf8, i, next, Unmappable);
#endif
    while (whole && i < Utf8.size())
        whole = ConvertOne(Utf8, i, next, Unmappable);
    Bytes.resize(static_cast<std::size_t>(next - Bytes.data()));
    return whole;
}

} // namespace

bool FromUtf8Exact(std::string_view Utf8, std::string& Bytes, char32_t& Unmappable)
{
#if defined(__x86_64__)
    return FromUtf8ExactWith(Utf8, Bytes, Unmappable, HasVectors());
#else
    return FromUtf8ExactWith(Utf8, Bytes, Unmappable, false);
#endif
}

bool FromUtf8ExactWithoutVectors(std::string_view Utf8, std::string& Bytes, char32_t& Unmappable)
{
    return FromUtf8ExactWith(Utf8, Bytes, Unmappable, false);
}

// At most three UTF-8 bytes a character (every character of the code page is below U+10000).
std::string ToUtf8(std::string_view Bytes)
{
    std::string out(Bytes.size() * 3, '\0');
    char* next = out.data();
    for (char b : Bytes)
        PutUtf8(next, ToCodePoint(static_cast<unsigned char>(b)));
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

} // namespace cp1251
