/*
 * Builds RFC 3161 time-stamp queries, checks the replies against them, and reads the time and
 * signer out of tokens. A query keeps its request object because the reply check needs the same
 * imprint and nonce again. A signer certificate that passes the full chain check goes into
 * TimeStampAuthorities, and a later token from it has only its signature checked, by
 * SignedByCheckedAuthority. The readers at the end decode a token without verifying it. OpenSSL's
 * error queue is emptied on the way out of the reply check and of those readers.
 */
#include "platform/eusign/TimeStamps.h"

#include "platform/eusign/OpenSslErrors.h"
#include "platform/eusign/RevocationAnswer.h"

#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace eusign {

namespace {

using TsReplyPtr = OpenSslPtr<TS_RESP, TS_RESP_free>;
using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using TsVerifyContextPtr = OpenSslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using TsImprintPtr = OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using AlgorithmPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using EssSigningCertificatePtr = OpenSslPtr<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>;
using EssSigningCertificateV2Ptr = OpenSslPtr<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;

// How many authorities' certificates are kept: a deployment names two or three.
constexpr std::size_t MaxKeptAuthorities = 8;

// Null stands for an absent attribute, one that is not a SEQUENCE, and one that does not decode.
// The caller owns the decoded object, while the raw value stays with the signer.
template <typename T, T* (*Decode)(T**, const unsigned char**, long)>
T* DecodeAttribute(PKCS7_SIGNER_INFO* Signer, int Nid)
{
    const ASN1_TYPE* value = PKCS7_get_signed_attribute(Signer, Nid);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE)
        return nullptr;
    const unsigned char* cursor = ASN1_STRING_get0_data(value->value.sequence);
    return Decode(nullptr, &cursor, ASN1_STRING_length(value->value.sequence));
}

// The signature of Token by the authority's Certificate, whose chain was checked before: the one
// signer is Certificate, its ESS signing-certificate attribute names Certificate, and the
// signature value fits the token's content. What TS_RESP_verify_signature checks, but the chain.
bool SignedByCheckedAuthority(PKCS7* Token, X509* Certificate)
{
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(Token);
    if (sk_PKCS7_SIGNER_INFO_num(signers) != 1)
        return false;
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (signer->issuer_and_serial == nullptr
        || X509_NAME_cmp(signer->issuer_and_serial->issuer, X509_get_issuer_name(Certificate)) != 0
        || ASN1_INTEGER_cmp(signer->issuer_and_serial->serial, X509_get0_serialNumber(Certificate)) != 0)
        return false;
    const EssSigningCertificatePtr essV1(
        DecodeAttribute<ESS_SIGNING_CERT, d2i_ESS_SIGNING_CERT>(signer, NID_id_smime_aa_signingCertificate));
    const EssSigningCertificateV2Ptr essV2(DecodeAttribute<ESS_SIGNING_CERT_V2, d2i_ESS_SIGNING_CERT_V2>(
        signer, NID_id_smime_aa_signingCertificateV2));
    // The stack releases the certificates it holds, so it needs a reference of its own, given back
    // by hand when the push fails.
    const X509StackPtr chain(sk_X509_new_null());
    if (!chain || X509_up_ref(Certificate) != 1)
        return false;
    if (sk_X509_push(chain.get(), Certificate) != 1) {
        X509_free(Certificate);
        return false;
    }
    // The final 1 makes the attribute mandatory: a token with neither form fails here.
    if (OSSL_ESS_check_signing_certs(essV1.get(), essV2.get(), chain.get(), 1) != 1)
        return false;
    const BioPtr content(PKCS7_dataInit(Token, nullptr));
    if (!content)
        return false;
    // The bytes themselves are not needed. Reading to the end drives the content through the
    // digest filter that PKCS7_dataInit set up, and PKCS7_signatureVerify takes its digest from
    // there; without the loop it would cover no content.
    unsigned char buffer[4096];
    while (BIO_read(content.get(), buffer, sizeof buffer) > 0) { }
    return PKCS7_signatureVerify(content.get(), Token, signer, Certificate) == 1;
}

Pkcs7Ptr DecodeToken(const std::vector<std::uint8_t>& Token)
{
    if (Token.empty() || Token.size() > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = Token.data();
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &cursor, static_cast<long>(Token.size())));
    // The decoder stops at the end of the first structure, so the cursor shows whether bytes
    // follow it; such input is rejected, as is a PKCS7 that is not SignedData.
    if (token && (cursor != Token.data() + Token.size() || !PKCS7_type_is_signed(token.get())))
        token.reset();
    return token;
}

// "60 хв" or "40 с": how far apart two times are.
std::string Distance(std::time_t Seconds)
{
    // Minutes are rounded down: 119 gives seconds, while 120 and 179 both give 2 minutes.
    return Seconds >= 120 ? std::to_string(Seconds / 60) + " хв" : std::to_string(Seconds) + " с";
}

// The DER of the certificate that signed Token, from the token's own certificates.
bool SignerCertificateDer(PKCS7* Token, std::vector<std::uint8_t>& Der, X509** Certificate)
{
    // The lookup goes by the issuer and serial number in the signer info and checks no signature.
    // The certificates are borrowed, so only the stack is freed, and *Certificate is usable no
    // longer than Token lives.
    STACK_OF(X509)* signers = PKCS7_get0_signers(Token, nullptr, 0);
    const bool found = sk_X509_num(signers) == 1;
    *Certificate = found ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    return found && EncodeDer<X509>(*Certificate, i2d_X509, Der);
}

} // namespace

// The match is on the whole encoding. A kept certificate outside its validity period counts as not
// found, which sends the token through the full chain check. The pointer belongs to the entry and
// is lost once Add evicts it.
X509* TimeStampAuthorities::Find(const std::vector<std::uint8_t>& Der) const
{
    for (const Checked& entry : checked)
        if (entry.Der == Der)
            return X509_cmp_current_time(X509_get0_notAfter(entry.Certificate.get())) > 0
                    && X509_cmp_current_time(X509_get0_notBefore(entry.Certificate.get())) < 0
                ? entry.Certificate.get()
                : nullptr;
    return nullptr;
}

void TimeStampAuthorities::Add(X509* Certificate)
{
    Checked entry;
    if (!EncodeDer<X509>(Certificate, i2d_X509, entry.Der) || X509_up_ref(Certificate) != 1)
        return;
    entry.Certificate.reset(Certificate);
    // The entry added first goes first, however recently it was used: a ninth authority displaces
    // the oldest of eight.
    if (checked.size() >= MaxKeptAuthorities)
        checked.erase(checked.begin());
    checked.push_back(std::move(entry));
}

bool MakeTimeStampQuery(const std::uint8_t* Stamped, std::size_t Length, TimeStampQuery& Query)
{
    unsigned char digest[32];
    unsigned char nonce[8];
    static const std::uint8_t nothing = 0;
    Query.Request.reset(TS_REQ_new());
    const TsImprintPtr imprint(TS_MSG_IMPRINT_new());
    const AlgorithmPtr algorithm(X509_ALGOR_new());
    // Empty input is hashed too, through a valid pointer to a byte that is never read.
    if (!Query.Request || !imprint || !algorithm
        || EVP_Digest(Length == 0 ? &nothing : Stamped, Length, digest, nullptr, EVP_sha256(), nullptr) != 1
        || RAND_bytes(nonce, sizeof nonce) != 1)
        return false;
    // A nonce whose top bit is clear, so that its INTEGER is positive and keeps all eight bytes.
    nonce[0] = static_cast<unsigned char>((nonce[0] & 0x7F) | 0x01);
    // A random first byte of 0x80 has become 0x01 by now. Left at 0x00 it would vanish from the
    // number, and the nonce would be shorter than eight bytes.
    BignumPtr nonceNumber(BN_bin2bn(nonce, sizeof nonce, nullptr));
    const IntegerPtr nonceInteger(nonceNumber ? BN_to_ASN1_INTEGER(nonceNumber.get(), nullptr) : nullptr);
    // The TS setters copy what they are given, so the local pointers still free their own objects,
    // and the imprint must be complete before it goes into the request. The certificate request
    // matters later: SignerCertificateDer searches only the token's own certificates.
    if (!nonceInteger || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1
        || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1
        || TS_MSG_IMPRINT_set_msg(imprint.get(), digest, sizeof digest) != 1
        || TS_REQ_set_version(Query.Request.get(), 1) != 1
        || TS_REQ_set_msg_imprint(Query.Request.get(), imprint.get()) != 1
        || TS_REQ_set_nonce(Query.Request.get(), nonceInteger.get()) != 1
        || TS_REQ_set_cert_req(Query.Request.get(), 1) != 1)
        return false;
    return EncodeDer<TS_REQ>(Query.Request.get(), i2d_TS_REQ, Query.Der);
}

// Token is filled only when the result is TimeStampReply::Token; after a failure Why says what
// went wrong. The format and the granted status are settled before any cryptographic check.
TimeStampReply CheckTimeStampReply(const std::uint8_t* Reply, std::size_t Length, const TimeStampQuery& Query,
    X509_STORE* Store, std::vector<std::uint8_t>& Token, std::string& Why, TimeStampAuthorities* Authorities)
{
    Token.clear();
    Why.clear();
    ERR_clear_error();
    // OpenSSL's own errors take precedence over the fallback text, so the queue is cleared
    // beforehand to keep an older error from being reported as the reason.
    const auto failed = [&Why](TimeStampReply Result, const char* Otherwise) {
        Why = TakeOpenSslErrors();
        if (Why.empty())
            Why = Otherwise;
        ERR_clear_error();
        return Result;
    };
    if (Reply == nullptr || Length == 0 || Length > static_cast<std::size_t>(LONG_MAX) || !Query.Request)
        return failed(TimeStampReply::Malformed, "the reply is empty");
    const unsigned char* cursor = Reply;
    const TsReplyPtr reply(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(Length)));
    if (!reply || cursor != Reply + Length)
        return failed(TimeStampReply::Malformed, "the reply is not a time-stamp reply");
    const ASN1_INTEGER* status = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(reply.get()));
    const long statusValue = status != nullptr ? ASN1_INTEGER_get(status) : -1;
    // 0 granted, 1 granted with modifications; anything else carries no token.
    if (statusValue != 0 && statusValue != 1)
        return failed(TimeStampReply::Refused, "the authority did not grant the time stamp");
    if (TS_RESP_get_token(reply.get()) == nullptr)
        return failed(TimeStampReply::Malformed, "the reply holds no token");

    // The context takes what it is handed: a reference to the store, and the query's imprint and
    // nonce. The token's signature and its authority's chain (time-stamping purpose) are checked,
    // and the imprint and nonce compared with the query's.
    // An authority whose certificate's chain was checked before: its signature alone.
    PKCS7* token = TS_RESP_get_token(reply.get());
    std::vector<std::uint8_t> signerDer;
    X509* signer = nullptr;
    // Without Authorities, or without exactly one signer certificate in the token, known stays
    // null and the full check is made. Errors from this attempt are dropped so that they cannot
    // surface in Why.
    X509* known = Authorities != nullptr && SignerCertificateDer(token, signerDer, &signer)
        ? Authorities->Find(signerDer)
        : nullptr;
    ERR_clear_error();
    const TsVerifyContextPtr context(TS_REQ_to_TS_VERIFY_CTX(Query.Request.get(), nullptr));
    if (!context || X509_STORE_up_ref(Store) != 1)
        return failed(TimeStampReply::Invalid, "the reply cannot be checked");
    TS_VERIFY_CTX_set_store(context.get(), Store);
    // A known authority drops only the signature flag, which covers the chain as well; version,
    // imprint and nonce are compared either way.
    TS_VERIFY_CTX_set_flags(context.get(),
        (known != nullptr ? 0u : TS_VFY_SIGNATURE) | TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
    if (TS_RESP_verify_response(context.get(), reply.get()) != 1)
        return failed(TimeStampReply::Invalid, "the token does not verify");
    if (known != nullptr && !SignedByCheckedAuthority(token, known))
        return failed(TimeStampReply::Invalid, "the token's signature does not verify");
    // Reached only after the full check has passed, so no unchecked certificate is kept. The
    // signer is borrowed from the reply, and Add takes its own reference.
    if (known == nullptr && Authorities != nullptr && signer != nullptr)
        Authorities->Add(signer);
    if (!EncodeDer<PKCS7>(TS_RESP_get_token(reply.get()), i2d_PKCS7, Token))
        return failed(TimeStampReply::Invalid, "the token cannot be encoded");
    ERR_clear_error();
    return TimeStampReply::Token;
}

// Gives nothing when the token does not decode or its content is not a TSTInfo.
std::optional<std::time_t> TimeStampTokenTime(const std::vector<std::uint8_t>& Token)
{
    const Pkcs7Ptr token = DecodeToken(Token);
    const TstInfoPtr info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    const std::optional<std::time_t> time = info ? TimeOf(TS_TST_INFO_get_time(info.get())) : std::nullopt;
    ERR_clear_error();
    return time;
}

// An empty string means the time is acceptable, and both limits are inclusive. With a tolerance of
// 300, signing at 1000 and now at 1010, times from 700 to 1310 pass; 699 is 301 seconds early and
// is reported as 5 minutes.
std::string TimeStampTimeProblem(
    std::time_t GenTime, std::time_t SigningTime, std::time_t Now, std::chrono::seconds Tolerance)
{
    const std::time_t tolerance = static_cast<std::time_t>(Tolerance.count());
    const std::string allowed = " (допустима різниця годинників " + Distance(tolerance) + ")";
    if (GenTime < SigningTime - tolerance)
        return "час позначки " + UtcText(GenTime) + " на " + Distance(SigningTime - GenTime)
            + " раніше за час підпису " + UtcText(SigningTime) + allowed;
    if (GenTime > Now + tolerance)
        return "час позначки " + UtcText(GenTime) + " на " + Distance(GenTime - Now)
            + " пізніше за час цього комп'ютера " + UtcText(Now) + allowed;
    return {};
}

// Both results hold references of their own and outlive the decoded token. Certificates can be
// filled even when the return is false, if the token decodes but its signer is not among them.
bool TimeStampTokenSigner(const std::vector<std::uint8_t>& Token, X509Ptr& Signer, X509StackPtr& Certificates)
{
    Signer.reset();
    Certificates.reset();
    const Pkcs7Ptr token = DecodeToken(Token);
    if (!token || token->d.sign == nullptr) {
        ERR_clear_error();
        return false;
    }
    Certificates.reset(X509_chain_up_ref(token->d.sign->cert));
    // A null result is replaced by an empty stack, so callers need not tell the two apart.
    if (!Certificates)
        Certificates.reset(sk_X509_new_null());
    std::vector<std::uint8_t> der;
    X509* signer = nullptr;
    if (Certificates && SignerCertificateDer(token.get(), der, &signer) && X509_up_ref(signer) == 1)
        Signer.reset(signer);
    ERR_clear_error();
    return Signer != nullptr;
}

} // namespace eusign
