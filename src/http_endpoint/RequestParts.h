#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// How the local endpoint takes a request apart.
namespace requestparts {

// The query split into items at each "&"; in each item "+" stands for a blank and percent
// escapes are decoded as UTF-8. An item is taken whole (a "name=value" item keeps its name).
QStringList SplitQuery(const QByteArray& Query);

// The password item with blanks and control characters removed at both ends.
QString TrimPassword(const QString& Item);

// The data length item as a decimal integer; 0 when it is not one.
int DataLength(const QStringList& Items);

// The body bytes as 8-bit text up to the first zero byte.
QString BodyText(const QByteArray& Body);

// The body text split at the data length: the data, and for "UnSignExternal" the signature after it.
struct BodyParts {
    QString First;
    QString Second;
};
BodyParts SplitBody(const QString& Text, int DataLength);

} // namespace requestparts
