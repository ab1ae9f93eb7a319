#pragma once

#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/Revocation.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The evidence a long-term signature carries in its SignedData (RFC 5652): further certificates
// in `certificates`, CRLs and OCSP responses in `crls` (RevocationInfoChoices; an OCSP response as
// OtherRevocationInfoFormat with id-ri-ocsp-response, RFC 5940). OpenSSL's CMS can add a CRL
// but not another revocation format (its RevocationInfoChoice is opaque), so the SignedData's
// DER is edited here: nothing that is signed changes, so every signature stays valid.
namespace eusign {

// id-ri-ocsp-response, 1.3.6.1.5.5.7.16.2.
inline constexpr char OcspRevocationFormatOid[] = "1.3.6.1.5.5.7.16.2";

// Adds Certificates (DER, each a Certificate) to the certificates of the SignedData in Der (the
// DER of a ContentInfo), and Values to its crls, leaving out what is there already, the sets in
// DER order. With an OCSP response in, the SignedData's version becomes 5, as RFC 5652 asks for
// other revocation formats. False, with Der unchanged, when Der is no SignedData ContentInfo or
// an item to add is no single DER element.
bool AddLongTermValues(std::vector<std::uint8_t>& Der,
    const std::vector<std::vector<std::uint8_t>>& Certificates, const RevocationValues& Values);

// The same on OpenSSL's structure: Cms is replaced by the edited one.
bool AddLongTermValues(
    CmsPtr& Cms, const std::vector<std::vector<std::uint8_t>>& Certificates, const RevocationValues& Values);

// The CRLs and OCSP responses in the crls of the SignedData in Der (the DER of a ContentInfo),
// in their order; other revocation formats are passed over. False when Der is no SignedData
// ContentInfo or its crls cannot be read.
bool ReadRevocationValues(const std::uint8_t* Der, std::size_t Length, RevocationValues& Values);
bool ReadRevocationValues(CMS_ContentInfo* Cms, RevocationValues& Values);

} // namespace eusign
