#include "signing/Base64.h"

#include <array>

namespace base64 {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int BytesPerLine = 57; // 76 output characters

// The value of each alphabet character, NotBase64 for every other code below 128.
constexpr unsigned char NotBase64 = 0xFF;
constexpr std::array<unsigned char, 128> DecodeTable = [] {
    std::array<unsigned char, 128> table {};
    table.fill(NotBase64);
    for (int i = 0; i < 64; ++i)
        table[static_cast<std::size_t>(Alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}();

unsigned Sextet(char16_t Code)
{
    return Code < 128 ? DecodeTable[Code] : NotBase64;
}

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
    const char16_t* from = Text.utf16();
    const char16_t* const end = from + Text.size();
    unsigned value = 0;
    int count = 0;
    while (from != end) {
        // Between groups, whole groups of four alphabet characters (nearly all of the text) are
        // taken at once; anything else goes one character at a time below.
        if (count == 0) {
            while (end - from >= 4) {
                const unsigned a = Sextet(from[0]);
                const unsigned b = Sextet(from[1]);
                const unsigned c = Sextet(from[2]);
                const unsigned d = Sextet(from[3]);
                if ((a | b | c | d) > 63)
                    break;
                const unsigned group = a << 18 | b << 12 | c << 6 | d;
                *next++ = static_cast<char>((group >> 16) & 0xFF);
                *next++ = static_cast<char>((group >> 8) & 0xFF);
                *next++ = static_cast<char>(group & 0xFF);
                from += 4;
            }
            if (from == end)
                break;
        }
        const unsigned sextet = Sextet(*from++);
        if (sextet == NotBase64)
            continue;
        value = (value << 6) | sextet;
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
