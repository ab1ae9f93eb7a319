#pragma once

#include "OpensslPki.h"
#include "platform/eusign/OcspClient.h"
#include "platform/eusign/OpenSslHandles.h"

#include <vector>

// What a SignedData carries for long-term validation, read with OpenSSL's own structures (an
// ASN.1 template of SignedData whose crls are RevocationInfoChoices: a CertificateList, or an
// OtherRevocationInfoFormat whose OCSP responses, RFC 5940, are decoded as OCSPResponse), not
// with the library's reader of them.
namespace eusigntest {

struct CarriedEvidence {
    long Version = 0; // SignedData's
    std::vector<eusign::X509Ptr> Certificates;
    std::vector<eusign::X509CrlPtr> Crls;
    std::vector<eusign::OcspResponsePtr> OcspResponses;
    int OtherFormats = 0; // revocation data in other formats than id-ri-ocsp-response
};

// Throws std::runtime_error when Der is no SignedData ContentInfo as the template reads it, or an
// OCSP response in it is no OCSPResponse.
CarriedEvidence ReadCarriedEvidence(const Bytes& Der);

// Whether Response (successful, basic) holds a single response about Certificate, issued by Issuer.
bool OcspResponseIsAbout(OCSP_RESPONSE* Response, X509* Certificate, X509* Issuer);

// The producedAt of Response, in seconds since 1970.
std::time_t OcspProducedAt(OCSP_RESPONSE* Response);

} // namespace eusigntest
