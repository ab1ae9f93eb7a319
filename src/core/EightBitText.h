#pragma once

#include "platform/codepage/Cp1251.h"

#include <QString>

#include <cstring>
#include <string>

// Zero-terminated 8-bit text (the library's texts) to text; a null pointer gives empty text.
// Every character of the code page is one UTF-16 unit: a byte gives one unit, without a round trip
// through UTF-8.
inline QString BytesToText(const char* Bytes)
{
    if (Bytes == nullptr)
        return QString();
    const std::size_t length = std::strlen(Bytes);
    QString text(static_cast<qsizetype>(length), Qt::Uninitialized);
    QChar* out = text.data();
    for (std::size_t i = 0; i < length; ++i)
        out[i] = QChar(static_cast<char16_t>(cp1251::ToCodePoint(static_cast<unsigned char>(Bytes[i]))));
    return text;
}

// Text to 8-bit text in the program's code page.
inline std::string TextTo8Bit(const QString& Text)
{
    return cp1251::FromUtf8(Text.toStdString());
}
