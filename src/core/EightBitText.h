#pragma once

#include "platform/codepage/Cp1251.h"

#include <QString>

#include <string>

// Zero-terminated 8-bit text (the library's texts) to text; a null pointer gives empty text.
inline QString BytesToText(const char* Bytes)
{
    return Bytes ? QString::fromStdString(cp1251::ToUtf8(Bytes)) : QString();
}

// Text to 8-bit text in the program's code page.
inline std::string TextTo8Bit(const QString& Text)
{
    return cp1251::FromUtf8(Text.toStdString());
}
