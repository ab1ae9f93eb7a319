/*
 * Holds what the journals share: the time stamp format, the cleaning of outside text, the scope
 * object that brackets a burst, and the mutex-guarded list of messages to repeat after a trim.
 */
#include "core/JournalSink.h"

#include <QLocale>

#include <algorithm>

JournalSink::Burst::Burst(JournalSink& Log)
    : journal(Log)
{
    journal.BurstBegins();
}

JournalSink::Burst::~Burst()
{
    journal.BurstEnds();
}

QString JournalSink::FormatTimeStamp(const QDateTime& Time)
{
    return QLocale::c().toString(Time, QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

QString JournalSink::Safe(const QString& Text)
{
    QString safe = Text;
    for (QChar& c : safe) {
        const char16_t code = c.unicode();
        // Characters are swapped one for one, so the length stays: a, line feed, b becomes a?b.
        // Tabs are replaced too.
        if (code < 0x20 || code == 0x7F || code == 0x2028 || code == 0x2029 || (code >= 0x80 && code < 0xA0))
            c = QLatin1Char('?');
    }
    return safe;
}

void JournalSink::KeepAfterTrim(const void* Owner, const QString& Message)
{
    std::lock_guard lock(keptMutex);
    const auto own
        = std::find_if(kept.begin(), kept.end(), [&](const auto& Item) { return Item.first == Owner; });
    if (Message.isEmpty()) {
        if (own != kept.end())
            kept.erase(own);
    } else if (own != kept.end()) {
        // Replacing in place keeps the owner's position, whereas forgetting and adding again moves
        // it to the end.
        own->second = Message;
    } else {
        kept.emplace_back(Owner, Message);
    }
}

QStringList JournalSink::KeptAfterTrim() const
{
    std::lock_guard lock(keptMutex);
    QStringList messages;
    for (const auto& [owner, message] : kept)
        messages << message;
    return messages;
}
