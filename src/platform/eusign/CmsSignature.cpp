#include "platform/eusign/CmsSignature.h"

#include "platform/eusign/OpenSslErrors.h"
#include "platform/eusign/SignedDataWriter.h"
#include "platform/eusign/SigningKeys.h"
#include "platform/eusign/TrustStore.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>

#include <climits>
#include <ctime>

namespace eusign {

namespace {

using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using TsVerifyContextPtr = OpenSslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using Pkcs7SignerInfoPtr = OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// The digest and content BIOs that CMS_dataInit puts in front of our data BIO, freed without
// freeing that data BIO (which its own owner frees).
class ContentChain {
public:
    ContentChain(BIO* Head, BIO* Data)
        : head(Head)
        , data(Data)
    {
    }
    ~ContentChain()
    {
        if (data == nullptr) {
            BIO_free_all(head);
            return;
        }
        while (head != nullptr && head != data) {
            BIO* next = BIO_pop(head);
            BIO_free(head);
            head = next;
        }
    }
    ContentChain(const ContentChain&) = delete;
    ContentChain& operator=(const ContentChain&) = delete;
    BIO* get() const { return head; }

private:
    BIO* head;
    BIO* data;
};

std::optional<std::int64_t> SecondsOf(const ASN1_TIME* Time)
{
    struct tm fields { };
    if (Time == nullptr || ASN1_TIME_to_tm(Time, &fields) != 1)
        return std::nullopt;
    return static_cast<std::int64_t>(timegm(&fields));
}

std::optional<std::int64_t> SigningTimeAttribute(CMS_SignerInfo* Signer)
{
    const int index = CMS_signed_get_attr_by_NID(Signer, NID_pkcs9_signingTime, -1);
    if (index < 0)
        return std::nullopt;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(Signer, index), 0);
    if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME))
        return std::nullopt;
    return SecondsOf(value->value.asn1_string);
}

// The time the signature time stamp of Signer states, before any check of it.
std::optional<std::int64_t> StatedTimeStampTime(CMS_SignerInfo* Signer)
{
    const int index = CMS_unsigned_get_attr_by_NID(Signer, NID_id_smime_aa_timeStampToken, -1);
    if (index < 0)
        return std::nullopt;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(Signer, index), 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE)
        return std::nullopt;
    const unsigned char* der = ASN1_STRING_get0_data(value->value.sequence);
    const Pkcs7Ptr token(d2i_PKCS7(nullptr, &der, ASN1_STRING_length(value->value.sequence)));
    const TstInfoPtr info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    const std::optional<std::int64_t> time
        = info ? SecondsOf(TS_TST_INFO_get_time(info.get())) : std::nullopt;
    ERR_clear_error();
    return time;
}

// The certificates of Store in a store that checks chains at Time and leaves revocation out: a
// time-stamped signature's chains are judged at the time stamp's time, when the certificates may
// have been valid that have expired since, and the signer's revocation at that time is decided
// by the library's revocation checks (a CRL of the folders, newer than that time, would fail
// every chain here).
X509StorePtr StoreAt(X509_STORE* Store, std::time_t Time)
{
    X509StorePtr past = CertificatesOf(Store);
    if (past)
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(past.get()), Time);
    return past;
}

// The time of the signature time stamp of Signer (an unsigned attribute holding a time-stamp
// token, itself a SignedData over a TSTInfo), when the token verifies: its own signature, its
// authority's chain to Store with the time-stamping purpose, and its message imprint over the
// signature value of Signer. Otherwise nothing, and Note says why; OpenSSL's error queue is
// left empty either way, since the signature itself does not depend on its time stamp.
std::optional<std::int64_t> VerifiedTimeStamp(CMS_SignerInfo* Signer, X509_STORE* Store, std::string& Note)
{
    const int index = CMS_unsigned_get_attr_by_NID(Signer, NID_id_smime_aa_timeStampToken, -1);
    if (index < 0)
        return std::nullopt;
    // Whatever the checks of the signature left in the queue says nothing about the token.
    ERR_clear_error();
    const auto ignore = [&Note](const char* Otherwise) -> std::optional<std::int64_t> {
        Note = TakeOpenSslErrors();
        if (Note.empty())
            Note = Otherwise;
        return std::nullopt;
    };
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(Signer, index), 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE)
        return ignore("the attribute holds no time-stamp token");
    const unsigned char* der = ASN1_STRING_get0_data(value->value.sequence);
    const Pkcs7Ptr token(d2i_PKCS7(nullptr, &der, ASN1_STRING_length(value->value.sequence)));
    const ASN1_OCTET_STRING* signatureValue = CMS_SignerInfo_get0_signature(Signer);
    const TsVerifyContextPtr context(TS_VERIFY_CTX_new());
    if (!token)
        return ignore("the attribute holds no time-stamp token");
    if (!context || signatureValue == nullptr || X509_STORE_up_ref(Store) != 1)
        return ignore("the token cannot be checked");
    // The context owns what is handed to it: a reference to the store, and the data.
    TS_VERIFY_CTX_set_store(context.get(), Store);
    BIO* stamped = BIO_new_mem_buf(ASN1_STRING_get0_data(signatureValue), ASN1_STRING_length(signatureValue));
    if (stamped == nullptr)
        return ignore("the token cannot be checked");
    TS_VERIFY_CTX_set_data(context.get(), stamped);
    TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_SIGNER | TS_VFY_DATA);
    if (TS_RESP_verify_token(context.get(), token.get()) != 1)
        return ignore("the token does not verify");
    const TstInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    const std::optional<std::int64_t> time
        = info ? SecondsOf(TS_TST_INFO_get_time(info.get())) : std::nullopt;
    if (!time)
        return ignore("the token's time cannot be read");
    ERR_clear_error();
    return time;
}

bool WeakDigestNid(int Nid)
{
    return Nid == NID_md5 || Nid == NID_sha1 || Nid == NID_md5_sha1 || Nid == NID_md4 || Nid == NID_md2;
}

// The algorithms of Signer, as the weak-algorithm rules judge them: MD5 and SHA-1 as the digest or
// inside the signature algorithm, RSA keys under 2048 bits. EdDSA signatures are beyond the
// OpenSSL we build on. Valid: nothing against them.
VerifyResult AlgorithmsOf(CMS_SignerInfo* Signer, EVP_PKEY* Key)
{
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(Signer, nullptr, nullptr, &digest, &signature);
    const ASN1_OBJECT* digestObject = nullptr;
    const ASN1_OBJECT* signatureObject = nullptr;
    X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
    X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
    int signatureDigest = NID_undef;
    if (WeakDigestNid(OBJ_obj2nid(digestObject))
        || (OBJ_find_sigid_algs(OBJ_obj2nid(signatureObject), &signatureDigest, nullptr) == 1
            && WeakDigestNid(signatureDigest)))
        return VerifyResult::WeakDigest;
    if (EVP_PKEY_is_a(Key, "ED25519") == 1 || EVP_PKEY_is_a(Key, "ED448") == 1)
        return VerifyResult::UnsupportedAlgorithm;
    if ((EVP_PKEY_is_a(Key, "RSA") == 1 || EVP_PKEY_is_a(Key, "RSA-PSS") == 1)
        && EVP_PKEY_get_bits(Key) < 2048)
        return VerifyResult::WeakKey;
    return VerifyResult::Valid;
}

// A SignerInfo with signed attributes must have a content-type attribute naming the content's type.
bool ContentTypeMatches(CMS_ContentInfo* Cms, CMS_SignerInfo* Signer)
{
    if (CMS_signed_get_attr_count(Signer) < 0)
        return true;
    const int index = CMS_signed_get_attr_by_NID(Signer, NID_pkcs9_contentType, -1);
    if (index < 0 || CMS_signed_get_attr_by_NID(Signer, NID_pkcs9_contentType, index) >= 0)
        return false;
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(Signer, index);
    const ASN1_TYPE* value
        = X509_ATTRIBUTE_count(attribute) == 1 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    const ASN1_OBJECT* contentType = CMS_get0_eContentType(Cms);
    return value != nullptr && value->type == V_ASN1_OBJECT && contentType != nullptr
        && OBJ_cmp(value->value.object, contentType) == 0;
}

// Checks one counter-signature (RFC 5652 section 11.4) of a signature whose value is Signed: the
// counter-signer's certificate among Certificates, its message-digest attribute over Signed, no
// content-type attribute, and its signature over its signed attributes. False, with the reason
// in OpenSSL's error queue, when any of it fails.
bool CounterSignatureValid(
    const ASN1_TYPE* Value, const ASN1_OCTET_STRING* Signed, STACK_OF(X509) * Certificates)
{
    const auto fail = [](const char* Why) {
        ERR_raise_data(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE, "%s", Why);
        return false;
    };
    if (Value == nullptr || Value->type != V_ASN1_SEQUENCE)
        return fail("the attribute holds no SignerInfo");
    const unsigned char* der = ASN1_STRING_get0_data(Value->value.sequence);
    const Pkcs7SignerInfoPtr counter(
        d2i_PKCS7_SIGNER_INFO(nullptr, &der, ASN1_STRING_length(Value->value.sequence)));
    if (!counter || counter->issuer_and_serial == nullptr || counter->auth_attr == nullptr
        || sk_X509_ATTRIBUTE_num(counter->auth_attr) <= 0)
        return fail("the counter-signature cannot be read or has no signed attributes");
    X509* certificate = X509_find_by_issuer_and_serial(
        Certificates, counter->issuer_and_serial->issuer, counter->issuer_and_serial->serial);
    if (certificate == nullptr)
        return fail("the counter-signer's certificate is not in the signature");
    const EVP_MD* digest = EVP_get_digestbyobj(counter->digest_alg->algorithm);
    if (digest == nullptr || WeakDigestNid(EVP_MD_get_type(digest)))
        return fail("the counter-signature's digest is unknown or weak");
    if (PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_contentType) != nullptr)
        return fail("the counter-signature has a content-type attribute");
    const ASN1_OCTET_STRING* stated = PKCS7_digest_from_attributes(counter->auth_attr);
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computedLength = 0;
    if (stated == nullptr
        || EVP_Digest(ASN1_STRING_get0_data(Signed), static_cast<std::size_t>(ASN1_STRING_length(Signed)),
               computed, &computedLength, digest, nullptr)
            != 1
        || static_cast<unsigned int>(ASN1_STRING_length(stated)) != computedLength
        || CRYPTO_memcmp(ASN1_STRING_get0_data(stated), computed, computedLength) != 0)
        return fail("the counter-signature's message digest is not that of the signature it counter-signs");
    unsigned char* attributes = nullptr;
    const int attributesLength = ASN1_item_i2d(
        reinterpret_cast<ASN1_VALUE*>(counter->auth_attr), &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    const OpenSslBytes attributesOwner(attributes);
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (attributesLength <= 0 || !context
        || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, X509_get0_pubkey(certificate)) != 1
        || EVP_DigestVerify(context.get(), ASN1_STRING_get0_data(counter->enc_digest),
               static_cast<std::size_t>(ASN1_STRING_length(counter->enc_digest)), attributes,
               static_cast<std::size_t>(attributesLength))
            != 1)
        return fail("the counter-signature's value does not fit its signed attributes");
    return true;
}

// Every counter-signature of Signer; the first that fails is named in OpenSSL's error queue.
bool CounterSignaturesValid(CMS_SignerInfo* Signer, STACK_OF(X509) * Certificates)
{
    const ASN1_OCTET_STRING* signed_ = CMS_SignerInfo_get0_signature(Signer);
    int number = 0;
    for (int index = CMS_unsigned_get_attr_by_NID(Signer, NID_pkcs9_countersignature, -1); index >= 0;
         index = CMS_unsigned_get_attr_by_NID(Signer, NID_pkcs9_countersignature, index)) {
        X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(Signer, index);
        for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
            ++number;
            if (!CounterSignatureValid(X509_ATTRIBUTE_get0_type(attribute, i), signed_, Certificates)) {
                ERR_raise_data(
                    ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE, "counter-signature %d is broken", number);
                return false;
            }
        }
    }
    return true;
}

bool DigestKnown(CMS_SignerInfo* Signer)
{
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(Signer, nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
    return EVP_get_digestbyobj(algorithm) != nullptr;
}

// Whether Certificate, whose extended key usage allows any usage but does not name S/MIME,
// passes the rest of the S/MIME signing purpose. OpenSSL's purpose check wants emailProtection
// itself; a certificate that may be used for anything may sign documents too.
bool AnyUsageMaySign(X509* Certificate, bool Ca)
{
    const std::uint32_t flags = X509_get_extension_flags(Certificate);
    const std::uint32_t usage = X509_get_extended_key_usage(Certificate);
    if ((flags & EXFLAG_XKUSAGE) == 0 || (usage & XKU_ANYEKU) == 0 || (usage & XKU_SMIME) != 0
        || (flags & EXFLAG_NSCERT) != 0)
        return false;
    if (Ca)
        return X509_check_ca(Certificate) != 0;
    return (flags & EXFLAG_KUSAGE) == 0
        || (X509_get_key_usage(Certificate) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

int SignerChainCallback(int Ok, X509_STORE_CTX* Context)
{
    if (Ok == 0 && X509_STORE_CTX_get_error(Context) == X509_V_ERR_INVALID_PURPOSE) {
        X509* certificate = X509_STORE_CTX_get_current_cert(Context);
        if (certificate != nullptr
            && AnyUsageMaySign(certificate, X509_STORE_CTX_get_error_depth(Context) > 0))
            return 1;
    }
    return TrustStoreVerifyCallback(Ok, Context);
}

VerifyResult ChainFailure(int Error)
{
    switch (Error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return VerifyResult::SignerExpired;
    case X509_V_ERR_INVALID_PURPOSE:
        return VerifyResult::SignerKeyUsage;
    case X509_V_ERR_CERT_REVOKED:
        return VerifyResult::SignerRevoked;
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return VerifyResult::RevocationListInvalid;
    default:
        return VerifyResult::SignerNotTrusted;
    }
}

// The signer's chain to Store, as `openssl cms -verify` checks it: the S/MIME signing purpose on
// every certificate (key usage, extended key usage), and the CRLs of the store where an issuer
// has one. Why it failed goes to OpenSSL's error queue.
VerifyResult CheckChain(X509* Signer, STACK_OF(X509) * Untrusted, X509_STORE* Store, X509StackPtr* Chain)
{
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), Store, Signer, Untrusted) != 1
        || X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SMIME_SIGN) != 1)
        return VerifyResult::Failed;
    X509_STORE_CTX_set_verify_cb(context.get(), SignerChainCallback);
    if (X509_verify_cert(context.get()) == 1) {
        if (Chain != nullptr)
            Chain->reset(X509_STORE_CTX_get1_chain(context.get()));
        return VerifyResult::Valid;
    }
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_raise_data(ERR_LIB_X509, X509_R_CERTIFICATE_VERIFICATION_FAILED, "%s, depth %d",
        X509_verify_cert_error_string(error), X509_STORE_CTX_get_error_depth(context.get()));
    return ChainFailure(error);
}

// What each signer's SignerInfo declares: its certificate (from those inside the signature),
// algorithms that are known and strong enough, and the content type it signed.
VerifyResult CheckSignerInfos(CMS_ContentInfo* Cms, STACK_OF(CMS_SignerInfo) * Signers)
{
    // The signers' certificates come from the certificates inside the signature.
    CMS_set1_signers_certs(Cms, nullptr, 0);
    for (int i = 0; i < sk_CMS_SignerInfo_num(Signers); ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(Signers, i);
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(signer, &key, &certificate, nullptr, nullptr);
        if (certificate == nullptr)
            return VerifyResult::SignerCertificateMissing;
        if (key == nullptr || !DigestKnown(signer))
            return VerifyResult::UnsupportedAlgorithm;
        if (const VerifyResult algorithms = AlgorithmsOf(signer, key); algorithms != VerifyResult::Valid)
            return algorithms;
        if (!ContentTypeMatches(Cms, signer))
            return VerifyResult::ContentTypeMismatch;
    }
    return VerifyResult::Valid;
}

// The signature over the signed attributes, for signers that have them, then the
// counter-signatures over the signature values just checked.
VerifyResult CheckSignatureValues(STACK_OF(CMS_SignerInfo) * Signers, STACK_OF(X509) * Certificates)
{
    const int count = sk_CMS_SignerInfo_num(Signers);
    for (int i = 0; i < count; ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(Signers, i);
        if (CMS_signed_get_attr_count(signer) >= 0 && CMS_SignerInfo_verify(signer) != 1)
            return VerifyResult::BadSignature;
    }
    for (int i = 0; i < count; ++i)
        if (!CounterSignaturesValid(sk_CMS_SignerInfo_value(Signers, i), Certificates))
            return VerifyResult::CounterSignatureInvalid;
    return VerifyResult::Valid;
}

// The data, digested on the way through and kept in Content when they come out of the container,
// against every signer's message digest.
VerifyResult CheckContent(CMS_ContentInfo* Cms, STACK_OF(CMS_SignerInfo) * Signers,
    const std::vector<std::uint8_t>* DetachedData, std::vector<std::uint8_t>& Content)
{
    BioPtr detached;
    if (DetachedData != nullptr) {
        if (DetachedData->size() > static_cast<std::size_t>(INT_MAX))
            return VerifyResult::Failed;
        static const std::uint8_t nothing = 0;
        detached.reset(BIO_new_mem_buf(
            DetachedData->empty() ? &nothing : DetachedData->data(), static_cast<int>(DetachedData->size())));
        if (!detached)
            return VerifyResult::Failed;
    }
    const ContentChain chain(CMS_dataInit(Cms, detached.get()), detached.get());
    if (chain.get() == nullptr)
        return VerifyResult::Failed;
    std::uint8_t buffer[16384];
    for (;;) {
        const int got = BIO_read(chain.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        if (DetachedData == nullptr)
            Content.insert(Content.end(), buffer, buffer + got);
    }
    for (int i = 0; i < sk_CMS_SignerInfo_num(Signers); ++i)
        if (CMS_SignerInfo_verify_content(sk_CMS_SignerInfo_value(Signers, i), chain.get()) != 1)
            return VerifyResult::DataMismatch;
    return VerifyResult::Valid;
}

// The one signer of a SignedData being made (CMS_sign with CMS_PARTIAL): the key's certificate with Digest,
// the ESS signing-certificate-v2 attribute, and the chain the key file holds when certificates go in. An
// RSA-PSS key signs with RSASSA-PSS: the padding is set on the signer's own context (CMS_KEY_PARAM), from
// which OpenSSL writes the algorithm's parameters. Without it OpenSSL labels a PSS signature rsaEncryption,
// which no one verifies.
CMS_SignerInfo* AddSigner(CMS_ContentInfo* Cms, const KeyMaterial& Key, const EVP_MD* Digest,
    unsigned int Flags, bool IncludeCertificates)
{
    const bool pss = IsRsaPssKey(Key.Key.get());
    CMS_SignerInfo* signer = Cms != nullptr ? CMS_add1_signer(Cms, Key.Certificate.get(), Key.Key.get(),
                                 Digest, Flags | (pss ? CMS_KEY_PARAM : 0u))
                                            : nullptr;
    if (signer == nullptr)
        return nullptr;
    if (pss) {
        EVP_PKEY_CTX* context = CMS_SignerInfo_get0_pkey_ctx(signer);
        if (context == nullptr || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) != 1
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_DIGEST) != 1
            || EVP_PKEY_CTX_set_rsa_mgf1_md(context, Digest) != 1)
            return nullptr;
    }
    std::vector<std::uint8_t> signingCertificate;
    if (!SigningCertificateV2(Key.Certificate.get(), signingCertificate)
        || CMS_signed_add1_attr_by_NID(signer, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE,
               signingCertificate.data(), static_cast<int>(signingCertificate.size()))
            != 1)
        return nullptr;
    if (IncludeCertificates && Key.Chain)
        for (int i = 0; i < sk_X509_num(Key.Chain.get()); ++i)
            if (CMS_add1_cert(Cms, sk_X509_value(Key.Chain.get(), i)) != 1)
                return nullptr;
    return signer;
}

// The signature algorithm of an RSA-PSS signer written out: RSASSA-PSS with Digest, MGF1 with
// Digest and a salt as long as the digest (RFC 4056), as the signer's context signs. CMS_final
// writes it from that context before signing; a signature over a given digest does not pass there.
bool SetPssAlgorithm(CMS_SignerInfo* Signer, const EVP_MD* Digest)
{
    using PssParametersPtr = OpenSslPtr<RSA_PSS_PARAMS, RSA_PSS_PARAMS_free>;
    using AlgorithmPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
    const PssParametersPtr parameters(RSA_PSS_PARAMS_new());
    AlgorithmPtr hash(X509_ALGOR_new());
    AlgorithmPtr mask(X509_ALGOR_new());
    if (!parameters || !hash || !mask)
        return false;
    X509_ALGOR_set_md(hash.get(), Digest);
    std::vector<std::uint8_t> hashDer;
    if (!EncodeDer<X509_ALGOR>(hash.get(), i2d_X509_ALGOR, hashDer))
        return false;
    ASN1_STRING* maskHash = ASN1_STRING_new();
    if (maskHash == nullptr
        || ASN1_STRING_set(maskHash, hashDer.data(), static_cast<int>(hashDer.size())) != 1) {
        ASN1_STRING_free(maskHash);
        return false;
    }
    X509_ALGOR_set0(mask.get(), OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, maskHash);
    parameters->hashAlgorithm = hash.release();
    parameters->maskGenAlgorithm = mask.release();
    parameters->saltLength = ASN1_INTEGER_new();
    if (parameters->saltLength == nullptr
        || ASN1_INTEGER_set(parameters->saltLength, EVP_MD_get_size(Digest)) != 1)
        return false;
    ASN1_STRING* encoded = ASN1_item_pack(parameters.get(), ASN1_ITEM_rptr(RSA_PSS_PARAMS), nullptr);
    X509_ALGOR* algorithm = nullptr;
    CMS_SignerInfo_get0_algs(Signer, nullptr, nullptr, nullptr, &algorithm);
    if (encoded == nullptr || algorithm == nullptr) {
        ASN1_STRING_free(encoded);
        return false;
    }
    return X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, encoded) == 1;
}

// Asks Stamper, when given, for a time stamp over the signature value of Signer, and adds it as an
// unsigned attribute; false when the stamper refuses the signature.
bool AddTimeStamp(CMS_SignerInfo* Signer, const SignatureStamper* Stamper)
{
    if (Stamper == nullptr)
        return true;
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(Signer);
    std::vector<std::uint8_t> token;
    switch ((*Stamper)(
        ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)), token)) {
    case StampOutcome::Refused:
        return false;
    case StampOutcome::Stamped:
        return CMS_unsigned_add1_attr_by_NID(Signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                   token.data(), static_cast<int>(token.size()))
            == 1;
    case StampOutcome::Unstamped:
        break;
    }
    return true;
}

// A digest the caller made against every signer's message digest: the signer's digest algorithm
// must give digests of its length. A signer without signed attributes signed the data itself,
// which no digest can be checked against.
VerifyResult CheckDigest(STACK_OF(CMS_SignerInfo) * Signers, const std::vector<std::uint8_t>& Digest)
{
    for (int i = 0; i < sk_CMS_SignerInfo_num(Signers); ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(Signers, i);
        if (CMS_signed_get_attr_count(signer) <= 0)
            return VerifyResult::UnsupportedAlgorithm;
        X509_ALGOR* algorithm = nullptr;
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &algorithm, nullptr);
        const EVP_MD* digest = algorithm != nullptr ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
        if (digest == nullptr || static_cast<std::size_t>(EVP_MD_get_size(digest)) != Digest.size())
            return VerifyResult::DataMismatch;
        const auto* value = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
            signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (value == nullptr || static_cast<std::size_t>(ASN1_STRING_length(value)) != Digest.size()
            || CRYPTO_memcmp(ASN1_STRING_get0_data(value), Digest.data(), Digest.size()) != 0)
            return VerifyResult::DataMismatch;
    }
    return VerifyResult::Valid;
}

// The chain of every signer, against Store, with the other certificates of the signature as
// possible intermediates; the first signer's chain goes to FirstChain.
VerifyResult CheckChains(STACK_OF(CMS_SignerInfo) * Signers, STACK_OF(X509) * Certificates, X509_STORE* Store,
    X509StackPtr& FirstChain)
{
    for (int i = 0; i < sk_CMS_SignerInfo_num(Signers); ++i) {
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(
            sk_CMS_SignerInfo_value(Signers, i), nullptr, &certificate, nullptr, nullptr);
        const VerifyResult chainResult
            = CheckChain(certificate, Certificates, Store, i == 0 ? &FirstChain : nullptr);
        if (chainResult != VerifyResult::Valid)
            return chainResult;
    }
    return VerifyResult::Valid;
}

// First's time stamp into Time, when it verifies (its authority's chain checked at the time it
// states), else Note says why; then the chains, at that time when the stamp verified, else now.
VerifyResult CheckTimeStampAndChains(CMS_SignerInfo* First, STACK_OF(CMS_SignerInfo) * Signers,
    STACK_OF(X509) * Certificates, X509_STORE* Store, const TrustStoreBuild* Trust,
    std::optional<std::int64_t>& Time, std::string& Note, X509StackPtr& FirstChain)
{
    const std::optional<std::int64_t> stated = StatedTimeStampTime(First);
    if (!stated) {
        Time = VerifiedTimeStamp(First, Store, Note);
        return CheckChains(Signers, Certificates, Store, FirstChain);
    }
    const auto atStatedTime = [&](X509_STORE* Past) {
        if (Past == nullptr)
            return VerifyResult::Failed;
        Time = VerifiedTimeStamp(First, Past, Note);
        return CheckChains(Signers, Certificates, Time ? Past : Store, FirstChain);
    };
    if (Trust != nullptr)
        return Trust->At(static_cast<std::time_t>(*stated), atStatedTime);
    const X509StorePtr past = StoreAt(Store, static_cast<std::time_t>(*stated));
    return atStatedTime(past.get());
}

VerifyResult CheckSigners(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>* DetachedData,
    const std::vector<std::uint8_t>* DetachedDigest, X509_STORE* Store, const TrustStoreBuild* Trust,
    VerifiedSignature& Signature)
{
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(Cms);
    if (sk_CMS_SignerInfo_num(signers) <= 0)
        return VerifyResult::SignerCertificateMissing;
    if (const VerifyResult declared = CheckSignerInfos(Cms, signers); declared != VerifyResult::Valid)
        return declared;
    const X509StackPtr certificates(CMS_get1_certs(Cms));
    if (const VerifyResult values = CheckSignatureValues(signers, certificates.get());
        values != VerifyResult::Valid)
        return values;
    if (const VerifyResult content = DetachedDigest != nullptr
            ? CheckDigest(signers, *DetachedDigest)
            : CheckContent(Cms, signers, DetachedData, Signature.Content);
        content != VerifyResult::Valid)
        return content;

    // The first signer's time stamp; then the chains are checked at the time it states when it
    // verified, else now.
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
    std::optional<std::int64_t> stampTime;
    if (const VerifyResult chains = CheckTimeStampAndChains(first, signers, certificates.get(), Store, Trust,
            stampTime, Signature.TimeStampNote, Signature.Chain);
        chains != VerifyResult::Valid)
        return chains;

    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(first, nullptr, &certificate, nullptr, nullptr);
    if (X509_up_ref(certificate) != 1)
        return VerifyResult::Failed;
    Signature.Signer.reset(certificate);
    Signature.FromTimeStamp = stampTime.has_value();
    Signature.SigningTime = stampTime ? stampTime : SigningTimeAttribute(first);
    return VerifyResult::Valid;
}

// VerifyCms, and with DetachedDigest the signature checked against that digest in place of data.
VerifyResult VerifySignedData(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>* DetachedData,
    const std::vector<std::uint8_t>* DetachedDigest, X509_STORE* Store, const TrustStoreBuild* Trust,
    VerifiedSignature& Signature)
{
    Signature = VerifiedSignature {};
    if (DetachedData != nullptr) {
        // A container handed in as a detached signature is checked against the data given.
        ASN1_OCTET_STRING** content = CMS_get0_content(Cms);
        if (content != nullptr && *content != nullptr && CMS_set_detached(Cms, 1) != 1)
            return VerifyResult::Failed;
    } else {
        ASN1_OCTET_STRING** content = CMS_get0_content(Cms);
        if (content == nullptr || *content == nullptr)
            return VerifyResult::NoContent;
    }
    const VerifyResult result = CheckSigners(Cms, DetachedData, DetachedDigest, Store, Trust, Signature);
    if (result != VerifyResult::Valid)
        Signature = VerifiedSignature {};
    else
        ERR_clear_error();
    return result;
}

} // namespace

bool CertificateMaySign(X509* Certificate)
{
    ERR_set_mark();
    const bool maySign = X509_check_purpose(Certificate, X509_PURPOSE_SMIME_SIGN, 0) == 1
        || AnyUsageMaySign(Certificate, false);
    ERR_pop_to_mark();
    return maySign;
}

bool SignCms(KeyMaterial& Key, const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper)
{
    if (Length > static_cast<std::size_t>(INT_MAX))
        return false;
    if (!Key.WriterTried || (Key.Writer && !Key.Writer->IsFor(Key))) {
        Key.Writer = SignedDataWriter::For(Key);
        Key.WriterTried = true;
    }
    if (Key.Writer)
        return Key.Writer->Sign(
            Data, Length, Detached, IncludeCertificates, std::time(nullptr), Der, Stamper);
    return SignCmsWithOpenSsl(Key, Data, Length, Detached, IncludeCertificates, Der, Stamper);
}

bool SignCmsWithOpenSsl(const KeyMaterial& Key, const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper)
{
    const EVP_MD* digest = SigningDigest(Key.Key.get());
    if (Length > static_cast<std::size_t>(INT_MAX) || digest == nullptr)
        return false;
    const unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (Detached ? CMS_DETACHED : 0u)
        | (IncludeCertificates ? 0u : CMS_NOCERTS);
    const CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    CMS_SignerInfo* signer = AddSigner(cms.get(), Key, digest, flags, IncludeCertificates);
    if (signer == nullptr)
        return false;
    static const std::uint8_t nothing = 0;
    const BioPtr data(BIO_new_mem_buf(Length == 0 ? &nothing : Data, static_cast<int>(Length)));
    if (!data || CMS_final(cms.get(), data.get(), nullptr, flags) != 1 || !AddTimeStamp(signer, Stamper))
        return false;
    return EncodeDer<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo, Der);
}

const EVP_MD* DigestOfLength(std::size_t Length)
{
    switch (Length) {
    case 32:
        return EVP_sha256();
    case 48:
        return EVP_sha384();
    case 64:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

bool SignDigestCms(const KeyMaterial& Key, const std::uint8_t* Digest, std::size_t Length,
    std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper)
{
    const EVP_MD* digest = DigestOfLength(Length);
    if (digest == nullptr || Digest == nullptr)
        return false;
    const unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | CMS_DETACHED;
    const CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    CMS_SignerInfo* signer = AddSigner(cms.get(), Key, digest, flags, true);
    // With no data to digest, the attributes that CMS_final would add from the data are set here:
    // the content type, and the digest as the message digest. Signing adds the signing time.
    if (signer == nullptr
        || CMS_signed_add1_attr_by_NID(
               signer, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1)
            != 1
        || CMS_signed_add1_attr_by_NID(
               signer, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, Digest, static_cast<int>(Length))
            != 1
        || (IsRsaPssKey(Key.Key.get()) && !SetPssAlgorithm(signer, digest))
        || CMS_SignerInfo_sign(signer) != 1 || !AddTimeStamp(signer, Stamper))
        return false;
    return EncodeDer<CMS_ContentInfo>(cms.get(), i2d_CMS_ContentInfo, Der);
}

CmsPtr DecodeSignedData(const std::uint8_t* Der, std::size_t Length)
{
    if (Der == nullptr || Length == 0 || Length > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = Der;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Length)));
    // Bytes left over after the structure mean the input is not what it claims to be.
    if (!cms || cursor != Der + Length || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed
        || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) <= 0)
        cms.reset();
    else
        ERR_clear_error();
    return cms;
}

VerifyResult VerifyCms(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>* DetachedData, X509_STORE* Store,
    VerifiedSignature& Signature, const TrustStoreBuild* Trust)
{
    return VerifySignedData(Cms, DetachedData, nullptr, Store, Trust, Signature);
}

VerifyResult VerifyCmsDigest(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>& Digest, X509_STORE* Store,
    VerifiedSignature& Signature, const TrustStoreBuild* Trust)
{
    static const std::vector<std::uint8_t> noData;
    return VerifySignedData(Cms, &noData, &Digest, Store, Trust, Signature);
}

} // namespace eusign
