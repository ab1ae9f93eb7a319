#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// What one OCSP response or one CRL says about one certificate once it has been checked, and
// the rule its validity window is judged by. Shared by the OCSP and the CRL checks.
namespace eusign {

// How far the clocks of this machine, a revocation source and a time-stamping authority may
// differ: 5 minutes. An answer made up to this much "in the future" is taken; a time stamp whose
// time is more than this before the signing time or after the local clock is not.
inline constexpr std::chrono::seconds ClockTolerance { 300 };

enum class AnswerVerdict {
    Good, // not revoked at the time asked about
    Revoked, // revoked at or before the time asked about
    Unknown, // a trustworthy answer that does not know the certificate (OCSP "unknown")
    Declined, // the responder answered without a status (try later, unauthorised, malformed request)
    Stale, // a trustworthy answer, but out of date for the time asked about: no current status
    Refused, // the answer cannot be trusted or does not apply; Problem says why
};

struct RevocationAnswer {
    AnswerVerdict Verdict = AnswerVerdict::Refused;
    std::time_t IssuedAt = 0; // when the answer was made: an OCSP response's producedAt, a CRL's thisUpdate
    std::time_t ThisUpdate = 0;
    std::optional<std::time_t> NextUpdate;
    bool Listed = false; // revoked at RevocationTime, which may be after the time asked about
    std::time_t RevocationTime = 0;
    int Reason = -1; // CRL reason code of a revocation, -1 when none was given
    std::string Problem; // Ukrainian, for Refused and Stale
};

// An answer fetched now must be current: thisUpdate not later than Now (beyond the tolerance for
// clocks that differ a little), nextUpdate not passed. Without nextUpdate it counts only while
// thisUpdate is younger than MaxAgeWithoutNextUpdate.
// An answer embedded in a signature speaks for StatusTime (the time of the signature's time stamp)
// when its window reaches StatusTime, or when it was made after StatusTime (a revocation is
// final, so "not revoked" later means "not revoked" then); it must have been made while the
// certificate was still valid, since issuers drop expired certificates from their answers.
struct FreshnessRule {
    std::time_t Now = 0;
    std::time_t StatusTime = 0; // the moment whose status is asked for
    bool Embedded = false;
    std::chrono::seconds Tolerance { ClockTolerance };
    std::chrono::seconds MaxAgeWithoutNextUpdate { 900 };
};

// Seconds since 1970 of an ASN.1 time; nothing when it is malformed.
std::optional<std::time_t> TimeOf(const ASN1_TIME* Time);

// Empty when the window [ThisUpdate, NextUpdate] passes Rule for Certificate, else why not (in
// Ukrainian, for the journal). Stale, when given, tells whether the answer failed only for being
// out of date (no current status), rather than for being wrong.
std::string CheckWindow(std::time_t ThisUpdate, const std::optional<std::time_t>& NextUpdate,
    const FreshnessRule& Rule, const X509* Certificate, bool* Stale = nullptr);

// The verdict of a revocation at RevocationTime for the time Rule asks about.
AnswerVerdict VerdictOfRevocation(std::time_t RevocationTime, const FreshnessRule& Rule);

// Whether Url is an http:// or https:// address (any case) with something after the scheme.
bool IsWebAddress(std::string_view Url);

// "2026-12-17 15:03:00 UTC".
std::string UtcText(std::time_t Time);

} // namespace eusign
