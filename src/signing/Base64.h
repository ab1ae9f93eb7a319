#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// The Base64 forms that the program's callers speak.
namespace base64 {

// The text as UTF-8, in standard Base64 with "=" padding, with CR LF after every 76 output
// characters that end a full group of three input bytes (so after each whole 57 input bytes).
QString Encode(const QString& Text);
QString EncodeBytes(const QByteArray& Bytes);

// Decodes Base64, skipping every character outside the 64-character alphabet (padding, line
// breaks, blanks and anything else). A last group of one character gives no byte.
QByteArray Decode(QStringView Text);

// The same without the vector instructions that Decode uses where the processor has them, so that
// tests can hold the two against each other.
QByteArray DecodeWithoutVectors(QStringView Text);

} // namespace base64
