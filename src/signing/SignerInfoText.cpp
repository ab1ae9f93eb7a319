/*
 * Turns the signer record that a verification has filled into journal-style text and then hands
 * the record back to the library, so a record goes through here once, after a verification that
 * succeeded, and is not read again.
 */
#include "signing/SignerInfoText.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "platform/SignatureLibrary.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace {

// Key and Value go in as they are, with no escaping: key Serial and value 12AB give
// "Serial":"12AB".
QString Line(const QString& Key, const QString& Value)
{
    return QLatin1Char('"') + Key + QStringLiteral("\":\"") + Value + QLatin1Char('"');
}

// The signing time as the journal writes times, without the time part at midnight; empty when
// the fields form no valid date.
QString TimeText(const SignTime& Time)
{
    const QDate date(Time.wYear, Time.wMonth, Time.wDay);
    const QTime time(Time.wHour, Time.wMinute, Time.wSecond, Time.wMilliseconds);
    // A record whose time fields are all zero has month 0, which is no valid date, so its line
    // reads "Time":"".
    if (!date.isValid() || !time.isValid())
        return QString();
    // Midnight has to be exact to the millisecond: day 5 of month 3 at 00:00:00.000 gives 05.03.
    // and the year, one millisecond later the full time stamp.
    if (time == QTime(0, 0))
        return QLocale::c().toString(date, QStringLiteral("dd.MM.yyyy"));
    return JournalSink::FormatTimeStamp(QDateTime(date, time));
}

} // namespace

QString FormatSignerInfo(SignatureLibrary& Library, SignerInfo& Info)
{
    QString text;
    if (Info.Filled != 0) {
        const std::pair<const char*, const char*> fields[] = {
            { "Issuer", Info.Issuer },
            { "IssuerCN", Info.IssuerCN },
            { "Serial", Info.Serial },
            { "Subject", Info.Subject },
            { "SubjectCN", Info.SubjectCN },
            { "SubjectOrg", Info.SubjectOrg },
            { "SubjectOrgUnit", Info.SubjectOrgUnit },
            { "SubjectTitle", Info.SubjectTitle },
            { "SubjectState", Info.SubjectState },
            { "SubjectLocality", Info.SubjectLocality },
            { "SubjectFullName", Info.SubjectFullName },
            { "SubjectAddress", Info.SubjectAddress },
            { "SubjectPhone", Info.SubjectPhone },
            { "SubjectEMail", Info.SubjectEMail },
            { "SubjectDNS", Info.SubjectDNS },
            { "SubjectEDRPOUCode", Info.SubjectEDRPOUCode },
            { "SubjectDRFOCode", Info.SubjectDRFOCode },
        };
        for (const auto& [key, value] : fields)
            text += Line(QLatin1String(key), BytesToText(value)) + QStringLiteral("\r\n");
        // Any value but zero counts as set, so a flag of -1 reads "true" just as 1 does.
        auto word
            = [](std::int32_t Flag) { return Flag != 0 ? QStringLiteral("true") : QStringLiteral("false"); };
        text += Line(QStringLiteral("bTime"), word(Info.bTime)) + QStringLiteral("\r\n");
        text += Line(QStringLiteral("bTimeStamp"), word(Info.bTimeStamp)) + QStringLiteral("\r\n");
        text += Line(QStringLiteral("Time"), TimeText(Info.Time));
    }
    // Has to stay after the last use of Info, since the fields above point at the record's own
    // texts; it runs for an unfilled record too.
    Library.EUFreeSignInfo(&Info);
    return text;
}
