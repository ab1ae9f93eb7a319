#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// The digest a caller sends to "SignHash" and "VerifyHash" in place of its document: standard
// Base64 of 32, 48 or 64 bytes, whose length names the digest algorithm.
namespace hashdigest {

// Decodes Text strictly: the 64 characters of standard Base64, at most two "=" at its end, and
// blanks, tabs and line breaks anywhere. True with the digest; false with the refusal (in
// Ukrainian) for text that is not Base64, that decodes to nothing, or to a length that names no
// digest, and for a digest written in hexadecimal digits (the 64 digits of SHA-256 are Base64 of
// 48 bytes, which would pass for SHA-384).
bool Parse(QStringView Text, QByteArray& Digest, QString& Refusal);

// "SHA-256", "SHA-384" or "SHA-512" for a digest of 32, 48 or 64 bytes; empty for any other length.
QString AlgorithmName(qsizetype Length);

// What the journal says of a digest: its algorithm and its first 8 hexadecimal digits
// ("SHA-256 1a2b3c4d").
QString JournalName(const QByteArray& Digest);

QString NotBase64Text();
QString WrongLengthText(qsizetype Length);
QString HexadecimalText();

} // namespace hashdigest
