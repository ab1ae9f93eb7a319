#include "platform/eusign/CmsSignature.h"

#include <openssl/err.h>
#include <openssl/ts.h>

#include <climits>
#include <ctime>

namespace eusign {

namespace {

using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;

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

// The time of a signature time stamp (an unsigned attribute holding a time-stamp token, itself a
// SignedData over a TSTInfo). The token's own signature is not checked here: the time is shown as
// the token states it.
std::optional<std::int64_t> TimeStampTime(CMS_SignerInfo* Signer, bool& Present)
{
    const int index = CMS_unsigned_get_attr_by_NID(Signer, NID_id_smime_aa_timeStampToken, -1);
    Present = index >= 0;
    if (!Present)
        return std::nullopt;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(Signer, index), 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE)
        return std::nullopt;
    const unsigned char* der = ASN1_STRING_get0_data(value->value.sequence);
    const CmsPtr token(d2i_CMS_ContentInfo(nullptr, &der, ASN1_STRING_length(value->value.sequence)));
    ASN1_OCTET_STRING** content = token ? CMS_get0_content(token.get()) : nullptr;
    if (content == nullptr || *content == nullptr)
        return std::nullopt;
    const unsigned char* infoDer = ASN1_STRING_get0_data(*content);
    const TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &infoDer, ASN1_STRING_length(*content)));
    if (!info)
        return std::nullopt;
    return SecondsOf(TS_TST_INFO_get_time(info.get()));
}

bool DigestKnown(CMS_SignerInfo* Signer)
{
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(Signer, nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
    return EVP_get_digestbyobj(algorithm) != nullptr;
}

VerifyResult CheckChain(X509* Signer, STACK_OF(X509) * Untrusted, X509_STORE* Store)
{
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), Store, Signer, Untrusted) != 1)
        return VerifyResult::Failed;
    if (X509_verify_cert(context.get()) == 1)
        return VerifyResult::Valid;
    switch (X509_STORE_CTX_get_error(context.get())) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return VerifyResult::SignerExpired;
    default:
        return VerifyResult::SignerNotTrusted;
    }
}

VerifyResult CheckSigners(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>* DetachedData,
    X509_STORE* Store, VerifiedSignature& Signature)
{
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(Cms);
    const int count = sk_CMS_SignerInfo_num(signers);
    if (count <= 0)
        return VerifyResult::SignerCertificateMissing;

    // The signers' certificates come from the certificates inside the signature.
    CMS_set1_signers_certs(Cms, nullptr, 0);
    for (int i = 0; i < count; ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, i);
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(signer, &key, &certificate, nullptr, nullptr);
        if (certificate == nullptr)
            return VerifyResult::SignerCertificateMissing;
        if (key == nullptr || !DigestKnown(signer))
            return VerifyResult::UnsupportedAlgorithm;
    }

    // The signature over the signed attributes, for signers that have them.
    for (int i = 0; i < count; ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, i);
        if (CMS_signed_get_attr_count(signer) >= 0 && CMS_SignerInfo_verify(signer) != 1)
            return VerifyResult::BadSignature;
    }

    // The data: digested on the way through, and kept when they come out of the container.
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
            Signature.Content.insert(Signature.Content.end(), buffer, buffer + got);
    }
    for (int i = 0; i < count; ++i)
        if (CMS_SignerInfo_verify_content(sk_CMS_SignerInfo_value(signers, i), chain.get()) != 1)
            return VerifyResult::DataMismatch;

    // The chain of every signer, against the trust store, with the other certificates of the
    // signature as possible intermediates.
    const X509StackPtr certificates(CMS_get1_certs(Cms));
    for (int i = 0; i < count; ++i) {
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(
            sk_CMS_SignerInfo_value(signers, i), nullptr, &certificate, nullptr, nullptr);
        const VerifyResult chainResult = CheckChain(certificate, certificates.get(), Store);
        if (chainResult != VerifyResult::Valid)
            return chainResult;
        // Without a key usage extension a certificate may sign anything.
        if ((X509_get_key_usage(certificate) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0)
            return VerifyResult::SignerKeyUsage;
    }

    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(first, nullptr, &certificate, nullptr, nullptr);
    if (X509_up_ref(certificate) != 1)
        return VerifyResult::Failed;
    Signature.Signer.reset(certificate);
    const std::optional<std::int64_t> stampTime = TimeStampTime(first, Signature.FromTimeStamp);
    Signature.SigningTime = stampTime ? stampTime : SigningTimeAttribute(first);
    return VerifyResult::Valid;
}

} // namespace

bool SignCms(const KeyMaterial& Key, const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, std::vector<std::uint8_t>& Der)
{
    if (Length > static_cast<std::size_t>(INT_MAX))
        return false;
    const unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (Detached ? CMS_DETACHED : 0u)
        | (IncludeCertificates ? 0u : CMS_NOCERTS);
    const CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    if (!cms || !CMS_add1_signer(cms.get(), Key.Certificate.get(), Key.Key.get(), EVP_sha256(), flags))
        return false;
    if (IncludeCertificates && Key.Chain)
        for (int i = 0; i < sk_X509_num(Key.Chain.get()); ++i)
            if (CMS_add1_cert(cms.get(), sk_X509_value(Key.Chain.get(), i)) != 1)
                return false;
    static const std::uint8_t nothing = 0;
    const BioPtr data(BIO_new_mem_buf(Length == 0 ? &nothing : Data, static_cast<int>(Length)));
    if (!data || CMS_final(cms.get(), data.get(), nullptr, flags) != 1)
        return false;
    unsigned char* der = nullptr;
    const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derLength <= 0)
        return false;
    Der.assign(der, der + derLength);
    OPENSSL_free(der);
    return true;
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
    ERR_clear_error();
    return cms;
}

VerifyResult VerifyCms(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>* DetachedData, X509_STORE* Store,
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
    const VerifyResult result = CheckSigners(Cms, DetachedData, Store, Signature);
    if (result != VerifyResult::Valid)
        Signature = VerifiedSignature {};
    ERR_clear_error();
    return result;
}

} // namespace eusign
