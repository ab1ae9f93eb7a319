#pragma once

#include <QString>

// Text to integer: the decimal number the text holds, blanks around it allowed; 0 when the text is
// not one.
inline int StrToIntOrZero(const QString& Text)
{
    bool ok = false;
    const int value = Text.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}
