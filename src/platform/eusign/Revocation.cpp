#include "platform/eusign/Revocation.h"

#include "platform/eusign/CrlFetch.h"
#include "platform/eusign/OcspClient.h"
#include "platform/eusign/RevocationAnswer.h"

#include <openssl/err.h>

#include <algorithm>

namespace eusign {

namespace {

void FreeCrlStack(STACK_OF(X509_CRL) * Stack)
{
    sk_X509_CRL_pop_free(Stack, X509_CRL_free);
}
using X509CrlStackPtr = OpenSslPtr<STACK_OF(X509_CRL), FreeCrlStack>;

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
    if (X509_digest(Issuer, EVP_sha256(), digest, &length) != 1)
        return {};
    const ASN1_INTEGER* serial = X509_get0_serialNumber(Certificate);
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
    bool Unreachable = false;
    bool Refused = false;
    bool Unknown = false;
    RevocationSource UnknownSource = RevocationSource::None;
};

RevocationOutcome Undecisive(const Undecided& Seen, RevocationPolicy Policy, std::vector<std::string> Notes)
{
    RevocationOutcome outcome;
    outcome.Notes = std::move(Notes);
    if (Seen.Refused)
        outcome.Status = RevocationStatus::Indeterminate;
    else if (Seen.Unknown) {
        outcome.Status = RevocationStatus::Unknown;
        outcome.Source = Seen.UnknownSource;
    } else if (Seen.Unreachable)
        outcome.Status = Policy == RevocationPolicy::Soft ? RevocationStatus::SourceUnreachable
                                                          : RevocationStatus::Indeterminate;
    else
        outcome.Status = RevocationStatus::NotChecked;
    return outcome;
}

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

bool Decisive(const RevocationAnswer& Answer)
{
    return Answer.Verdict == AnswerVerdict::Good || Answer.Verdict == AnswerVerdict::Revoked;
}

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
    if (!context || X509_STORE_CTX_init(context.get(), Store, Certificate, nullptr) != 1)
        return nullptr;
    return X509CrlStackPtr(X509_STORE_CTX_get1_crls(context.get(), X509_get_subject_name(Issuer)));
}

} // namespace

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

void RevocationChecker::ClearCache()
{
    std::lock_guard lock(cacheMutex);
    cache.clear();
}

std::size_t RevocationChecker::CachedAnswers() const
{
    std::lock_guard lock(cacheMutex);
    return cache.size();
}

bool RevocationChecker::FromCache(
    const std::string& Key, std::time_t Now, std::time_t StatusTime, RevocationOutcome& Outcome)
{
    std::lock_guard lock(cacheMutex);
    const auto found = cache.find(Key);
    if (found == cache.end())
        return false;
    const Cached& entry = found->second;
    if (Now < entry.ValidFrom || Now > entry.ValidUntil) {
        cache.erase(found);
        return false;
    }
    Outcome = {};
    Outcome.Status = entry.Revoked && entry.RevocationTime <= StatusTime ? RevocationStatus::Revoked
                                                                         : RevocationStatus::Good;
    Outcome.Source = entry.Source;
    Outcome.FromCache = true;
    Outcome.RevocationTime = entry.RevocationTime;
    Outcome.Reason = entry.Reason;
    Outcome.EvidenceKind = entry.EvidenceKind;
    Outcome.Evidence = entry.Evidence;
    return true;
}

void RevocationChecker::Remember(const std::string& Key, Cached Entry, std::time_t Now)
{
    if (Key.empty() || settings.MaxCachedAnswers == 0 || Entry.ValidUntil < Now)
        return;
    std::lock_guard lock(cacheMutex);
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

RevocationOutcome RevocationChecker::Check(const RevocationQuery& Query)
{
    RevocationOutcome outcome;
    if (Query.Certificate == nullptr || Query.Issuer == nullptr) {
        outcome.Status = RevocationStatus::Indeterminate;
        outcome.Notes.push_back("Немає сертифіката видавця, щоб перевірити відкликання");
        return outcome;
    }
    X509* certificate = Query.Certificate;
    X509* issuer = Query.Issuer;
    FreshnessRule rule;
    rule.Now = Now();
    rule.StatusTime = Query.Time;
    rule.Tolerance = settings.ClockTolerance;
    rule.MaxAgeWithoutNextUpdate = settings.MaxAgeWithoutNextUpdate;

    const std::string key = CacheKey(certificate, issuer);
    if (!key.empty() && FromCache(key, rule.Now, Query.Time, outcome))
        return outcome;

    const auto remember = [&](const RevocationAnswer& Answer, const RevocationOutcome& Decision) {
        Cached entry;
        entry.Source = Decision.Source;
        // A revocation after the time asked about is still one for later questions.
        entry.Revoked = Answer.Listed;
        entry.RevocationTime = Answer.RevocationTime;
        entry.Reason = Answer.Reason;
        entry.ValidFrom = Answer.ThisUpdate - static_cast<std::time_t>(settings.ClockTolerance.count());
        entry.ValidUntil = Answer.NextUpdate.value_or(
            Answer.ThisUpdate + static_cast<std::time_t>(settings.MaxAgeWithoutNextUpdate.count()));
        entry.EvidenceKind = Decision.EvidenceKind;
        entry.Evidence = Decision.Evidence;
        Remember(key, std::move(entry), rule.Now);
    };

    std::vector<std::string> notes;
    Undecided seen;
    std::vector<std::string> responders = OcspResponderUrls(certificate);
    responders.resize(std::min(responders.size(), settings.MaxAddressesPerKind));
    for (const std::string& url : responders) {
        for (const EVP_MD* digest : { EVP_sha256(), EVP_sha1() }) {
            const std::optional<OcspQuery> query = MakeOcspRequest(certificate, issuer, digest);
            if (!query) {
                seen.Refused = true;
                notes.push_back(OcspNote(url, "не вдалося скласти запит"));
                break;
            }
            RevocationFetch fetch;
            fetch.Url = url;
            fetch.ContentType = OcspRequestContentType;
            fetch.Body = query->Der;
            fetch.MaxReplyBytes = settings.MaxOcspReplyBytes;
            fetch.Timeout = settings.Timeout;
            RevocationFetchReply reply = transport.Fetch(fetch);
            if (!reply.Received) {
                seen.Unreachable = true;
                notes.push_back(OcspNote(url, "недоступна (" + reply.Failure + ")"));
                break;
            }
            const RevocationAnswer answer = CheckOcspResponse(
                reply.Body.data(), reply.Body.size(), certificate, issuer, query->Request.get(), rule);
            // A responder that takes only SHA-1 CertIDs declines or does not know a SHA-256 one.
            const bool retry
                = answer.Verdict == AnswerVerdict::Declined || answer.Verdict == AnswerVerdict::Unknown;
            if (retry && digest != EVP_sha1())
                continue;
            if (Decisive(answer)) {
                outcome = Decided(answer, RevocationSource::Ocsp, RevocationEvidenceKind::OcspResponse,
                    std::move(reply.Body), std::move(notes));
                remember(answer, outcome);
                return outcome;
            }
            if (answer.Verdict == AnswerVerdict::Unknown) {
                seen.Unknown = true;
                seen.UnknownSource = RevocationSource::Ocsp;
                notes.push_back(OcspNote(url, "сертифікат їй невідомий"));
            } else if (answer.Verdict == AnswerVerdict::Declined) {
                seen.Unreachable = true;
                notes.push_back(OcspNote(url, answer.Problem));
            } else {
                seen.Refused = true;
                notes.push_back(OcspNote(url, "відповідь не прийнято: " + answer.Problem));
            }
            break;
        }
    }

    std::vector<std::string> points = CrlDistributionPointUrls(certificate);
    points.resize(std::min(points.size(), settings.MaxAddressesPerKind));
    for (const std::string& url : points) {
        RevocationFetch fetch;
        fetch.Url = url;
        fetch.MaxReplyBytes = settings.MaxCrlBytes;
        fetch.Timeout = settings.Timeout;
        const RevocationFetchReply reply = transport.Fetch(fetch);
        if (!reply.Received) {
            seen.Unreachable = true;
            notes.push_back(CrlNote(url, "недоступна (" + reply.Failure + ")"));
            continue;
        }
        const X509CrlPtr crl = ParseCrl(reply.Body.data(), reply.Body.size());
        if (!crl) {
            seen.Refused = true;
            notes.push_back(CrlNote(url, "отримане не є списком відкликаних сертифікатів"));
            continue;
        }
        const RevocationAnswer answer = CheckCrl(crl.get(), certificate, issuer, rule);
        if (!Decisive(answer)) {
            seen.Refused = true;
            notes.push_back(CrlNote(url, answer.Problem));
            continue;
        }
        outcome = Decided(answer, RevocationSource::DistributionPoint, RevocationEvidenceKind::Crl,
            CrlDer(crl.get()), std::move(notes));
        remember(answer, outcome);
        return outcome;
    }

    if (const X509CrlStackPtr crls = TrustFolderCrls(Query.Store, certificate, issuer)) {
        std::vector<std::string> folderNotes;
        for (int i = 0; i < sk_X509_CRL_num(crls.get()); ++i) {
            X509_CRL* crl = sk_X509_CRL_value(crls.get(), i);
            const RevocationAnswer answer = CheckCrl(crl, certificate, issuer, rule);
            if (Decisive(answer)) {
                ERR_clear_error();
                return Decided(answer, RevocationSource::TrustFolder, RevocationEvidenceKind::Crl,
                    CrlDer(crl), std::move(notes));
            }
            folderNotes.push_back("Довірена тека: " + answer.Problem);
        }
        if (!folderNotes.empty()) {
            seen.Refused = true;
            notes.insert(notes.end(), folderNotes.begin(), folderNotes.end());
        }
    }
    ERR_clear_error();
    return Undecisive(seen, Query.Policy, std::move(notes));
}

RevocationOutcome RevocationChecker::CheckEmbedded(
    const RevocationQuery& Query, const RevocationValues& Values) const
{
    RevocationOutcome outcome;
    if (Query.Certificate == nullptr || Query.Issuer == nullptr) {
        outcome.Status = RevocationStatus::Indeterminate;
        outcome.Notes.push_back("Немає сертифіката видавця, щоб перевірити відкликання");
        return outcome;
    }
    FreshnessRule rule;
    rule.Now = Now();
    rule.StatusTime = Query.Time;
    rule.Embedded = true;
    rule.Tolerance = settings.ClockTolerance;
    rule.MaxAgeWithoutNextUpdate = settings.MaxAgeWithoutNextUpdate;

    std::vector<std::string> notes;
    Undecided seen;
    for (const std::vector<std::uint8_t>& der : Values.OcspResponses) {
        if (!OcspResponseConcerns(der.data(), der.size(), Query.Certificate, Query.Issuer))
            continue;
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
            seen.Refused = true;
            notes.push_back("Вкладена відповідь OCSP не прийнята: " + answer.Problem);
        }
    }
    for (const std::vector<std::uint8_t>& der : Values.Crls) {
        const X509CrlPtr crl = ParseCrl(der.data(), der.size());
        if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(Query.Issuer)) != 0)
            continue;
        const RevocationAnswer answer = CheckCrl(crl.get(), Query.Certificate, Query.Issuer, rule);
        if (Decisive(answer))
            return Decided(
                answer, RevocationSource::Embedded, RevocationEvidenceKind::Crl, der, std::move(notes));
        seen.Refused = true;
        notes.push_back("Вкладений " + answer.Problem);
    }
    ERR_clear_error();
    // Nothing unreachable here: the policy does not matter.
    return Undecisive(seen, RevocationPolicy::Hard, std::move(notes));
}

} // namespace eusign
