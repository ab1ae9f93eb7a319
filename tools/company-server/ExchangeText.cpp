/*
 * Takes apart the text of a request: its target, its Base64 and its Basic credentials. The
 * functions share no state and can be called in any order. One alphabet lookup serves both the
 * decoder and the fold check, so they agree on which characters carry data. They differ in
 * strictness: the decoder skips whatever else it meets, while the fold check accepts only line
 * breaks and padding besides.
 */
#include "ExchangeText.h"

#include "platform/HeaderText.h"

#include <array>

namespace companyserver {

namespace {

// The 6-bit value of a Base64 character; -1 outside the alphabet ('=' included).
int Base64Value(char Character)
{
    if (Character >= 'A' && Character <= 'Z')
        return Character - 'A';
    if (Character >= 'a' && Character <= 'z')
        return Character - 'a' + 26;
    if (Character >= '0' && Character <= '9')
        return Character - '0' + 52;
    if (Character == '+')
        return 62;
    if (Character == '/')
        return 63;
    return -1;
}

} // namespace

ParsedTarget ParseTarget(std::string_view Target)
{
    ParsedTarget parsed;
    const std::size_t question = Target.find('?');
    // The target is split before anything is decoded, so an encoded "%3F" stays in the path
    // instead of starting a query. Without a '?' the whole target is the path.
    parsed.Path = headertext::PercentDecoded(Target.substr(0, question));
    if (question == std::string_view::npos)
        return parsed;
    std::string_view rest = Target.substr(question + 1);
    while (!rest.empty()) {
        const std::size_t ampersand = rest.find('&');
        const std::string_view piece = rest.substr(0, ampersand);
        // Moves on before the empty check below; otherwise the continue on "a=1&&b=2" would loop
        // forever.
        rest = ampersand == std::string_view::npos ? std::string_view() : rest.substr(ampersand + 1);
        if (piece.empty())
            continue;
        const std::size_t equals = piece.find('=');
        // Name and value are decoded separately after the split: "a=1%26b" gives a the value
        // "1&b".
        const std::string name = headertext::PercentDecoded(piece.substr(0, equals));
        parsed.Query[name] = equals == std::string_view::npos
            ? std::string()
            : headertext::PercentDecoded(piece.substr(equals + 1));
    }
    return parsed;
}

std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view Text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(Text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (const char character : Text) {
        const int value = Base64Value(character);
        if (value < 0)
            continue;
        // "TWE=" runs so: T and W (19, 22) make 1238 in 12 bits; the top 8 give 77 'M' and 6 stays
        // in 4 bits. E (4) makes 388 in 10 bits, which gives 97 'a'.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bitCount));
            // Keeps only the unused bits, at most 6, so the next shift cannot overflow.
            bits &= (1U << bitCount) - 1;
        }
    }
    return bytes;
}

bool IsFolded76(std::string_view Text)
{
    if (Text.size() >= 2 && Text.substr(Text.size() - 2) == "\r\n")
        Text.remove_suffix(2);
    if (Text.empty())
        return false;
    std::size_t characters = 0;
    while (!Text.empty()) {
        const std::size_t end = Text.find("\r\n");
        const std::string_view line = Text.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (line.empty() || line.size() > 76 || (!last && line.size() != 76))
            return false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (Base64Value(line[i]) >= 0)
                continue;
            // Padding: at most two, closing the last line.
            if (line[i] != '=' || !last || line.size() - i > 2
                || line.substr(i).find_first_not_of('=') != std::string_view::npos)
                return false;
        }
        characters += line.size();
        Text = last ? std::string_view() : Text.substr(end + 2);
    }
    // Padding counts here. Full lines add 76, a multiple of 4, so this really tests the last line:
    // "QUI=" passes, "QUI" does not.
    return characters % 4 == 0;
}

std::optional<std::string> BasicCredentials(std::string_view AuthorizationValue)
{
    const std::size_t blank = AuthorizationValue.find(' ');
    if (blank == std::string_view::npos
        || !headertext::EqualNoCase(AuthorizationValue.substr(0, blank), "Basic"))
        return std::nullopt;
    const std::vector<std::uint8_t> decoded = DecodeBase64Lenient(AuthorizationValue.substr(blank + 1));
    return std::string(decoded.begin(), decoded.end());
}

} // namespace companyserver
