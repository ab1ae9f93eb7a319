/*
 * Settles whether a certificate was revoked by going through sources in turn and stopping at the
 * first that says good or revoked. Check tries the cache, then OCSP responders, distribution
 * points and the store's CRLs; what the undecided sources said gathers in one AskedSoFar, from
 * which Decide or NoDecision builds the outcome. CheckEmbedded works the same way over data the
 * caller supplies, with neither cache nor network. The cache is the one member that changes after
 * construction, and its mutex is not held during a fetch. An answer must be remembered before its
 * outcome is moved to the caller.
 */
#include "platform/eusign/Revocation.h"

#include "platform/eusign/CrlFetch.h"
#include "platform/eusign/OcspClient.h"
#include "platform/eusign/RevocationAnswer.h"

#include <openssl/err.h>

#include <algorithm>

namespace eusign {

namespace {

// OpenSslPtr needs a function that takes the stack alone. Both the CRLs and the stack are freed,
// which fits X509_STORE_CTX_get1_crls: it hands out a reference of its own to each CRL.
void FreeCrlStack(STACK_OF(X509_CRL) * Stack)
{
    sk_X509_CRL_pop_free(Stack, X509_CRL_free);
}
using X509CrlStackPtr = OpenSslPtr<STACK_OF(X509_CRL), FreeCrlStack>;

// Two lower-case digits a byte, high half first: the bytes 0x0A 0xFF give "0aff". Leading zeros
// stay, so different byte strings of one length cannot give the same text.
std::string Hex(const unsigned char* Bytes, std::size_t Length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < Length; ++i) {
        text += digits[Bytes[i] >> 4];
        text += digits[Bytes[i] & 0x0F];
    }
    return text;
}

// The issuer's certificate hash and the serial: the key of an answer in the cache.
std::string CacheKey(X509* Certificate, X509* Issuer)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty key means "do not cache": Check then skips the lookup and Remember drops the entry,
    // so a failed digest costs a fetch but cannot mix up two certificates.
    if (X509_digest(Issuer, EVP_sha256(), digest, &length) != 1)
        return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(Certificate);
    // For the serial bytes 01 F4 the key is the 64 hex digits of the issuer's SHA-256, a colon,
    // and "01f4". Serials are unique only within one issuer, hence both parts.
    return Hex(digest, length) + ":"
        + Hex(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial)));
}

std::string OcspNote(const std::string& Url, const std::string& Text)
{
    return "Служба OCSP " + Url + ": " + Text;
}

std::string CrlNote(const std::string& Url, const std::string& Text)
{
    return "Точка розповсюдження СВС " + Url + ": " + Text;
}

// What the sources that did not decide add up to.
struct Undecided {
    // Set by a failed fetch and also by a responder that declined to answer. These flags only ever
    // go from false to true, and several may be set at once; Undecisive ranks them.
    bool Unreachable = false;
    bool Stale = false; // answers out of date: no current status, as good as no answer
    // Something was wrong rather than absent: a request that could not be built, a reply that is
    // no CRL, or an answer neither decisive nor merely out of date.
    bool Refused = false;
    bool Unknown = false;
    RevocationSource UnknownSource = RevocationSource::None;
};

// The order of the tests is the ranking. A refused answer outweighs everything, then an unknown
// certificate, and only then does Policy count. One responder unreachable and another refused
// gives Indeterminate even under Soft; unreachable and stale alone give SourceUnreachable under
// Soft and Indeterminate under Hard.
RevocationOutcome Undecisive(const Undecided& Seen, RevocationPolicy Policy, std::vector<std::string> Notes)
{
    RevocationOutcome outcome;
    outcome.Notes = std::move(Notes);
    if (Seen.Refused)
        outcome.Status = RevocationStatus::Indeterminate;
    else if (Seen.Unknown) {
        outcome.Status = RevocationStatus::Unknown;
        outcome.Source = Seen.UnknownSource;
    } else if (Seen.Unreachable || Seen.Stale)
        outcome.Status = Policy == RevocationPolicy::Soft ? RevocationStatus::SourceUnreachable
                                                          : RevocationStatus::Indeterminate;
    else
        outcome.Status = RevocationStatus::NotChecked;
    return outcome;
}

// Call it only after Decisive has accepted Answer: any verdict other than Revoked becomes Good
// here. ValidUntil stays 0, for the caller to set where it knows it.
RevocationOutcome Decided(const RevocationAnswer& Answer, RevocationSource Source,
    RevocationEvidenceKind Kind, std::vector<std::uint8_t> Evidence, std::vector<std::string> Notes)
{
    RevocationOutcome outcome;
    outcome.Status
        = Answer.Verdict == AnswerVerdict::Revoked ? RevocationStatus::Revoked : RevocationStatus::Good;
    outcome.Source = Source;
    outcome.RevocationTime = Answer.RevocationTime;
    outcome.Reason = Answer.Reason;
    outcome.EvidenceKind = Kind;
    outcome.Evidence = std::move(Evidence);
    outcome.Notes = std::move(Notes);
    return outcome;
}

// The last moment a good Answer holds for status times from StatusTime on: until its next update
// (an answer without one counts for MaxAge), or until a revocation it lists for later.
std::time_t HoldsUntil(const RevocationAnswer& Answer, std::chrono::seconds MaxAge, std::time_t StatusTime)
{
    std::time_t until
        = Answer.NextUpdate.value_or(Answer.ThisUpdate + static_cast<std::time_t>(MaxAge.count()));
    // The listed revocation may lie after the time asked about, so the answer is good only up to
    // the second before it. With a next update at 5000, a revocation at 3000 and StatusTime 1000
    // the result is 2999; with StatusTime 3000 this branch is skipped.
    if (Answer.Listed && Answer.RevocationTime > StatusTime)
        until = std::min(until, Answer.RevocationTime - 1);
    return until;
}

// The gate before each Decided or Decide call. Other verdicts leave only a flag and a note, and
// the next source is tried.
bool Decisive(const RevocationAnswer& Answer)
{
    return Answer.Verdict == AnswerVerdict::Good || Answer.Verdict == AnswerVerdict::Revoked;
}

// CRL evidence is encoded from the parsed object, whereas OCSP evidence is the reply body itself.
std::vector<std::uint8_t> CrlDer(X509_CRL* Crl)
{
    std::vector<std::uint8_t> der;
    EncodeDer<X509_CRL>(Crl, i2d_X509_CRL, der);
    return der;
}

// The trust folders' CRLs published by Issuer.
X509CrlStackPtr TrustFolderCrls(X509_STORE* Store, X509* Certificate, X509* Issuer)
{
    if (Store == nullptr)
        return nullptr;
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    // The context serves only to reach the store's CRLs; no chain is verified with it. It can be
    // freed on return because the CRLs in the stack hold their own references.
    if (!context || X509_STORE_CTX_init(context.get(), Store, Certificate, nullptr) != 1)
        return nullptr;
    // Chosen by the issuer's name alone, so several CRLs may come back; AskTrustFolders puts each
    // through CheckCrl.
    return X509CrlStackPtr(X509_STORE_CTX_get1_crls(context.get(), X509_get_subject_name(Issuer)));
}

// Indeterminate whatever the policy, so Code gives RevocationIndeterminateCode: a missing
// certificate or issuer is not treated as an unreachable source, which Soft would tolerate.
RevocationOutcome WithoutIssuer()
{
    RevocationOutcome outcome;
    outcome.Status = RevocationStatus::Indeterminate;
    outcome.Notes.push_back("Немає сертифіката видавця, щоб перевірити відкликання");
    return outcome;
}

// How fresh an answer must be for Query: one fetched now, or one embedded in a signature.
FreshnessRule RuleFor(
    const RevocationQuery& Query, const RevocationSettings& Settings, std::time_t Now, bool Embedded)
{
    // Now and StatusTime are separate on purpose: for a time-stamped signature the status is asked
    // for a past moment, while the clock reading is the present one.
    FreshnessRule rule;
    rule.Now = Now;
    rule.StatusTime = Query.Time;
    rule.Embedded = Embedded;
    rule.Tolerance = Settings.ClockTolerance;
    rule.MaxAgeWithoutNextUpdate = Settings.MaxAgeWithoutNextUpdate;
    return rule;
}

} // namespace

// What the sources asked so far said without deciding: their sum, and a note on each.
struct RevocationChecker::AskedSoFar {
    Undecided Seen;
    std::vector<std::string> Notes;
    std::vector<RevocationOutcome::FailedSource> Failed;

    // A note on the online source at Url.
    void Note(const std::string& Url, std::string Text)
    {
        // Text is copied here first and moved on the next line; the other way round, Failed would
        // get an emptied string.
        Failed.push_back({ Url, Text });
        Notes.push_back(std::move(Text));
    }

    // The outcome of Answer from the source at Url, with what was said of the sources before it.
    RevocationOutcome Decide(const RevocationAnswer& Answer, RevocationSource Source, const std::string& Url,
        RevocationEvidenceKind Kind, std::vector<std::uint8_t> Evidence)
    {
        // Notes and Failed are moved out here and in NoDecision, so either call must be the last
        // use of this object.
        RevocationOutcome outcome = Decided(Answer, Source, Kind, std::move(Evidence), std::move(Notes));
        outcome.Failed = std::move(Failed);
        outcome.DecidedBy = Url;
        return outcome;
    }

    RevocationOutcome NoDecision(RevocationPolicy Policy)
    {
        RevocationOutcome outcome = Undecisive(Seen, Policy, std::move(Notes));
        outcome.Failed = std::move(Failed);
        return outcome;
    }
};

// An online source's decisive answer, and the outcome made of it.
struct RevocationChecker::OnlineDecision {
    // Kept beside the outcome because Remember and HoldsUntil need fields the outcome lacks:
    // ThisUpdate, NextUpdate, IssuedAt and Listed.
    RevocationAnswer Answer;
    RevocationOutcome Outcome;
};

// The texts are string literals, so the pointer stays valid and must not be freed.
// SignerRevokedCode also falls to the null default.
const char* RevocationCodeDescription(int Code)
{
    switch (Code) {
    case RevocationIndeterminateCode:
        return "Не вдалося з'ясувати, чи не відкликано сертифікат підписувача";
    case RevocationDataMissingCode:
        return "Не вдалося отримати дані про стан сертифіката підписувача для довготривалого підпису";
    default:
        return nullptr;
    }
}

// Good, SourceUnreachable and NotChecked all give 0, so a caller that must tell a confirmed status
// from a tolerated gap has to read Status.
int RevocationOutcome::Code() const
{
    switch (Status) {
    case RevocationStatus::Revoked:
        return SignerRevokedCode;
    case RevocationStatus::Unknown:
    case RevocationStatus::Indeterminate:
        return RevocationIndeterminateCode;
    default:
        return 0;
    }
}

std::string RevocationOutcome::NotesText() const
{
    std::string text;
    for (const std::string& note : Notes)
        text += (text.empty() ? "" : "; ") + note;
    return text;
}

// Transport is held by reference, while the settings are copied. Settings and clock are read
// without the lock, which holds because nothing changes them later. Threads sharing a checker may
// call the transport and the clock at the same time, so both must allow that.
RevocationChecker::RevocationChecker(RevocationTransport& Transport, RevocationSettings Settings, Clock Now)
    : transport(Transport)
    , settings(Settings)
    , clock(std::move(Now))
{
}

std::time_t RevocationChecker::Now() const
{
    return clock ? clock() : std::time(nullptr);
}

// A Check that is fetching at this moment still stores its answer afterwards, so the cache may be
// filled again right after the call.
void RevocationChecker::ClearCache()
{
    std::lock_guard lock(cacheMutex);
    cache.clear();
}

// Expired entries count too: they leave only when their own key is looked up or when room is
// needed.
std::size_t RevocationChecker::CachedAnswers() const
{
    std::lock_guard lock(cacheMutex);
    return cache.size();
}

// Answers from the entry under Key if it is current and fresh enough for Query. The entry holds
// the source's facts, not a verdict, so the status is worked out anew for each Query.Time. When it
// returns false, Outcome is untouched and Check goes on to fetch.
bool RevocationChecker::FromCache(
    const std::string& Key, std::time_t Now, const RevocationQuery& Query, RevocationOutcome& Outcome)
{
    const std::time_t StatusTime = Query.Time;
    std::lock_guard lock(cacheMutex);
    const auto found = cache.find(Key);
    if (found == cache.end())
        return false;
    const Cached& entry = found->second;
    // Both ends are tested, so an entry is also dropped when the clock has been set back before
    // ValidFrom.
    if (Now < entry.ValidFrom || Now > entry.ValidUntil) {
        cache.erase(found);
        return false;
    }
    // Evidence that must be newer than the cached answer is fetched again (the answer stays
    // until the fetch replaces it), unless that answer was itself what its source gave when
    // asked for evidence after that time.
    if (Query.IssuedAfter != 0 && entry.IssuedAt < Query.IssuedAfter && entry.ConfirmedAt < Query.IssuedAfter)
        return false;
    // Getting here with IssuedAfter 1000 takes an answer issued at 1000 or later, or one issued
    // at, say, 900 but confirmed at 1010. Without that second way, a CRL renewed once a day would
    // be downloaded for every signature until its next issue.
    Outcome = {};
    // For an entry revoked at 2000, a question about 2500 gives Revoked, and one about 1500 gives
    // Good with ValidUntil no later than 1999.
    Outcome.Status = entry.Revoked && entry.RevocationTime <= StatusTime ? RevocationStatus::Revoked
                                                                         : RevocationStatus::Good;
    Outcome.Source = entry.Source;
    Outcome.FromCache = true;
    Outcome.RevocationTime = entry.RevocationTime;
    Outcome.Reason = entry.Reason;
    Outcome.EvidenceKind = entry.EvidenceKind;
    Outcome.Evidence = entry.Evidence;
    Outcome.ValidUntil = entry.Revoked && entry.RevocationTime > StatusTime
        ? std::min(entry.ValidUntil, entry.RevocationTime - 1)
        : entry.ValidUntil;
    return true;
}

void RevocationChecker::Remember(const std::string& Key, Cached Entry, std::time_t Now)
{
    // The test for 0 also protects the loop below: with a limit of 0 it would never end by size
    // and would erase from an empty map.
    if (Key.empty() || settings.MaxCachedAnswers == 0 || Entry.ValidUntil < Now)
        return;
    std::lock_guard lock(cacheMutex);
    // Room is made only for a new key, since replacing an entry does not grow the map. Expired
    // entries go first; if that is not enough, those that would expire soonest follow until one
    // place is free.
    if (cache.size() >= settings.MaxCachedAnswers && cache.find(Key) == cache.end()) {
        std::erase_if(cache, [Now](const auto& Item) { return Item.second.ValidUntil < Now; });
        while (cache.size() >= settings.MaxCachedAnswers) {
            const auto oldest = std::min_element(cache.begin(), cache.end(),
                [](const auto& A, const auto& B) { return A.second.ValidUntil < B.second.ValidUntil; });
            cache.erase(oldest);
        }
    }
    cache[Key] = std::move(Entry);
}

// Two threads asking about one certificate may both miss the cache and both fetch; the later one
// simply replaces the entry. With the default settings one call makes at most 3 × 2 OCSP and 3 CRL
// fetches, 9 in all, so about 45 seconds if each takes its full 5.
RevocationOutcome RevocationChecker::Check(const RevocationQuery& Query)
{
    if (Query.Certificate == nullptr || Query.Issuer == nullptr)
        return WithoutIssuer();
    // The clock is read once, before the fetches, so that all sources are judged against the same
    // moment.
    const FreshnessRule rule = RuleFor(Query, settings, Now(), false);
    const std::string key = CacheKey(Query.Certificate, Query.Issuer);
    RevocationOutcome outcome;
    if (!key.empty() && FromCache(key, rule.Now, Query, outcome))
        return outcome;

    AskedSoFar asked;
    std::optional<OnlineDecision> decision = AskResponders(Query, rule, asked);
    if (!decision)
        decision = AskDistributionPoints(Query, rule, asked);
    if (decision) {
        // Must come before the outcome is moved out below, as it copies the evidence. ValidUntil
        // is set separately because it depends on Query.Time, which the cached entry must not.
        Remember(key, decision->Answer, decision->Outcome, rule.Now, Query.IssuedAfter != 0);
        decision->Outcome.ValidUntil
            = HoldsUntil(decision->Answer, settings.MaxAgeWithoutNextUpdate, Query.Time);
        return std::move(decision->Outcome);
    }
    // A trust folder decision is not remembered, so the store is read again at the next Check.
    if (std::optional<RevocationOutcome> folder = AskTrustFolders(Query, rule, asked))
        return std::move(*folder);
    // Rejected answers may leave entries in OpenSSL's error queue for this thread; a later caller
    // would take them for errors of its own.
    ERR_clear_error();
    return asked.NoDecision(Query.Policy);
}

void RevocationChecker::Remember(const std::string& Key, const RevocationAnswer& Answer,
    const RevocationOutcome& Decision, std::time_t Now, bool Confirmed)
{
    Cached entry;
    entry.Source = Decision.Source;
    entry.IssuedAt = Answer.IssuedAt;
    // Now was read before the fetch, so this time is never later than the moment the source was
    // really asked.
    entry.ConfirmedAt = Confirmed ? Now : 0;
    // A revocation after the time asked about is still one for later questions.
    entry.Revoked = Answer.Listed;
    entry.RevocationTime = Answer.RevocationTime;
    entry.Reason = Answer.Reason;
    // The tolerance lets an answer from a responder whose clock runs slightly ahead be used from
    // the cache at once. Without a next update, an answer of 10000 lasts until 10900 with the
    // default 900 seconds.
    entry.ValidFrom = Answer.ThisUpdate - static_cast<std::time_t>(settings.ClockTolerance.count());
    entry.ValidUntil = Answer.NextUpdate.value_or(
        Answer.ThisUpdate + static_cast<std::time_t>(settings.MaxAgeWithoutNextUpdate.count()));
    entry.EvidenceKind = Decision.EvidenceKind;
    entry.Evidence = Decision.Evidence;
    Remember(Key, std::move(entry), Now);
}

std::optional<RevocationChecker::OnlineDecision> RevocationChecker::AskResponders(
    const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked)
{
    std::vector<std::string> responders = OcspResponderUrls(Query.Certificate);
    // The minimum makes resize only ever shorten: five addresses with a limit of 3 leave the first
    // three, while two stay two instead of being padded with an empty one.
    responders.resize(std::min(responders.size(), settings.MaxAddressesPerKind));
    for (const std::string& url : responders)
        if (std::optional<OnlineDecision> decision = AskResponder(url, Query, Rule, Asked))
            return decision;
    return std::nullopt;
}

std::optional<RevocationChecker::OnlineDecision> RevocationChecker::AskResponder(
    const std::string& Url, const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked)
{
    X509* certificate = Query.Certificate;
    X509* issuer = Query.Issuer;
    // Only the continue below leads to the SHA-1 round; each break gives up on this responder, so
    // an unreachable one is not waited for twice.
    for (const EVP_MD* digest : { EVP_sha256(), EVP_sha1() }) {
        const std::optional<OcspQuery> query = MakeOcspRequest(certificate, issuer, digest);
        if (!query) {
            Asked.Seen.Refused = true;
            Asked.Note(Url, OcspNote(Url, "не вдалося скласти запит"));
            break;
        }
        RevocationFetch fetch;
        fetch.Url = Url;
        fetch.ContentType = OcspRequestContentType;
        fetch.Body = query->Der;
        fetch.MaxReplyBytes = settings.MaxOcspReplyBytes;
        fetch.Timeout = settings.Timeout;
        RevocationFetchReply reply = transport.Fetch(fetch);
        if (!reply.Received) {
            Asked.Seen.Unreachable = true;
            Asked.Note(Url, OcspNote(Url, "недоступна (" + reply.Failure + ")"));
            break;
        }
        // The request is passed along so that the reply can be matched to it; it belongs to query
        // and lives until the end of this round.
        const RevocationAnswer answer = CheckOcspResponse(
            reply.Body.data(), reply.Body.size(), certificate, issuer, query->Request.get(), Rule);
        // A responder that takes only SHA-1 CertIDs declines or does not know a SHA-256 one.
        const bool retry
            = answer.Verdict == AnswerVerdict::Declined || answer.Verdict == AnswerVerdict::Unknown;
        // The first round leaves no flag or note when it is retried: what the SHA-1 round yields
        // is all that is recorded for this address.
        if (retry && digest != EVP_sha1())
            continue;
        if (Decisive(answer)) {
            RevocationOutcome outcome = Asked.Decide(answer, RevocationSource::Ocsp, Url,
                RevocationEvidenceKind::OcspResponse, std::move(reply.Body));
            return OnlineDecision { answer, std::move(outcome) };
        }
        NoteUndecisiveOcsp(Url, answer, Asked);
        break;
    }
    return std::nullopt;
}

void RevocationChecker::NoteUndecisiveOcsp(
    const std::string& Url, const RevocationAnswer& Answer, AskedSoFar& Asked)
{
    if (Answer.Verdict == AnswerVerdict::Unknown) {
        Asked.Seen.Unknown = true;
        Asked.Seen.UnknownSource = RevocationSource::Ocsp;
        Asked.Note(Url, OcspNote(Url, "сертифікат їй невідомий"));
    } else if (Answer.Verdict == AnswerVerdict::Declined) {
        // A responder that declines has given no status, so it counts like one that could not be
        // reached and Soft tolerates it.
        Asked.Seen.Unreachable = true;
        Asked.Note(Url, OcspNote(Url, Answer.Problem));
    } else {
        (Answer.Verdict == AnswerVerdict::Stale ? Asked.Seen.Stale : Asked.Seen.Refused) = true;
        Asked.Note(Url, OcspNote(Url, "відповідь не прийнято: " + Answer.Problem));
    }
}

// Each failure leaves its flag and note and moves on to the next address, so one broken point does
// not hide a good CRL at another. The first decisive CRL ends the loop.
std::optional<RevocationChecker::OnlineDecision> RevocationChecker::AskDistributionPoints(
    const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked)
{
    std::vector<std::string> points = CrlDistributionPointUrls(Query.Certificate);
    points.resize(std::min(points.size(), settings.MaxAddressesPerKind));
    for (const std::string& url : points) {
        RevocationFetch fetch;
        fetch.Url = url;
        fetch.MaxReplyBytes = settings.MaxCrlBytes;
        fetch.Timeout = settings.Timeout;
        const RevocationFetchReply reply = transport.Fetch(fetch);
        if (!reply.Received) {
            Asked.Seen.Unreachable = true;
            Asked.Note(url, CrlNote(url, "недоступна (" + reply.Failure + ")"));
            continue;
        }
        const X509CrlPtr crl = ParseCrl(reply.Body.data(), reply.Body.size());
        if (!crl) {
            Asked.Seen.Refused = true;
            Asked.Note(url, CrlNote(url, "отримане не є списком відкликаних сертифікатів"));
            continue;
        }
        const RevocationAnswer answer = CheckCrl(crl.get(), Query.Certificate, Query.Issuer, Rule);
        // There is no separate case for unknown here: any undecided verdict other than Stale
        // counts as refused.
        if (!Decisive(answer)) {
            (answer.Verdict == AnswerVerdict::Stale ? Asked.Seen.Stale : Asked.Seen.Refused) = true;
            Asked.Note(url, CrlNote(url, answer.Problem));
            continue;
        }
        RevocationOutcome outcome = Asked.Decide(
            answer, RevocationSource::DistributionPoint, url, RevocationEvidenceKind::Crl, CrlDer(crl.get()));
        return OnlineDecision { answer, std::move(outcome) };
    }
    return std::nullopt;
}

std::optional<RevocationOutcome> RevocationChecker::AskTrustFolders(
    const RevocationQuery& Query, const FreshnessRule& Rule, AskedSoFar& Asked)
{
    const X509CrlStackPtr crls = TrustFolderCrls(Query.Store, Query.Certificate, Query.Issuer);
    if (!crls)
        return std::nullopt;
    // Held back until no CRL has decided, so a decision carries just the notes of the online
    // sources asked before. They do not go into Failed, which lists sources with an address.
    std::vector<std::string> folderNotes;
    bool allStale = true;
    for (int i = 0; i < sk_X509_CRL_num(crls.get()); ++i) {
        X509_CRL* crl = sk_X509_CRL_value(crls.get(), i);
        const RevocationAnswer answer = CheckCrl(crl, Query.Certificate, Query.Issuer, Rule);
        if (Decisive(answer)) {
            ERR_clear_error();
            RevocationOutcome outcome = Asked.Decide(
                answer, RevocationSource::TrustFolder, {}, RevocationEvidenceKind::Crl, CrlDer(crl));
            // Set here because Check fills in ValidUntil only for online decisions.
            outcome.ValidUntil = HoldsUntil(answer, Rule.MaxAgeWithoutNextUpdate, Query.Time);
            return outcome;
        }
        allStale = allStale && answer.Verdict == AnswerVerdict::Stale;
        folderNotes.push_back("Довірена тека: " + answer.Problem);
    }
    // One CRL that is not merely stale makes the whole store count as refused: two stale ones give
    // SourceUnreachable under Soft, a stale and a rejected one Indeterminate. With no CRL found
    // nothing is set, and the outcome can remain NotChecked.
    if (!folderNotes.empty()) {
        (allStale ? Asked.Seen.Stale : Asked.Seen.Refused) = true;
        Asked.Notes.insert(Asked.Notes.end(), folderNotes.begin(), folderNotes.end());
    }
    return std::nullopt;
}

RevocationOutcome RevocationChecker::CheckEmbedded(
    const RevocationQuery& Query, const RevocationValues& Values) const
{
    if (Query.Certificate == nullptr || Query.Issuer == nullptr)
        return WithoutIssuer();
    const FreshnessRule rule = RuleFor(Query, settings, Now(), true);

    std::vector<std::string> notes;
    Undecided seen;
    for (const std::vector<std::uint8_t>& der : Values.OcspResponses) {
        // Responses about other certificates, such as those of the chain, are passed over without
        // flag or note; otherwise they would turn NotChecked into a failure.
        if (!OcspResponseConcerns(der.data(), der.size(), Query.Certificate, Query.Issuer))
            continue;
        // No request was made for this response, so null is passed and there is no nonce to
        // compare.
        const RevocationAnswer answer
            = CheckOcspResponse(der.data(), der.size(), Query.Certificate, Query.Issuer, nullptr, rule);
        if (Decisive(answer))
            return Decided(answer, RevocationSource::Embedded, RevocationEvidenceKind::OcspResponse, der,
                std::move(notes));
        if (answer.Verdict == AnswerVerdict::Unknown) {
            seen.Unknown = true;
            seen.UnknownSource = RevocationSource::Embedded;
            notes.push_back("Вкладена відповідь OCSP: сертифікат відповідачу невідомий");
        } else {
            (answer.Verdict == AnswerVerdict::Stale ? seen.Stale : seen.Refused) = true;
            notes.push_back("Вкладена відповідь OCSP не прийнята: " + answer.Problem);
        }
    }
    for (const std::vector<std::uint8_t>& der : Values.Crls) {
        const X509CrlPtr crl = ParseCrl(der.data(), der.size());
        // Data that cannot be parsed names no issuer, so it is skipped like another issuer's CRL
        // instead of counting as refused.
        if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(Query.Issuer)) != 0)
            continue;
        const RevocationAnswer answer = CheckCrl(crl.get(), Query.Certificate, Query.Issuer, rule);
        if (Decisive(answer))
            return Decided(
                answer, RevocationSource::Embedded, RevocationEvidenceKind::Crl, der, std::move(notes));
        (answer.Verdict == AnswerVerdict::Stale ? seen.Stale : seen.Refused) = true;
        notes.push_back("Вкладений " + answer.Problem);
    }
    ERR_clear_error();
    // Data that speak of other times only say nothing current: the policy decides, as for a
    // source that gives no answer.
    return Undecisive(seen, Query.Policy, std::move(notes));
}

} // namespace eusign
