/*
 * Decodes a DER ContentInfo through the ASN.1 templates declared here and returns the
 * certificates, CRLs and OCSP responses in it as owning handles. The decoded tree lives only
 * inside ReadCarriedEvidence: what must outlive it is referenced again or decoded anew before the
 * tree is freed. The two OCSP functions each unpack the basic response from a decoded
 * OCSP_RESPONSE and read one fact from it.
 */
#include "CarriedEvidence.h"

#include <openssl/asn1t.h>

#include <stdexcept>

namespace eusigntest {

namespace {

// The ASN.1 of RFC 5652 and 5940 as far as the crls go; the rest is taken as it is.
struct OtherRevocationInfoFormat {
    ASN1_OBJECT* Format;
    ASN1_TYPE* Info;
};

// ASN1_CHOICE finds its selector by the name type. It holds the alternative's place in the
// template, not its tag: 0 for crl, 1 for other.
struct RevocationInfoChoice {
    int type;
    union {
        X509_CRL* crl;
        OtherRevocationInfoFormat* other;
    } d;
};

struct SignedDataView {
    ASN1_INTEGER* Version;
    OPENSSL_STACK* DigestAlgorithms;
    ASN1_TYPE* EncapsulatedContent;
    OPENSSL_STACK* Certificates;
    OPENSSL_STACK* Crls;
    OPENSSL_STACK* SignerInfos;
};

struct ContentInfoView {
    ASN1_OBJECT* ContentType;
    SignedDataView* Content;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

ASN1_SEQUENCE(OtherRevocationInfoFormat) = {
    ASN1_SIMPLE(OtherRevocationInfoFormat, Format, ASN1_OBJECT),
    ASN1_SIMPLE(OtherRevocationInfoFormat, Info, ASN1_ANY),
} static_ASN1_SEQUENCE_END(OtherRevocationInfoFormat)

ASN1_CHOICE(RevocationInfoChoice) = {
    ASN1_SIMPLE(RevocationInfoChoice, d.crl, X509_CRL),
    ASN1_IMP(RevocationInfoChoice, d.other, OtherRevocationInfoFormat, 1),
} static_ASN1_CHOICE_END(RevocationInfoChoice)

ASN1_SEQUENCE(SignedDataView) = {
    ASN1_SIMPLE(SignedDataView, Version, ASN1_INTEGER),
    ASN1_SET_OF(SignedDataView, DigestAlgorithms, X509_ALGOR),
    ASN1_SIMPLE(SignedDataView, EncapsulatedContent, ASN1_ANY),
    ASN1_IMP_SET_OF_OPT(SignedDataView, Certificates, X509, 0),
    ASN1_IMP_SET_OF_OPT(SignedDataView, Crls, RevocationInfoChoice, 1),
    ASN1_SET_OF(SignedDataView, SignerInfos, ASN1_ANY),
} static_ASN1_SEQUENCE_END(SignedDataView)

ASN1_SEQUENCE(ContentInfoView) = {
    ASN1_SIMPLE(ContentInfoView, ContentType, ASN1_OBJECT),
    ASN1_EXP(ContentInfoView, Content, SignedDataView, 0),
} static_ASN1_SEQUENCE_END(ContentInfoView)

const ASN1_ITEM* ContentInfoItem()
{
    return ASN1_ITEM_rptr(ContentInfoView);
}

#pragma GCC diagnostic pop

constexpr char OcspFormat[] = "1.3.6.1.5.5.7.16.2";

} // namespace

CarriedEvidence ReadCarriedEvidence(const Bytes& Der)
{
    const unsigned char* cursor = Der.data();
    auto* view = reinterpret_cast<ContentInfoView*>(
        ASN1_item_d2i(nullptr, &cursor, static_cast<long>(Der.size()), ContentInfoItem()));
    // Bytes left over after the structure are refused too. The type is compared separately because
    // the template reads the content as SignedData whatever the type says.
    if (view == nullptr || cursor != Der.data() + Der.size()
        || OBJ_obj2nid(view->ContentType) != NID_pkcs7_signed) {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(view), ContentInfoItem());
        throw std::runtime_error("no SignedData");
    }
    CarriedEvidence carried;
    const SignedDataView& signedData = *view->Content;
    carried.Version = ASN1_INTEGER_get(signedData.Version);
    // OPENSSL_sk_num gives -1 for a null stack, so an absent set means no rounds.
    for (int i = 0; i < OPENSSL_sk_num(signedData.Certificates); ++i) {
        auto* certificate = static_cast<X509*>(OPENSSL_sk_value(signedData.Certificates, i));
        // The tree keeps its own reference; without this one the handle would point to a
        // certificate freed below.
        X509_up_ref(certificate);
        carried.Certificates.emplace_back(certificate);
    }
    const eusign::Asn1ObjectPtr ocsp(OBJ_txt2obj(OcspFormat, 1));
    std::string failure;
    for (int i = 0; i < OPENSSL_sk_num(signedData.Crls); ++i) {
        const auto* choice = static_cast<const RevocationInfoChoice*>(OPENSSL_sk_value(signedData.Crls, i));
        if (choice->type == 0) {
            X509_CRL_up_ref(choice->d.crl);
            carried.Crls.emplace_back(choice->d.crl);
            continue;
        }
        const OtherRevocationInfoFormat& other = *choice->d.other;
        if (OBJ_cmp(other.Format, ocsp.get()) != 0) {
            ++carried.OtherFormats;
            continue;
        }
        // ASN1_ANY keeps a SEQUENCE with its tag and length, so the bytes can go straight to
        // d2i_OCSP_RESPONSE. Another type leaves null here and ends as a failure.
        const ASN1_STRING* sequence
            = other.Info->type == V_ASN1_SEQUENCE ? other.Info->value.sequence : nullptr;
        const unsigned char* bytes = sequence != nullptr ? ASN1_STRING_get0_data(sequence) : nullptr;
        eusign::OcspResponsePtr response(
            bytes != nullptr ? d2i_OCSP_RESPONSE(nullptr, &bytes, ASN1_STRING_length(sequence)) : nullptr);
        if (!response) {
            // Kept as text and thrown only after the tree is freed, since no handle owns the tree.
            failure = "an id-ri-ocsp-response that is no OCSPResponse";
            break;
        }
        carried.OcspResponses.push_back(std::move(response));
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(view), ContentInfoItem());
    if (!failure.empty())
        throw std::runtime_error(failure);
    return carried;
}

bool OcspResponseIsAbout(OCSP_RESPONSE* Response, X509* Certificate, X509* Issuer)
{
    const eusign::OcspBasicResponsePtr basic(OCSP_response_get1_basic(Response));
    if (!basic || OCSP_resp_count(basic.get()) != 1)
        return false;
    // A CertID names its hash algorithm and matches only one made with the same, so both are
    // tried.
    for (const EVP_MD* digest : { EVP_sha256(), EVP_sha1() }) {
        const eusign::OcspCertIdPtr id(OCSP_cert_to_id(digest, Certificate, Issuer));
        if (id && OCSP_resp_find(basic.get(), id.get(), -1) >= 0)
            return true;
    }
    return false;
}

std::time_t OcspProducedAt(OCSP_RESPONSE* Response)
{
    const eusign::OcspBasicResponsePtr basic(OCSP_response_get1_basic(Response));
    struct tm fields { };
    if (!basic || ASN1_TIME_to_tm(OCSP_resp_get0_produced_at(basic.get()), &fields) != 1)
        throw std::runtime_error("producedAt");
    // The fields are in UTC; mktime would read them as local time. 19700102000000Z gives 86400.
    return timegm(&fields);
}

} // namespace eusigntest
