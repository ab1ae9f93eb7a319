#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <cstdint>
#include <vector>

// Which keys the library signs with, and how: the digest follows the key's strength, and keys it
// cannot sign well are refused when they are read rather than making signatures no one accepts.
namespace eusign {

enum class KeyFitness {
    Fit, // EC on a named curve, RSA or RSA-PSS of 2048 bits or more
    WeakRsa, // RSA or RSA-PSS under 2048 bits
    Unsupported, // any other kind (Ed25519, Ed448, DSA, ...)
};

KeyFitness SigningKeyFitness(const EVP_PKEY* Key);

// The digest of Key's signatures: SHA-256 for RSA and EC keys up to 256 bits (P-256), SHA-384 up
// to 384 bits (P-384), SHA-512 above (P-521). Nothing for a key that is not fit to sign.
const EVP_MD* SigningDigest(const EVP_PKEY* Key);

// Whether Key is an RSA-PSS key, whose signatures are RSASSA-PSS.
bool IsRsaPssKey(const EVP_PKEY* Key);

// The DER of the ESS SigningCertificateV2 (RFC 5035) naming Certificate: its SHA-256 hash with
// its issuer and serial number. False when OpenSSL cannot make it.
bool SigningCertificateV2(X509* Certificate, std::vector<std::uint8_t>& Der);

} // namespace eusign
