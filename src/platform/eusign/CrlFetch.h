#pragma once

#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/RevocationAnswer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Certificate revocation lists (RFC 5280): where a certificate says its issuer publishes them,
// and the checks a list must pass before it decides about a certificate.
namespace eusign {

// The http:// and https:// addresses of Certificate's CRL distribution points (full names only),
// in its order.
std::vector<std::string> CrlDistributionPointUrls(X509* Certificate);

// A CRL from its DER (the whole input), or from the first CRL block of PEM text; nothing when the
// bytes are neither.
X509CrlPtr ParseCrl(const std::uint8_t* Bytes, std::size_t Length);

// What Crl says about Certificate, issued by Issuer. The list must name Issuer as its issuer,
// carry Issuer's signature (Issuer's key usage, when stated, allowing CRL signing), be a complete
// list for Certificate (no delta list, no indirect list, no list limited to some reasons or to
// another kind of certificate, no critical extension we do not know) and its window must pass
// Rule; a list that is out of date for Rule is Stale. Anything else is Refused with the reason in
// Problem. IssuedAt is the list's thisUpdate.
RevocationAnswer CheckCrl(X509_CRL* Crl, X509* Certificate, X509* Issuer, const FreshnessRule& Rule);

} // namespace eusign
