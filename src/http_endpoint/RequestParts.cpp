#include "http_endpoint/RequestParts.h"

#include "core/EightBitText.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace requestparts {

namespace {

bool IsWindows1251(const QString& Name)
{
    static const QStringList names = { QStringLiteral("windows-1251"), QStringLiteral("cp1251"),
        QStringLiteral("x-cp1251"), QStringLiteral("cp-1251"), QStringLiteral("win-1251") };
    return names.contains(Name, Qt::CaseInsensitive);
}

// Bytes as text in the named charset.
QString Decoded(const QByteArray& Bytes, const QString& Charset)
{
    if (IsWindows1251(Charset))
        return EightBitToText(std::string_view(Bytes.constData(), static_cast<std::size_t>(Bytes.size())));
    if (!Charset.isEmpty()) {
        QStringDecoder decoder(Charset.toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(Bytes);
    }
    return QString::fromUtf8(Bytes);
}

} // namespace

QString Charset(const QString& ContentType)
{
    // The first "charset" (in any case) followed by "=", blanks allowed around it, then the value,
    // quoted or not, up to a quote, a semicolon or a blank. Read by hand: it is asked of every
    // request.
    const auto blank = [](QChar C) {
        const char16_t u = C.unicode();
        return u == u' ' || (u >= u'\t' && u <= u'\r');
    };
    const QLatin1String name("charset");
    for (qsizetype at = ContentType.indexOf(name, 0, Qt::CaseInsensitive); at >= 0;
         at = ContentType.indexOf(name, at + 1, Qt::CaseInsensitive)) {
        qsizetype i = at + name.size();
        while (i < ContentType.size() && blank(ContentType[i]))
            ++i;
        if (i >= ContentType.size() || ContentType[i] != QLatin1Char('='))
            continue;
        ++i;
        while (i < ContentType.size() && blank(ContentType[i]))
            ++i;
        if (i < ContentType.size() && ContentType[i] == QLatin1Char('"'))
            ++i;
        const qsizetype begin = i;
        while (i < ContentType.size() && ContentType[i] != QLatin1Char('"')
            && ContentType[i] != QLatin1Char(';') && !blank(ContentType[i]))
            ++i;
        return ContentType.mid(begin, i - begin);
    }
    return QString();
}

QStringList SplitQuery(const QByteArray& Query, const QString& Charset)
{
    QStringList items;
    if (Query.isEmpty())
        return items;
    for (QByteArray item : Query.split('&')) {
        item.replace('+', ' ');
        items << Decoded(QByteArray::fromPercentEncoding(item), Charset);
    }
    return items;
}

QString TrimPassword(const QString& Item)
{
    qsizetype begin = 0;
    qsizetype end = Item.size();
    while (begin < end && Item.at(begin).unicode() <= ' ')
        ++begin;
    while (end > begin && Item.at(end - 1).unicode() <= ' ')
        --end;
    return Item.mid(begin, end - begin);
}

int DataLength(const QStringList& Items)
{
    if (Items.size() < 2)
        return 0;
    bool ok = false;
    const int length = Items.at(1).toInt(&ok, 10);
    return ok ? length : 0;
}

QString BodyText(const QByteArray& Body)
{
    // Every character of the code page is one UTF-16 unit: one character a byte.
    return EightBitToText(std::string_view(Body.constData(), static_cast<std::size_t>(Body.size())));
}

BodyParts SplitBody(const QString& Text, int DataLength)
{
    if (DataLength <= 0)
        return { QString(), Text };
    if (DataLength >= Text.size())
        return { Text, QString() };
    return { Text.left(DataLength), Text.mid(DataLength) };
}

bool LoopbackHost(const QString& Host)
{
    // A loopback name, and perhaps a colon and a port of one to five digits (a test of every
    // request, written out rather than left to a regular expression).
    QStringView name(Host);
    if (const qsizetype colon = Host.lastIndexOf(QLatin1Char(':'));
        colon >= 0 && !Host.endsWith(QLatin1Char(']'))) {
        const QStringView port = name.mid(colon + 1);
        if (port.isEmpty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](QChar C) {
                return C >= QLatin1Char('0') && C <= QLatin1Char('9');
            }))
            return false;
        name = name.left(colon);
    }
    return name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || name == QLatin1String("127.0.0.1") || name == QLatin1String("[::1]");
}

QString RequestedHeaders(const QString& Value)
{
    static const QRegularExpression names(
        QStringLiteral("^[ \\t]*[!#$%&'*+.^_`|~0-9A-Za-z-]+"
                       "([ \\t]*,[ \\t]*[!#$%&'*+.^_`|~0-9A-Za-z-]+)*[ \\t]*$"));
    return names.match(Value).hasMatch() ? Value.trimmed() : QString();
}

bool PlainChunked(const QString& TransferEncoding)
{
    // Only blanks and tabs may surround the one coding; a coding's name has no letter case.
    QString value = TransferEncoding;
    while (!value.isEmpty() && (value.front() == QLatin1Char(' ') || value.front() == QLatin1Char('\t')))
        value.remove(0, 1);
    while (!value.isEmpty() && (value.back() == QLatin1Char(' ') || value.back() == QLatin1Char('\t')))
        value.chop(1);
    return value.compare(QLatin1String("chunked"), Qt::CaseInsensitive) == 0;
}

} // namespace requestparts
