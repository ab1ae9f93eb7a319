// Any bytes through the Windows-1251 conversions, both ways. Every byte has a character, so 8-bit
// text comes back from UTF-8 unchanged; UTF-8 that the exact conversion accepts comes back
// unchanged from 8-bit text, and the replacing conversion gives the same bytes for it. The vector
// conversion of UTF-8 gives what the conversion one character at a time gives.

#include "platform/codepage/Cp1251.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);

    // As 8-bit text.
    const std::string utf8 = cp1251::ToUtf8(bytes);
    std::string back;
    char32_t unmappable = 0;
    if (!cp1251::FromUtf8Exact(utf8, back, unmappable) || back != bytes || cp1251::FromUtf8(utf8) != bytes)
        std::abort();

    // As UTF-8, sixteen bytes at a time where the processor can, as one character at a time.
    std::string eightBit;
    std::string plain;
    char32_t plainUnmappable = 0;
    const bool whole = cp1251::FromUtf8Exact(bytes, eightBit, unmappable);
    if (whole != cp1251::FromUtf8ExactWithoutVectors(bytes, plain, plainUnmappable)
        || (whole ? eightBit != plain : unmappable != plainUnmappable))
        std::abort();
    if (whole) {
        if (cp1251::ToUtf8(eightBit) != bytes || cp1251::FromUtf8(bytes) != eightBit)
            std::abort();
    } else if (cp1251::FromUtf8(bytes).find('?') == std::string::npos) {
        std::abort(); // what the exact conversion refuses has a replaced character
    }
    return 0;
}
