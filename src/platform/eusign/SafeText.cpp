/*
 * Copies text byte by byte and puts one question mark for each control character, looking ahead up
 * to two bytes to recognise those encoded in several.
 */
#include "platform/eusign/SafeText.h"

namespace eusign {

std::string SafeText(std::string_view Utf8)
{
    std::string text;
    text.reserve(Utf8.size());
    for (std::size_t i = 0; i < Utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(Utf8[i]);
        const auto next = [&](std::size_t Offset) {
            // Zero past the end matches none of the tests below, so a sequence cut short is copied
            // unchanged.
            return i + Offset < Utf8.size() ? static_cast<unsigned char>(Utf8[i + Offset]) : 0;
        };
        if (byte < 0x20 || byte == 0x7F) {
            text += '?';
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            text += '?'; // U+0080 to U+009F
            // Skips the continuation byte, which would otherwise be copied alone.
            i += 1;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            text += '?'; // U+2028, U+2029
            i += 2;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

} // namespace eusign
