#include "platform/eusign/Base64.h"

#include <array>
#include <cstring>

namespace eusign {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t NotInAlphabet = -1;
constexpr std::int8_t Blank = -2;
constexpr std::int8_t Padding = -3;

constexpr std::array<std::int8_t, 256> MakeDecodeTable()
{
    std::array<std::int8_t, 256> table {};
    table.fill(NotInAlphabet);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    for (unsigned char c : { ' ', '\t', '\r', '\n' })
        table[c] = Blank;
    table['='] = Padding;
    return table;
}

constexpr std::array<std::int8_t, 256> DecodeTable = MakeDecodeTable();

// Two output characters per 12 input bits, so that a group of three bytes takes two look-ups
// and one four-byte store.
std::array<std::uint16_t, 4096> MakePairTable()
{
    std::array<std::uint16_t, 4096> table {};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const char pair[2] = { Alphabet[i >> 6], Alphabet[i & 63] };
        std::memcpy(&table[i], pair, sizeof pair);
    }
    return table;
}

} // namespace

std::string EncodeBase64(const std::uint8_t* Bytes, std::size_t Length)
{
    static const std::array<std::uint16_t, 4096> pairs = MakePairTable();
    std::string text((Length + 2) / 3 * 4, '=');
    char* out = text.data();
    std::size_t i = 0;
    // Six bytes at a time through one eight-byte load, while eight bytes are left to load.
    for (; i + 8 <= Length; i += 6) {
        // Big-endian assembly of the eight bytes; compilers make one load and a byte swap of it.
        const std::uint8_t* b = Bytes + i;
        const std::uint64_t word = (std::uint64_t { b[0] } << 56) | (std::uint64_t { b[1] } << 48)
            | (std::uint64_t { b[2] } << 40) | (std::uint64_t { b[3] } << 32) | (std::uint64_t { b[4] } << 24)
            | (std::uint64_t { b[5] } << 16) | (std::uint64_t { b[6] } << 8) | std::uint64_t { b[7] };
        const std::uint16_t eight[4] = { pairs[(word >> 52) & 0xFFF], pairs[(word >> 40) & 0xFFF],
            pairs[(word >> 28) & 0xFFF], pairs[(word >> 16) & 0xFFF] };
        std::memcpy(out, eight, sizeof eight);
        out += 8;
    }
    for (; i + 3 <= Length; i += 3) {
        const std::uint32_t group = (std::uint32_t { Bytes[i] } << 16) | (std::uint32_t { Bytes[i + 1] } << 8)
            | std::uint32_t { Bytes[i + 2] };
        const std::uint16_t four[2] = { pairs[group >> 12], pairs[group & 0xFFF] };
        std::memcpy(out, four, sizeof four);
        out += 4;
    }
    if (i < Length) {
        const std::uint32_t group
            = (std::uint32_t { Bytes[i] } << 16) | (i + 1 < Length ? std::uint32_t { Bytes[i + 1] } << 8 : 0);
        out[0] = Alphabet[group >> 18];
        out[1] = Alphabet[(group >> 12) & 63];
        if (i + 1 < Length)
            out[2] = Alphabet[(group >> 6) & 63];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view Text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(Text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    int sextets = 0; // characters of the current group of four
    int padding = 0;
    for (const char c : Text) {
        const std::int8_t value = DecodeTable[static_cast<unsigned char>(c)];
        if (value == Blank)
            continue;
        if (value == NotInAlphabet)
            return std::nullopt;
        if (value == Padding) {
            // Padding fills the third and fourth place of the last group only.
            if (sextets + padding < 2 || sextets + padding >= 4)
                return std::nullopt;
            ++padding;
            continue;
        }
        if (padding > 0)
            return std::nullopt; // text after the padding
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++sextets == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            sextets = 0;
        }
    }
    if (padding > 0 && sextets + padding != 4)
        return std::nullopt;
    switch (sextets) {
    case 0:
        break;
    case 2:
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
        break;
    case 3:
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
        break;
    default:
        return std::nullopt; // a single character cannot end the text
    }
    return bytes;
}

} // namespace eusign
