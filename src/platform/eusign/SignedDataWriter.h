#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

// CMS SignedData written out directly, byte for byte as OpenSSL's CMS_sign makes it for an EC or
// RSA key with SHA-256, issuer-and-serial signer identification and the content-type,
// signing-time and message-digest attributes: version 1, the SHA-256 digest algorithm without
// parameters, ecdsa-with-SHA256 (EC) or rsaEncryption with NULL parameters (RSA). The parts that
// never change for a key (its signer identification, its certificates, its algorithms) are
// encoded once; a signature then costs the two hashes, the private key operation and a few
// copies, where OpenSSL's CMS builds and encodes the whole ASN.1 structure each time (about as
// long as the signature itself).
namespace eusign {

struct KeyMaterial;

class SignedDataWriter {
public:
    // Nothing for a key of another type, whose signatures OpenSSL's CMS then makes; nothing too
    // when the key's certificates cannot be encoded.
    static std::unique_ptr<SignedDataWriter> For(const KeyMaterial& Key);

    // Whether it was made for Key as it is now (the same key and certificates).
    bool IsFor(const KeyMaterial& Key) const;

    // The DER of a ContentInfo holding a SignedData over Data, signed at Time. Detached leaves
    // the data out; IncludeCertificates puts the key's certificate and its chain in. False when
    // the key refuses to sign.
    bool Sign(const std::uint8_t* Data, std::size_t Length, bool Detached, bool IncludeCertificates,
        std::time_t Time, std::vector<std::uint8_t>& Der) const;

private:
    SignedDataWriter() = default;

    EVP_PKEY* key = nullptr; // the key of the material the writer was made for, which outlives it
    const X509* certificate = nullptr;
    const STACK_OF(X509) * chain = nullptr;
    std::vector<std::uint8_t> signerId; // IssuerAndSerialNumber
    std::vector<std::uint8_t> certificates; // [0] IMPLICIT SET OF Certificate, in DER order
    std::vector<std::uint8_t> signatureAlgorithm; // AlgorithmIdentifier
    mutable std::mutex signingMutex;
    mutable EvpPkeyCtxPtr signing; // set up at the first signature
};

} // namespace eusign
