/*
 * Judges whether a dated revocation answer can be used for the moment a FreshnessRule asks about,
 * and turns a revocation date into a verdict. CheckWindow first rejects dates that contradict the
 * clock or each other, then takes one of two paths: a fetched answer is measured against Now, an
 * embedded one against StatusTime and the end of the certificate's validity. No state is kept
 * between calls.
 */
#include "platform/eusign/RevocationAnswer.h"

#include <cctype>
#include <cstdio>

namespace eusign {

std::optional<std::time_t> TimeOf(const ASN1_TIME* Time)
{
    std::tm parts {};
    if (Time == nullptr || ASN1_TIME_to_tm(Time, &parts) != 1)
        return std::nullopt;
    // The broken-down time is UTC, so timegm converts it; mktime would shift it by the local time
    // zone.
    return timegm(&parts);
}

bool IsWebAddress(std::string_view Url)
{
    const auto startsWith = [&Url](std::string_view Prefix) {
        if (Url.size() <= Prefix.size())
            return false;
        for (std::size_t i = 0; i < Prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(Url[i])) != Prefix[i])
                return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

std::string UtcText(std::time_t Time)
{
    std::tm parts {};
    if (gmtime_r(&Time, &parts) == nullptr)
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", parts.tm_year + 1900,
        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string CheckWindow(std::time_t ThisUpdate, const std::optional<std::time_t>& NextUpdate,
    const FreshnessRule& Rule, const X509* Certificate, bool* Stale)
{
    // Cleared before the checks, so a return for contradictory dates leaves it false.
    if (Stale != nullptr)
        *Stale = false;
    const auto stale = [Stale](std::string Problem) {
        if (Stale != nullptr)
            *Stale = true;
        return Problem;
    };
    const std::time_t tolerance = static_cast<std::time_t>(Rule.Tolerance.count());
    if (ThisUpdate > Rule.Now + tolerance)
        return "час випуску " + UtcText(ThisUpdate) + " ще не настав";
    if (NextUpdate && *NextUpdate < ThisUpdate)
        return "наступне оновлення раніше за час випуску";
    if (!Rule.Embedded) {
        if (NextUpdate && Rule.Now > *NextUpdate + tolerance)
            return stale("застаріла: наступне оновлення мало бути " + UtcText(*NextUpdate));
        if (!NextUpdate
            && Rule.Now > ThisUpdate + static_cast<std::time_t>(Rule.MaxAgeWithoutNextUpdate.count()))
            return stale("застаріла: випущена " + UtcText(ThisUpdate) + " без часу наступного оновлення");
        return {};
    }
    // With NextUpdate 1000 and a tolerance of 300, a StatusTime of 1300 is still reached; 1301 is
    // not, and then ThisUpdate must be at least 1001.
    const bool reachesStatusTime = NextUpdate ? Rule.StatusTime <= *NextUpdate + tolerance : false;
    const bool madeAfterStatusTime = ThisUpdate + tolerance >= Rule.StatusTime;
    if (!reachesStatusTime && !madeAfterStatusTime)
        return stale("не стосується часу " + UtcText(Rule.StatusTime) + ": чинна до "
            + UtcText(NextUpdate.value_or(ThisUpdate)));
    if (Certificate != nullptr) {
        const std::optional<std::time_t> notAfter = TimeOf(X509_get0_notAfter(Certificate));
        // An unreadable notAfter fails the check, and as a plain refusal, not as stale.
        if (!notAfter || ThisUpdate > *notAfter + tolerance)
            return "випущена після закінчення строку чинності сертифіката";
    }
    return {};
}

AnswerVerdict VerdictOfRevocation(std::time_t RevocationTime, const FreshnessRule& Rule)
{
    // A revocation at exactly StatusTime counts as revoked.
    return RevocationTime <= Rule.StatusTime ? AnswerVerdict::Revoked : AnswerVerdict::Good;
}

} // namespace eusign
