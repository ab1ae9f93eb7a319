#pragma once

#include "platform/eusign/KeyFile.h"
#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/SignedDataWriter.h"
#include "platform/eusign/TrustStore.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// CMS SignedData (RFC 5652) at CAdES baseline B, and T with a signature time stamp: making detached
// and attached signatures, and checking them together with the signer's certificate chain.
namespace eusign {

// The DER of a SignedData over Data, signed with Key: the signed attributes content-type,
// message-digest, signing-time and ESS signing-certificate-v2, the digest of SigningDigest.
// Detached leaves the data out; IncludeCertificates puts the key's certificate and the file's
// other certificates in; Stamper, when given, is asked for a signature time stamp. False when
// OpenSSL cannot sign (the key does not fit its certificate, say), or the stamper refuses. EC and
// RSA keys sign through their SignedDataWriter, which the first signature makes; RSA-PSS keys
// through OpenSSL's CMS, with RSASSA-PSS and its parameters (RFC 4056).
bool SignCms(KeyMaterial& Key, const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper = nullptr);

// The same with OpenSSL's CMS_sign; SignCms's writer must give what this gives.
bool SignCmsWithOpenSsl(const KeyMaterial& Key, const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper = nullptr);

// The digest a digest of Length bytes names: SHA-256 (32), SHA-384 (48), SHA-512 (64); none for any
// other length.
const EVP_MD* DigestOfLength(std::size_t Length);

// The DER of a detached SignedData over a document the caller digested: Digest (of Length bytes,
// which name its algorithm as DigestOfLength does) is the message-digest attribute, beside the same
// signed attributes as SignCms's, and the signature over them is made with that digest and the
// key's algorithm. The key's certificate and chain go in; Stamper as for SignCms. False for a
// length that names no digest, when OpenSSL cannot sign, or the stamper refuses.
bool SignDigestCms(const KeyMaterial& Key, const std::uint8_t* Digest, std::size_t Length,
    std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper = nullptr);

// Whether Certificate may sign documents, as the chain check of VerifyCms demands of a signer:
// key usage, where present, allows digitalSignature or nonRepudiation; extended key usage, where
// present, allows emailProtection or any usage.
bool CertificateMaySign(X509* Certificate);

// A SignedData decoded from DER; empty when the bytes are no whole CMS SignedData.
CmsPtr DecodeSignedData(const std::uint8_t* Der, std::size_t Length);

enum class VerifyResult {
    Valid,
    NoContent, // an attached container was expected, but the data are not in it
    SignerCertificateMissing,
    UnsupportedAlgorithm,
    BadSignature, // the signature value does not fit the signed attributes
    DataMismatch, // the data are not the data that were signed
    SignerNotTrusted,
    SignerExpired, // the signer's (or an issuer's) certificate is out of its validity period
    SignerKeyUsage, // a certificate of the chain is not meant for signing documents
    SignerRevoked, // a CRL of the trust store lists the signer's (or an issuer's) certificate
    RevocationListInvalid, // the CRL that would decide is out of date or badly signed
    ContentTypeMismatch, // the content-type attribute is missing or names another type than the content's
    WeakDigest, // MD5 or SHA-1
    WeakKey, // an RSA key under 2048 bits
    CounterSignatureInvalid, // a counter-signature does not verify
    Failed, // OpenSSL could not run the check
};

struct VerifiedSignature {
    X509Ptr Signer;
    std::optional<std::int64_t> SigningTime; // seconds since 1970, UTC
    bool FromTimeStamp = false; // SigningTime is the time of a verified signature time stamp
    std::string TimeStampNote; // why a signature time stamp was ignored (OpenSSL's reasons)
    std::vector<std::uint8_t> Content; // the data of an attached container
    // The first signer's chain as it was checked (at the time stamp's time, or now).
    X509StackPtr Chain;
};

// Checks every signer of Cms: the signature, the data, and the chain against Store with the
// S/MIME signing purpose. With DetachedData the signature is checked against those data (data
// inside Cms are ignored); without, against the data inside Cms, which are handed out in
// Signature.Content. Signature describes the first signer. Its time is that of the first
// signer's signature time stamp when the stamp verifies against Store, else its signing-time
// attribute. On a failure OpenSSL's error queue tells why. Trust, when given, is the build that
// Store belongs to: its store of the same certificates judges chains at a time stamp's time, in
// place of one made for the call.
VerifyResult VerifyCms(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>* DetachedData, X509_STORE* Store,
    VerifiedSignature& Signature, const TrustStoreBuild* Trust = nullptr);

// VerifyCms for a detached signature against a digest of the data in place of the data: every
// signer's digest algorithm must give digests of Digest's length, and its message-digest attribute
// must be Digest (DataMismatch otherwise). A signer without signed attributes cannot be checked
// against a digest (UnsupportedAlgorithm).
VerifyResult VerifyCmsDigest(CMS_ContentInfo* Cms, const std::vector<std::uint8_t>& Digest, X509_STORE* Store,
    VerifiedSignature& Signature, const TrustStoreBuild* Trust = nullptr);

} // namespace eusign
