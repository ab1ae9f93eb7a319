#include "signing/Base64.h"

#include <array>

namespace base64 {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int BytesPerLine = 57; // 76 output characters

constexpr std::array<int, 128> DecodeTable = [] {
    std::array<int, 128> table {};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<std::size_t>(Alphabet[i])] = i;
    return table;
}();

} // namespace

QString EncodeBytes(const QByteArray& Bytes)
{
    QString out;
    out.reserve(Bytes.size() * 4 / 3 + Bytes.size() / BytesPerLine * 2 + 4);
    const auto* data = reinterpret_cast<const unsigned char*>(Bytes.constData());
    const qsizetype size = Bytes.size();
    qsizetype i = 0;
    int groupsOnLine = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += QLatin1Char(Alphabet[(value >> 18) & 63]);
        out += QLatin1Char(Alphabet[(value >> 12) & 63]);
        out += QLatin1Char(Alphabet[(value >> 6) & 63]);
        out += QLatin1Char(Alphabet[value & 63]);
        if (++groupsOnLine == BytesPerLine / 3) {
            out += QStringLiteral("\r\n");
            groupsOnLine = 0;
        }
    }
    if (const qsizetype rest = size - i; rest > 0) {
        const unsigned value = (data[i] << 16) | (rest > 1 ? data[i + 1] << 8 : 0);
        out += QLatin1Char(Alphabet[(value >> 18) & 63]);
        out += QLatin1Char(Alphabet[(value >> 12) & 63]);
        out += rest > 1 ? QLatin1Char(Alphabet[(value >> 6) & 63]) : QLatin1Char('=');
        out += QLatin1Char('=');
    }
    return out;
}

QString Encode(const QString& Text)
{
    return EncodeBytes(Text.toUtf8());
}

QByteArray Decode(QStringView Text)
{
    // Written into room for the longest result and cut to what was written.
    QByteArray out(Text.size() * 3 / 4 + 3, Qt::Uninitialized);
    char* next = out.data();
    unsigned value = 0;
    int count = 0;
    for (QChar c : Text) {
        const char16_t code = c.unicode();
        if (code >= 128 || DecodeTable[code] < 0)
            continue;
        value = (value << 6) | static_cast<unsigned>(DecodeTable[code]);
        if (++count == 4) {
            *next++ = static_cast<char>((value >> 16) & 0xFF);
            *next++ = static_cast<char>((value >> 8) & 0xFF);
            *next++ = static_cast<char>(value & 0xFF);
            value = 0;
            count = 0;
        }
    }
    if (count == 2) {
        *next++ = static_cast<char>((value >> 4) & 0xFF);
    } else if (count == 3) {
        *next++ = static_cast<char>((value >> 10) & 0xFF);
        *next++ = static_cast<char>((value >> 2) & 0xFF);
    }
    out.truncate(next - out.data());
    return out;
}

} // namespace base64
