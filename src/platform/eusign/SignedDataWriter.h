#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// CMS SignedData written out directly, byte for byte as OpenSSL's CMS_sign makes it for an EC or
// RSA key with issuer-and-serial signer identification and the signed attributes content-type,
// signing-time, message-digest and ESS signing-certificate-v2: version 1, the key's digest
// (SigningDigest) without parameters, ecdsa-with-SHA256/384/512 (EC) or rsaEncryption with NULL
// parameters (RSA). The parts that never change for a key (its signer identification, its
// certificates, its algorithms, its signing-certificate attribute) are encoded once; a signature
// then costs the two hashes, the private key operation and a few copies, where OpenSSL's CMS
// builds and encodes the whole ASN.1 structure each time (about as long as the signature itself).
namespace eusign {

struct KeyMaterial;

// What becomes of a signature once its value is known: Stamped when Token holds a signature
// time-stamp token to add as an unsigned attribute, Unstamped to go on without one, Refused to
// make no signature.
enum class StampOutcome { Stamped, Unstamped, Refused };
using SignatureStamper = std::function<StampOutcome(
    const std::uint8_t* Signature, std::size_t Length, std::vector<std::uint8_t>& Token)>;

class SignedDataWriter {
public:
    // Nothing for a key of another type, whose signatures OpenSSL's CMS then makes; nothing too
    // when the key's certificates cannot be encoded.
    static std::unique_ptr<SignedDataWriter> For(const KeyMaterial& Key);

    // Whether it was made for Key as it is now (the same key and certificates).
    bool IsFor(const KeyMaterial& Key) const;

    // The DER of a ContentInfo holding a SignedData over Data, signed at Time. Detached leaves
    // the data out; IncludeCertificates puts the key's certificate and its chain in; Stamper, when
    // given, is asked for a time stamp over the signature value. False when the key refuses to
    // sign or the stamper refuses the signature.
    bool Sign(const std::uint8_t* Data, std::size_t Length, bool Detached, bool IncludeCertificates,
        std::time_t Time, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper = nullptr) const;

private:
    struct Pieces;

    SignedDataWriter() = default;
    // The signed attributes over a digest of the data, as they are signed: a SET in DER order.
    bool SignedAttributes(
        const std::uint8_t* DataDigest, std::time_t Time, std::vector<std::uint8_t>& Out) const;
    // The key's signature over the signed attributes.
    bool SignAttributes(
        const std::vector<std::uint8_t>& Attributes, std::vector<std::uint8_t>& Signature) const;
    // The ContentInfo, written in one pass: every length is worked out before the first byte.
    bool Write(const Pieces& Parts, std::vector<std::uint8_t>& Der) const;

    EVP_PKEY* key = nullptr; // the key of the material the writer was made for, which outlives it
    const X509* certificate = nullptr;
    const STACK_OF(X509) * chain = nullptr;
    std::vector<std::uint8_t> signerId; // IssuerAndSerialNumber
    std::vector<std::uint8_t> certificates; // [0] IMPLICIT SET OF Certificate, in DER order
    std::vector<std::uint8_t> signatureAlgorithm; // AlgorithmIdentifier
    std::vector<std::uint8_t> digestAlgorithm; // AlgorithmIdentifier
    std::vector<std::uint8_t> signingCertificate; // the signing-certificate-v2 Attribute
    std::vector<std::uint8_t> contentType; // the content-type Attribute (id-data)
    const EVP_MD* digest = nullptr;
    std::size_t digestSize = 0;
    mutable std::mutex signingMutex;
    mutable EvpPkeyCtxPtr signing; // set up at the first signature
};

} // namespace eusign
