#pragma once

#include "platform/RevocationTransport.h"
#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/RevocationAnswer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Whether a certificate was revoked: asked of the OCSP responder its certificate names, else
// read from the CRL of its distribution point, else from the CRLs of the trust folders; or read
// from the revocation data a long-term signature carries.
namespace eusign {

// The library's codes of revocation. A revoked certificate has the library's code 121.
inline constexpr int SignerRevokedCode = 121;
// No source could say whether the certificate was revoked (the hard policy with every source
// unreachable, an answer that failed its checks, or a responder that does not know it).
inline constexpr int RevocationIndeterminateCode = 140;
// A long-term signature was asked for, but no revocation data for the signer could be obtained.
inline constexpr int RevocationDataMissingCode = 141;

// The Ukrainian description of RevocationIndeterminateCode and RevocationDataMissingCode; null
// for other codes.
const char* RevocationCodeDescription(int Code);

// What to do when no source can be reached.
enum class RevocationPolicy {
    Soft, // tolerated: the caller writes a journal line and goes on
    Hard, // indeterminate: the caller refuses with RevocationIndeterminateCode
};

enum class RevocationStatus {
    Good,
    Revoked, // at or before the time asked about; RevocationTime says when
    Unknown, // the responder does not know the certificate, and no other source decided
    Indeterminate, // an answer failed its checks, or (hard policy) no source gave a current status
    // (soft policy) no source gave a current status: none could be reached, or those that
    // answered gave only answers out of date; tolerated
    SourceUnreachable,
    NotChecked, // the certificate names no source and the trust folders hold no CRL of its issuer
};

enum class RevocationSource {
    None,
    Ocsp, // the responder of the certificate's authority information access
    DistributionPoint, // the CRL of the certificate's CRL distribution point
    TrustFolder, // a CRL of the trust folders
    Embedded, // revocation data carried in the signature
};

enum class RevocationEvidenceKind {
    None,
    OcspResponse, // Evidence is the DER of an OCSPResponse
    Crl, // Evidence is the DER of a CertificateList
};

struct RevocationOutcome {
    RevocationStatus Status = RevocationStatus::NotChecked;
    RevocationSource Source = RevocationSource::None; // which source decided (Good, Revoked, Unknown)
    bool FromCache = false; // the decision was a cached answer: nothing was fetched
    std::time_t RevocationTime = 0; // for Revoked
    int Reason = -1; // the CRL reason code of a revocation; -1 when none was given
    // The answer that decided, as received, to be embedded in a long-term signature.
    RevocationEvidenceKind EvidenceKind = RevocationEvidenceKind::None;
    std::vector<std::uint8_t> Evidence;
    // One line per source that did not decide, and why (Ukrainian), for the journal.
    std::vector<std::string> Notes;
    // For Good: the last moment the decision holds (the answer's next update, or a revocation that
    // takes effect later); 0 when that is not known.
    std::time_t ValidUntil = 0;
    // The online sources among them (responders, distribution points), each with its address and
    // its line of Notes; and the address of the online source that decided (empty when the cache,
    // the trust folders or the signature's own data decided): what the journal's runs of failures
    // of each source are told by.
    struct FailedSource {
        std::string Url;
        std::string Note;
    };
    std::vector<FailedSource> Failed;
    std::string DecidedBy;

    // 0 (good, tolerated or not checked), SignerRevokedCode or RevocationIndeterminateCode.
    int Code() const;
    // The notes in one line, "; " between them.
    std::string NotesText() const;
};

struct RevocationSettings {
    std::chrono::milliseconds Timeout { 5000 }; // each fetch, connection included
    std::size_t MaxOcspReplyBytes = 64 * 1024;
    std::size_t MaxCrlBytes = 8 * 1024 * 1024;
    // How far the clocks of a responder and of this machine may differ.
    std::chrono::seconds ClockTolerance { eusign::ClockTolerance };
    // How long an answer without a next update counts (and is cached).
    std::chrono::seconds MaxAgeWithoutNextUpdate { 900 };
    std::size_t MaxCachedAnswers = 1024;
    // The responders and the distribution points asked at most, each in the certificate's order.
    std::size_t MaxAddressesPerKind = 3;
};

struct RevocationQuery {
    X509* Certificate = nullptr;
    X509* Issuer = nullptr;
    X509_STORE* Store = nullptr; // its CRLs are the trust folders' CRLs; may be null
    std::time_t Time = 0; // the moment whose status is asked for: now, or a time stamp's time
    RevocationPolicy Policy = RevocationPolicy::Soft;
    // When set, the evidence for a long-term signature, which must have been made after its time
    // stamp: a cached answer made before this time (an OCSP response's producedAt, a CRL's
    // thisUpdate) is not taken but fetched again, unless the cache's answer was itself fetched for
    // such a question after this time (the source had nothing newer then).
    std::time_t IssuedAfter = 0;
};

// Revocation data a signature carries: DER of OCSPResponses and of CRLs.
struct RevocationValues {
    std::vector<std::vector<std::uint8_t>> OcspResponses;
    std::vector<std::vector<std::uint8_t>> Crls;
};

// Asks the sources in order and remembers decisive online answers (good or revoked, from a
// responder or a distribution point) until their next update, keyed by issuer and serial. Any
// thread may call it; fetches run outside its lock.
class RevocationChecker {
public:
    using Clock = std::function<std::time_t()>;

    // Transport must outlive the checker. Now: the current time (the system's clock when empty).
    explicit RevocationChecker(
        RevocationTransport& Transport, RevocationSettings Settings = {}, Clock Now = {});

    // The OCSP responders of the certificate's authority information access (a request with a
    // nonce and a SHA-256 CertID; once more with SHA-1 when the responder declines it or does
    // not know it), then the CRLs of its distribution points, then the trust folders' CRLs of
    // its issuer. The first trustworthy answer of good or revoked decides. Answers out of date
    // count as no answer (the policy decides); answers that fail their checks make the outcome
    // Indeterminate under either policy.
    RevocationOutcome Check(const RevocationQuery& Query);

    // What Values say about the certificate at Query.Time (the signature's time stamp time):
    // OCSP responses first, then CRLs, each checked as a fetched one is, except the nonce and
    // that it need not be current now (see FreshnessRule). NotChecked when none concerns the
    // certificate; Indeterminate when those that did failed their checks; when they only spoke
    // of other times, as a source that gives no current status (the policy decides: soft
    // SourceUnreachable, hard Indeterminate). Nothing is fetched.
    RevocationOutcome CheckEmbedded(const RevocationQuery& Query, const RevocationValues& Values) const;

    void ClearCache();
    std::size_t CachedAnswers() const;

private:
    struct Cached {
        RevocationSource Source = RevocationSource::None;
        std::time_t IssuedAt = 0; // the answer's producedAt or thisUpdate
        std::time_t ConfirmedAt = 0; // when a fetch for fresh evidence gave it; 0: never
        bool Revoked = false;
        std::time_t RevocationTime = 0;
        int Reason = -1;
        std::time_t ValidFrom = 0;
        std::time_t ValidUntil = 0;
        RevocationEvidenceKind EvidenceKind = RevocationEvidenceKind::None;
        std::vector<std::uint8_t> Evidence;
    };

    struct AskedSoFar;
    struct OnlineDecision;

    std::time_t Now() const;
    bool FromCache(
        const std::string& Key, std::time_t Now, const RevocationQuery& Query, RevocationOutcome& Outcome);
    void Remember(const std::string& Key, Cached Entry, std::time_t Now);
    // Remembers the decisive online Answer that Decision was made of, until its next update;
    // Confirmed: it was fetched for fresh evidence (RevocationQuery::IssuedAfter).
    void Remember(const std::string& Key, const RevocationAnswer& Answer, const RevocationOutcome& Decision,
        std::time_t Now, bool Confirmed);

    // The sources in the order Check asks them; each gives a decision or adds to Asked.
    std::optional<OnlineDecision> AskResponders(
        const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked);
    // One responder: a SHA-256 CertID, then a SHA-1 one when the responder declines or does not know it.
    std::optional<OnlineDecision> AskResponder(
        const std::string& Url, const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked);
    static void NoteUndecisiveOcsp(const std::string& Url, const RevocationAnswer& Answer, AskedSoFar& Asked);
    std::optional<OnlineDecision> AskDistributionPoints(
        const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked);
    static std::optional<RevocationOutcome> AskTrustFolders(
        const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked);

    RevocationTransport& transport;
    RevocationSettings settings;
    Clock clock;
    mutable std::mutex cacheMutex;
    std::map<std::string, Cached> cache;
};

} // namespace eusign
