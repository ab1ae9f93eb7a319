#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// How the local endpoint takes a request apart.
namespace requestparts {

// The charset parameter of a Content-Type value ("text/plain; charset=windows-1251" gives
// "windows-1251"); empty when there is none.
QString Charset(const QString& ContentType);

// The query split into items at each "&"; in each item "+" stands for a blank and percent
// escapes are decoded in the charset the request names (Windows-1251 under any of its names, or
// another charset the system knows), as UTF-8 when it names none or one that is unknown. An item
// is taken whole (a "name=value" item keeps its name).
QStringList SplitQuery(const QByteArray& Query, const QString& Charset = {});

// The password item with blanks and control characters removed at both ends.
QString TrimPassword(const QString& Item);

// The data length item as a decimal integer; 0 when it is not one.
int DataLength(const QStringList& Items);

// The body bytes as 8-bit text. The caller refuses a body holding a zero byte beforehand.
QString BodyText(const QByteArray& Body);

// The body text split at the data length: the data, and for "UnSignExternal" the signature after it.
struct BodyParts {
    QString First;
    QString Second;
};
BodyParts SplitBody(const QString& Text, int DataLength);

// Whether a Host header names this computer's loopback interface (localhost, 127.0.0.1 or [::1],
// with or without a port).
bool LoopbackHost(const QString& Host);

// The Access-Control-Request-Headers value to echo in a preflight reply: the header names the
// browser asked for, when the value is a plain comma-separated list of names; empty otherwise.
QString RequestedHeaders(const QString& Value);

// Whether a Transfer-Encoding value is the chunked coding alone, the one coding the endpoint reads
// (blanks around it allowed, letter case not minded).
bool PlainChunked(const QString& TransferEncoding);

} // namespace requestparts
