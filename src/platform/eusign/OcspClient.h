#pragma once

#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/RevocationAnswer.h"

#include <openssl/ocsp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// OCSP (RFC 6960): the request for one certificate's status and the checks its reply must pass
// before it is believed.
namespace eusign {

using OcspRequestPtr = OpenSslPtr<OCSP_REQUEST, OCSP_REQUEST_free>;
using OcspResponsePtr = OpenSslPtr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using OcspBasicResponsePtr = OpenSslPtr<OCSP_BASICRESP, OCSP_BASICRESP_free>;
using OcspCertIdPtr = OpenSslPtr<OCSP_CERTID, OCSP_CERTID_free>;

inline constexpr char OcspRequestContentType[] = "application/ocsp-request";

struct OcspQuery {
    OcspRequestPtr Request;
    std::vector<std::uint8_t> Der;
};

// A request for Certificate's status with its CertID hashed by Digest (SHA-256, or SHA-1 for
// responders that know no other) and a fresh random nonce of 32 bytes. Nothing when OpenSSL
// cannot make it.
std::optional<OcspQuery> MakeOcspRequest(X509* Certificate, X509* Issuer, const EVP_MD* Digest);

// The http:// and https:// addresses of the OCSP responders that Certificate's authority
// information access names, in its order.
std::vector<std::string> OcspResponderUrls(X509* Certificate);

// Checks the DER of an OCSPResponse about Certificate, issued by Issuer:
// - the whole input is one OCSPResponse, whose status is successful (else Declined);
// - it is signed by Issuer itself, or by a responder whose certificate Issuer signed and gave the
//   OCSP signing purpose (id-kp-OCSPSigning), valid when the reply was made;
// - Request (the request it answers; nothing for a response kept in a signature) had a nonce:
//   a reply carrying a different one is refused; a responder that sends none back is accepted
//   on the strength of the time window alone, as many answer from responses made in advance;
// - it holds a single response whose CertID is Certificate's (issuer name and key hashes,
//   serial), whatever hash it uses, and its window passes Rule.
// An answer that passes all but being out of date for Rule is Stale; anything else is Refused,
// each with the reason in Problem. IssuedAt is the response's producedAt.
RevocationAnswer CheckOcspResponse(const std::uint8_t* Der, std::size_t Length, X509* Certificate,
    X509* Issuer, OCSP_REQUEST* Request, const FreshnessRule& Rule);

// Whether Der is an OCSPResponse with a single response about Certificate (issued by Issuer),
// whether or not it would pass CheckOcspResponse: how the data of one certificate are told from
// those of others in a signature.
bool OcspResponseConcerns(const std::uint8_t* Der, std::size_t Length, X509* Certificate, X509* Issuer);

} // namespace eusign
