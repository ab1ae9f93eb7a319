#include "platform/eusign/SigningKeys.h"

#include <openssl/ess.h>

namespace eusign {

namespace {

using EssSigningCertificateV2Ptr = OpenSslPtr<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;

const EVP_MD* Fetched(int Bits)
{
    // Fetched once each: an implicit fetch looks the algorithm up in the provider's store each time.
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
    static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    return Bits <= 256 ? sha256 : Bits <= 384 ? sha384 : sha512;
}

} // namespace

bool IsRsaPssKey(const EVP_PKEY* Key)
{
    return Key != nullptr && EVP_PKEY_is_a(Key, "RSA-PSS") == 1;
}

KeyFitness SigningKeyFitness(const EVP_PKEY* Key)
{
    if (Key == nullptr)
        return KeyFitness::Unsupported;
    if (EVP_PKEY_is_a(Key, "RSA") == 1 || IsRsaPssKey(Key))
        return EVP_PKEY_get_bits(Key) >= 2048 ? KeyFitness::Fit : KeyFitness::WeakRsa;
    if (EVP_PKEY_is_a(Key, "EC") == 1) {
        // Explicit curve parameters in place of a named curve: no verifier we know accepts them.
        // (A key on a token may not answer the question; it is taken as named then.)
        int explicitCurve = 0;
        return EVP_PKEY_get_int_param(Key, "decoded-from-explicit", &explicitCurve) == 1 && explicitCurve != 0
            ? KeyFitness::Unsupported
            : KeyFitness::Fit;
    }
    return KeyFitness::Unsupported;
}

const EVP_MD* SigningDigest(const EVP_PKEY* Key)
{
    if (SigningKeyFitness(Key) != KeyFitness::Fit)
        return nullptr;
    return Fetched(EVP_PKEY_is_a(Key, "EC") == 1 ? EVP_PKEY_get_bits(Key) : 256);
}

bool SigningCertificateV2(X509* Certificate, std::vector<std::uint8_t>& Der)
{
    const EssSigningCertificateV2Ptr value(
        OSSL_ESS_signing_cert_v2_new_init(Fetched(256), Certificate, nullptr, 1));
    return value && EncodeDer<ESS_SIGNING_CERT_V2>(value.get(), i2d_ESS_SIGNING_CERT_V2, Der);
}

} // namespace eusign
