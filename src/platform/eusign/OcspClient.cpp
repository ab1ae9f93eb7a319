/*
 * Builds OCSP requests and turns a responder's raw reply into a verdict on one certificate.
 * CheckOcspResponse takes a reply through a fixed order: decode it, check its signer and
 * signature, compare the nonce, find the entry for the certificate, then judge that entry's time
 * window and status. A step that fails ends the check with a refusal that carries the reason, so a
 * status is read only from a reply whose signature has passed. The request has to be kept until
 * the reply arrives if its nonce is to be compared. OcspResponseConcerns only matches a reply to a
 * certificate and judges nothing.
 */
#include "platform/eusign/OcspClient.h"

#include <openssl/err.h>

namespace eusign {

namespace {

RevocationAnswer Refused(std::string Problem)
{
    // OpenSSL keeps errors in a queue per thread; entries left here could be taken for the failure
    // of a later, unrelated call.
    ERR_clear_error();
    RevocationAnswer answer;
    answer.Verdict = AnswerVerdict::Refused;
    answer.Problem = std::move(Problem);
    return answer;
}

// Whether Certificate is valid at Time (seconds since 1970).
bool ValidAt(const X509* Certificate, std::time_t Time)
{
    const std::optional<std::time_t> notBefore = TimeOf(X509_get0_notBefore(Certificate));
    const std::optional<std::time_t> notAfter = TimeOf(X509_get0_notAfter(Certificate));
    // Both ends count as valid: for a period of 100 to 200, the times 100 and 200 pass and 201
    // does not. A date that cannot be read makes the certificate not valid.
    return notBefore && notAfter && *notBefore <= Time && Time <= *notAfter;
}

// The responder's certificate when it may speak for Issuer's certificates; else nothing, with
// the reason in Problem.
X509* AuthorisedResponder(OCSP_BASICRESP* Basic, X509* Issuer, std::time_t ProducedAt, std::string& Problem)
{
    X509StackPtr issuerOnly(sk_X509_new_null());
    // sk_X509_push adds no reference of its own, so X509_up_ref supplies the one held for the
    // stack.
    if (!issuerOnly || sk_X509_push(issuerOnly.get(), Issuer) <= 0 || X509_up_ref(Issuer) != 1) {
        Problem = "не вдалося підготувати перевірку";
        return nullptr;
    }
    X509* signer = nullptr;
    // The signer is looked for in this stack and among the certificates in the reply. Being found
    // proves nothing yet, since the reply may carry any certificate; the checks below decide. The
    // pointer is borrowed, not owned.
    if (OCSP_resp_get0_signer(Basic, &signer, issuerOnly.get()) != 1 || signer == nullptr) {
        Problem = "сертифіката відповідача немає ні у відповіді, ні серед відомих";
        return nullptr;
    }
    if (X509_cmp(signer, Issuer) == 0)
        return Issuer;
    // A delegated responder: certified by the issuer itself for signing OCSP responses.
    if (X509_check_issued(Issuer, signer) != X509_V_OK
        || X509_verify(signer, X509_get0_pubkey(Issuer)) != 1) {
        Problem = "відповідь підписав не видавець сертифіката і не уповноважений ним відповідач";
        return nullptr;
    }
    // The flag has to be tested first: for a certificate without the extended key usage extension,
    // X509_get_extended_key_usage returns all bits set, which would look like permission to sign
    // OCSP responses.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0
        || (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) == 0) {
        Problem = "сертифікат відповідача не призначений для підпису відповідей OCSP";
        return nullptr;
    }
    // Validity is judged at the time of signing, not now, so a stored reply can still be checked
    // after the responder's certificate has expired.
    if (!ValidAt(signer, ProducedAt)) {
        Problem = "сертифікат відповідача не був чинним, коли відповідь підписано";
        return nullptr;
    }
    return signer;
}

// The single response about Certificate, whatever hash its CertID uses.
OCSP_SINGLERESP* ResponseAbout(OCSP_BASICRESP* Basic, X509* Certificate, X509* Issuer)
{
    const int count = OCSP_resp_count(Basic);
    for (int i = 0; i < count; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(Basic, i);
        const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
        ASN1_OBJECT* digestName = nullptr;
        if (id == nullptr
            || OCSP_id_get0_info(nullptr, &digestName, nullptr, nullptr, const_cast<OCSP_CERTID*>(id)) != 1)
            continue;
        // A CertID holds hashes of the issuer's name and key, so ours is rebuilt with the digest
        // the entry names: a SHA-1 entry is compared with a SHA-1 identifier, a SHA-256 entry with
        // a SHA-256 one. An entry with an unknown digest is skipped, and the first match wins.
        const EVP_MD* digest = EVP_get_digestbyobj(digestName);
        if (digest == nullptr)
            continue;
        const OcspCertIdPtr ours(OCSP_cert_to_id(digest, Certificate, Issuer));
        if (ours && OCSP_id_cmp(ours.get(), id) == 0)
            return single;
    }
    return nullptr;
}

// The basic response inside the DER of an OCSPResponse; nothing, with the answer to give in
// Refusal, when the input is not one whole OCSPResponse or the responder gave no status.
OcspBasicResponsePtr BasicResponseOf(const std::uint8_t* Der, std::size_t Length, RevocationAnswer& Refusal)
{
    const unsigned char* cursor = Der;
    const OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(Length)));
    // d2i moves the cursor past what it decoded, so bytes after the response are noticed: a
    // 500-byte response in a 503-byte buffer stops the cursor at 500 and is refused.
    if (!response || cursor != Der + Length) {
        Refusal = Refused("відповідь не є відповіддю OCSP");
        return nullptr;
    }
    const int status = OCSP_response_status(response.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        Refusal = Refused(std::string("відповідач не надав стану: ") + OCSP_response_status_str(status));
        // Overrides the verdict set by Refused, so callers can tell a responder that gave no
        // status from a malformed reply.
        Refusal.Verdict = AnswerVerdict::Declined;
        return nullptr;
    }
    OcspBasicResponsePtr basic(OCSP_response_get1_basic(response.get()));
    if (!basic)
        Refusal = Refused("відповідь не є базовою відповіддю OCSP");
    return basic;
}

// Empty when Basic is signed by Issuer or by a responder Issuer authorised, with that
// certificate's key alone (no certificate of the reply is searched); else why not.
std::string SignatureProblem(OCSP_BASICRESP* Basic, X509* Issuer)
{
    // This time is used before the signature is verified, but it is part of the signed data, so an
    // altered value fails at OCSP_basic_verify below.
    const std::optional<std::time_t> producedAt = TimeOf(OCSP_resp_get0_produced_at(Basic));
    if (!producedAt)
        return "неправильний час підпису відповіді";
    std::string problem;
    X509* responder = AuthorisedResponder(Basic, Issuer, *producedAt, problem);
    if (responder == nullptr)
        return problem;
    X509StackPtr signer(sk_X509_new_null());
    if (!signer || sk_X509_push(signer.get(), responder) <= 0 || X509_up_ref(responder) != 1)
        return "не вдалося підготувати перевірку";
    // OCSP_NOINTERN keeps the search to the one certificate in the stack. OCSP_NOVERIFY skips
    // building a chain, which is why no store is given and why AuthorisedResponder must have
    // approved the certificate first.
    if (OCSP_basic_verify(Basic, signer.get(), nullptr, OCSP_NOINTERN | OCSP_NOVERIFY) != 1)
        return "підпис відповіді не перевіряється";
    return {};
}

// What Single says of Certificate, once its window passes Rule.
RevocationAnswer StatusOf(OCSP_SINGLERESP* Single, const X509* Certificate, const FreshnessRule& Rule)
{
    // A reason of -1 means that none was given.
    int reason = -1;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
    ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
    const int certificateStatus
        = OCSP_single_get0_status(Single, &reason, &revokedAt, &thisUpdate, &nextUpdate);

    RevocationAnswer answer;
    const std::optional<std::time_t> from = TimeOf(thisUpdate);
    if (!from)
        return Refused("неправильний час випуску відповіді");
    answer.ThisUpdate = *from;
    // The next update is optional in OCSP. When absent it stays empty and CheckWindow decides what
    // that means; when present but unreadable, the reply is refused.
    if (nextUpdate != nullptr) {
        answer.NextUpdate = TimeOf(nextUpdate);
        if (!answer.NextUpdate)
            return Refused("неправильний час наступного оновлення відповіді");
    }
    bool stale = false;
    // An empty text means the window passes. Otherwise stale separates a reply that is merely out
    // of date from the other refusals.
    if (std::string window = CheckWindow(answer.ThisUpdate, answer.NextUpdate, Rule, Certificate, &stale);
        !window.empty()) {
        RevocationAnswer refusal = Refused("відповідь " + window);
        if (stale)
            refusal.Verdict = AnswerVerdict::Stale;
        return refusal;
    }

    switch (certificateStatus) {
    case V_OCSP_CERTSTATUS_GOOD:
        answer.Verdict = AnswerVerdict::Good;
        break;
    case V_OCSP_CERTSTATUS_REVOKED: {
        const std::optional<std::time_t> when = TimeOf(revokedAt);
        if (!when)
            return Refused("неправильний час відкликання");
        answer.Listed = true;
        answer.RevocationTime = *when;
        answer.Reason = reason;
        // The verdict depends on the revocation time and Rule, while Listed, the time and the
        // reason are recorded whichever verdict results.
        answer.Verdict = VerdictOfRevocation(*when, Rule);
        break;
    }
    case V_OCSP_CERTSTATUS_UNKNOWN:
        answer.Verdict = AnswerVerdict::Unknown;
        break;
    default:
        return Refused("невідомий стан сертифіката у відповіді");
    }
    ERR_clear_error();
    return answer;
}

} // namespace

std::optional<OcspQuery> MakeOcspRequest(X509* Certificate, X509* Issuer, const EVP_MD* Digest)
{
    OcspQuery query;
    query.Request.reset(OCSP_REQUEST_new());
    OcspCertIdPtr id(OCSP_cert_to_id(Digest, Certificate, Issuer));
    // OCSP_request_add0_id takes ownership only on success, so id keeps the identifier until then
    // and frees it on failure.
    if (!query.Request || !id || OCSP_request_add0_id(query.Request.get(), id.get()) == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    id.release(); // the request owns it now
    // With a null value OpenSSL generates 32 random bytes itself. The nonce must be added before
    // encoding, or Der would lack it and differ from Request.
    if (OCSP_request_add1_nonce(query.Request.get(), nullptr, 32) != 1
        || !EncodeDer<OCSP_REQUEST>(query.Request.get(), i2d_OCSP_REQUEST, query.Der)) {
        ERR_clear_error();
        return std::nullopt;
    }
    return query;
}

std::vector<std::string> OcspResponderUrls(X509* Certificate)
{
    std::vector<std::string> urls;
    STACK_OF(OPENSSL_STRING)* found = X509_get1_ocsp(Certificate);
    // A certificate that names no responder gives a null stack, whose count is -1, so the loop
    // does not run and the result is empty.
    for (int i = 0; i < sk_OPENSSL_STRING_num(found); ++i) {
        const std::string url = sk_OPENSSL_STRING_value(found, i);
        if (IsWebAddress(url))
            urls.push_back(url);
    }
    X509_email_free(found);
    return urls;
}

RevocationAnswer CheckOcspResponse(const std::uint8_t* Der, std::size_t Length, X509* Certificate,
    X509* Issuer, OCSP_REQUEST* Request, const FreshnessRule& Rule)
{
    if (Der == nullptr || Length == 0 || Certificate == nullptr || Issuer == nullptr)
        return Refused("порожня відповідь");
    RevocationAnswer refusal;
    const OcspBasicResponsePtr basic = BasicResponseOf(Der, Length, refusal);
    if (!basic)
        return refusal;
    if (const std::string problem = SignatureProblem(basic.get(), Issuer); !problem.empty())
        return Refused(problem);
    // Zero means that both nonces are present and differ. A reply without a nonce passes here, and
    // its age is then judged by its window alone.
    if (Request != nullptr && OCSP_check_nonce(Request, basic.get()) == 0)
        return Refused("одноразове число відповіді не збігається з одноразовим числом запиту");
    OCSP_SINGLERESP* single = ResponseAbout(basic.get(), Certificate, Issuer);
    if (single == nullptr)
        return Refused("відповідь не стосується цього сертифіката");
    RevocationAnswer answer = StatusOf(single, Certificate, Rule);
    // Checked with the signature: the time it was signed at can be read.
    answer.IssuedAt = TimeOf(OCSP_resp_get0_produced_at(basic.get())).value_or(answer.ThisUpdate);
    return answer;
}

bool OcspResponseConcerns(const std::uint8_t* Der, std::size_t Length, X509* Certificate, X509* Issuer)
{
    if (Der == nullptr || Length == 0 || Certificate == nullptr || Issuer == nullptr)
        return false;
    const unsigned char* cursor = Der;
    const OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(Length)));
    const OcspBasicResponsePtr basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
    // Neither signature, time nor status is looked at, so true says only that the reply has an
    // entry for this certificate. CheckOcspResponse must still judge it.
    const bool concerns = basic && ResponseAbout(basic.get(), Certificate, Issuer) != nullptr;
    ERR_clear_error();
    return concerns;
}

} // namespace eusign
