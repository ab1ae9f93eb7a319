#include "http_endpoint/RequestParts.h"

#include "app/shell/EightBitText.h"

namespace requestparts {

QStringList SplitQuery(const QByteArray& Query)
{
    QStringList items;
    if (Query.isEmpty())
        return items;
    for (QByteArray item : Query.split('&')) {
        item.replace('+', ' ');
        items << QString::fromUtf8(QByteArray::fromPercentEncoding(item));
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
    const qsizetype zero = Body.indexOf('\0');
    return BytesToText(Body.left(zero < 0 ? Body.size() : zero).constData());
}

BodyParts SplitBody(const QString& Text, int DataLength)
{
    if (DataLength <= 0)
        return { QString(), Text };
    if (DataLength >= Text.size())
        return { Text, QString() };
    return { Text.left(DataLength), Text.mid(DataLength) };
}

} // namespace requestparts
