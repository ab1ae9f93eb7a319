#include "platform/codepage/Cp1251.h"

#include <array>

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

bool FromUtf8Exact(std::string_view Utf8, std::string& Bytes, char32_t& Unmappable)
{
    Bytes.resize(Utf8.size());
    char* next = Bytes.data();
    const std::array<unsigned char, TableEnd>& table = ReverseTable();
    std::size_t i = 0;
    bool whole = true;
    while (i < Utf8.size()) {
        // ASCII, much of any text, goes straight across.
        if (const auto lead = static_cast<unsigned char>(Utf8[i]); lead < 0x80) {
            *next++ = static_cast<char>(lead);
            ++i;
            continue;
        }
        // Two-byte characters (all of Cyrillic) straight from the table.
        if (const auto lead = static_cast<unsigned char>(Utf8[i]);
            lead >= 0xC2 && lead < 0xE0 && i + 1 < Utf8.size()) {
            if (const auto trail = static_cast<unsigned char>(Utf8[i + 1]); (trail & 0xC0) == 0x80) {
                const char32_t c = static_cast<char32_t>((lead & 0x1F) << 6 | (trail & 0x3F));
                if (const unsigned char byte = table[c]; byte != 0) {
                    *next++ = static_cast<char>(byte);
                    i += 2;
                    continue;
                }
                Unmappable = c;
                whole = false;
                break;
            }
        }
        // Anything else through the general decoder; above ASCII '?' means the code page lacks the
        // character.
        const char32_t c = DecodeOne(Utf8, i);
        const char byte = ByteFor(c);
        if (byte == '?') {
            Unmappable = c;
            whole = false;
            break;
        }
        *next++ = byte;
    }
    Bytes.resize(static_cast<std::size_t>(next - Bytes.data()));
    return whole;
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
