#pragma once

#include "platform/codepage/Cp1251.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// 8-bit text in the program's code page to text, zero bytes included. Every character of the code
// page is one UTF-16 unit, so a byte gives one unit, without a round trip through UTF-8; text that
// is all ASCII (Base64, most texts of the library) is widened by Qt at once.
inline QString EightBitToText(std::string_view Bytes)
{
    QString text = QString::fromLatin1(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= Bytes.size(); i += 8) {
        std::uint64_t block;
        std::memcpy(&block, Bytes.data() + i, sizeof block);
        high |= block;
    }
    for (; i < Bytes.size(); ++i)
        high |= static_cast<unsigned char>(Bytes[i]);
    if ((high & 0x8080808080808080U) == 0)
        return text;
    for (QChar& c : text)
        if (c.unicode() >= 0x80)
            c = QChar(static_cast<char16_t>(cp1251::ToCodePoint(static_cast<unsigned char>(c.unicode()))));
    return text;
}

// Zero-terminated 8-bit text (the library's texts) to text; a null pointer gives empty text.
inline QString BytesToText(const char* Bytes)
{
    return Bytes ? EightBitToText(Bytes) : QString();
}

// Text to 8-bit text in the program's code page.
inline std::string TextTo8Bit(const QString& Text)
{
    return cp1251::FromUtf8(Text.toStdString());
}
