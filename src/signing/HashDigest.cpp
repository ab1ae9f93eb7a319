#include "signing/HashDigest.h"

namespace hashdigest {
namespace {

int Sextet(char16_t Code)
{
    if (Code >= u'A' && Code <= u'Z')
        return Code - u'A';
    if (Code >= u'a' && Code <= u'z')
        return Code - u'a' + 26;
    if (Code >= u'0' && Code <= u'9')
        return Code - u'0' + 52;
    if (Code == u'+')
        return 62;
    if (Code == u'/')
        return 63;
    return -1;
}

bool Blank(char16_t Code)
{
    return Code == u' ' || Code == u'\t' || Code == u'\r' || Code == u'\n';
}

// The digests are short: a text far longer than any of them is refused before it is decoded.
constexpr qsizetype MaxTextLength = 4096;

} // namespace

QString NotBase64Text()
{
    return QStringLiteral("Помилка: хеш має бути переданий у Base64 (символи A-Z, a-z, 0-9, \"+\", \"/\" і "
                          "\"=\" у кінці), дані не оброблено");
}

QString HexadecimalText()
{
    return QStringLiteral(
        "Помилка: хеш передано шістнадцятковими цифрами, а треба в Base64, дані не оброблено");
}

QString WrongLengthText(qsizetype Length)
{
    return QStringLiteral("Помилка: хеш завдовжки %1 Б не підходить: можна передати хеш SHA-256 (32 байти), "
                          "SHA-384 (48 байтів) або SHA-512 (64 байти), дані не оброблено")
        .arg(Length);
}

// Whether Text is a digest written in hexadecimal digits: the 64 digits of a SHA-256 digest would
// otherwise decode as Base64 to the 48 bytes of a SHA-384 one, and be signed as that. The Base64
// of a real digest is never all hexadecimal digits at these lengths.
bool Hexadecimal(QStringView Text)
{
    qsizetype digits = 0;
    for (const QChar character : Text) {
        const char16_t code = character.unicode();
        if (Blank(code))
            continue;
        if (!((code >= u'0' && code <= u'9') || (code >= u'a' && code <= u'f')
                || (code >= u'A' && code <= u'F')))
            return false;
        ++digits;
    }
    return digits == 64 || digits == 96 || digits == 128;
}

bool Parse(QStringView Text, QByteArray& Digest, QString& Refusal)
{
    Digest.clear();
    if (Text.size() > MaxTextLength) {
        Refusal = WrongLengthText(Text.size() / 4 * 3);
        return false;
    }
    if (Hexadecimal(Text)) {
        Refusal = HexadecimalText();
        return false;
    }
    QByteArray bytes;
    unsigned bits = 0;
    int pending = 0; // bits in `bits` not yet written out
    qsizetype characters = 0; // alphabet characters and padding
    int padding = 0;
    for (const QChar character : Text) {
        const char16_t code = character.unicode();
        if (Blank(code))
            continue;
        if (code == u'=') {
            ++padding;
            ++characters;
            continue;
        }
        const int value = Sextet(code);
        // Nothing but padding and blanks after the first "=".
        if (value < 0 || padding > 0) {
            Refusal = NotBase64Text();
            return false;
        }
        ++characters;
        bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xFFFFu;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.append(static_cast<char>((bits >> pending) & 0xFF));
        }
    }
    // A last group of one character holds no byte; padding must fill the last group exactly.
    if (padding > 2 || characters % 4 == 1 || (padding > 0 && characters % 4 != 0)) {
        Refusal = NotBase64Text();
        return false;
    }
    if (bytes.isEmpty()) {
        Refusal = QStringLiteral("Помилка: немає даних для кодування");
        return false;
    }
    if (AlgorithmName(bytes.size()).isEmpty()) {
        Refusal = WrongLengthText(bytes.size());
        return false;
    }
    Digest = bytes;
    return true;
}

QString AlgorithmName(qsizetype Length)
{
    switch (Length) {
    case 32:
        return QStringLiteral("SHA-256");
    case 48:
        return QStringLiteral("SHA-384");
    case 64:
        return QStringLiteral("SHA-512");
    default:
        return {};
    }
}

QString JournalName(const QByteArray& Digest)
{
    return AlgorithmName(Digest.size()) + QLatin1Char(' ') + QString::fromLatin1(Digest.left(4).toHex());
}

} // namespace hashdigest
