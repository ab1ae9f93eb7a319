// Which keys sign, with which algorithms, and which signatures verification refuses.

#include "CadesPki.h"

#include <openssl/pkcs7.h>

#include <fstream>

using namespace eusigntest;

namespace {

struct SigningCase {
    const char* Name;
    const Issued& (*Key)();
    int DigestNid;
    int SignatureNid;
};

const SigningCase SigningCases[] = {
    { "P-256", []() -> const Issued& { return Cades().P256; }, NID_sha256, NID_ecdsa_with_SHA256 },
    { "P-384", []() -> const Issued& { return Cades().P384; }, NID_sha384, NID_ecdsa_with_SHA384 },
    { "P-521", []() -> const Issued& { return Cades().P521; }, NID_sha512, NID_ecdsa_with_SHA512 },
    { "RSA-2048", []() -> const Issued& { return Cades().Rsa; }, NID_sha256, NID_rsaEncryption },
    { "RSA-PSS", []() -> const Issued& { return Cades().RsaPss; }, NID_sha256, NID_rsassaPss },
};

// The digest follows the key, an RSA-PSS key signs with RSASSA-PSS and its parameters, and each
// signature verifies with `openssl cms -verify` and with the library itself.
TEST_F(CadesTest, EachKeySignsWithItsOwnDigestAndAlgorithm)
{
    const Bytes data = SampleData(5000);
    for (const SigningCase& c : SigningCases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(ReadCadesKey(c.Key()), 0) << Description(ReadCadesKey(c.Key()));
        const Bytes der = SignDetached(data);
        ASSERT_FALSE(der.empty());
        const eusign::CmsPtr cms = DecodeCms(der);
        ASSERT_TRUE(cms);
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature = nullptr;
        CMS_SignerInfo_get0_algs(FirstSignerOf(cms.get()), nullptr, nullptr, &digest, &signature);
        const ASN1_OBJECT* digestObject = nullptr;
        const ASN1_OBJECT* signatureObject = nullptr;
        const void* parameters = nullptr;
        int parametersType = 0;
        X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
        X509_ALGOR_get0(&signatureObject, &parametersType, &parameters, signature);
        EXPECT_EQ(OBJ_obj2nid(digestObject), c.DigestNid);
        EXPECT_EQ(OBJ_obj2nid(signatureObject), c.SignatureNid);
        if (c.SignatureNid == NID_rsassaPss) {
            // RFC 4056: the parameters name the hash, MGF1 with the same hash, and the salt length.
            EXPECT_EQ(parametersType, V_ASN1_SEQUENCE);
        }
        EXPECT_TRUE(OpensslVerifies(Cades().Root, der, data, Cades().Ca.Certificate()))
            << ReadBytes(Cades().Root / "verify.log").size();
        EXPECT_EQ(VerifyDetached(der, data), 0) << Text(library.EUGetErrorReasons().c_str());
    }
}

// Keys whose signatures no one would accept are refused when read, each with its own code.
TEST_F(CadesTest, KeysThatCannotSignWellAreRefusedAtReading)
{
    const struct {
        const char* Name;
        const Issued& Key;
        int Code;
        const char* Text;
    } cases[] = {
        { "Ed25519", Cades().Ed25519, EuSignLibrary::KeyAlgorithmUnsupported,
            "Алгоритм цього ключа не підтримується для створення підпису" },
        { "Ed448", Cades().Ed448, EuSignLibrary::KeyAlgorithmUnsupported,
            "Алгоритм цього ключа не підтримується для створення підпису" },
        { "RSA-1024", Cades().Rsa1024, EuSignLibrary::WeakRsaKey,
            "Ключ RSA коротший за 2048 біт і не вважається надійним для підпису" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(ReadCadesKey(Cades().P256), 0);
        EXPECT_EQ(ReadCadesKey(c.Key), c.Code);
        EXPECT_EQ(Description(c.Code), c.Text);
        // The key read before is gone too: nothing signs after a refused read.
        EXPECT_EQ(library.EUIsPrivateKeyReaded(), 0);
        int code = 0;
        EXPECT_TRUE(SignDetached(SampleData(10), &code).empty());
        EXPECT_EQ(code, EuSignLibrary::NoKeyRead);
    }
}

// A detached signature by Signer over Data whose eContentType names another type than the one its
// content-type attribute signed: the signature value still fits the signed attributes.
Bytes WithOtherContentType(const Bytes& Der)
{
    const eusign::CmsPtr cms = DecodeCms(Der);
    if (!cms || CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) != 1)
        throw std::runtime_error("CMS_set1_eContentType");
    return EncodeCms(cms.get());
}

// Der with a counter-signature by Signer over its first signer's signature value; Broken spoils
// the counter-signature's own signature value.
Bytes WithCounterSignature(const Bytes& Der, const Issued& Signer, bool Broken)
{
    const eusign::CmsPtr cms = DecodeCms(Der);
    const eusign::EvpPkeyPtr key = LoadKey(Signer.Key);
    const eusign::X509Ptr certificate = LoadCertificate(Signer.Certificate);
    if (!cms || !key || !certificate)
        throw std::runtime_error("counter-signature inputs");
    CMS_SignerInfo* signer = FirstSignerOf(cms.get());
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    unsigned char digest[32];
    const eusign::OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> counter(PKCS7_SIGNER_INFO_new());
    if (!counter || PKCS7_SIGNER_INFO_set(counter.get(), certificate.get(), key.get(), EVP_sha256()) != 1
        || EVP_Digest(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)),
               digest, nullptr, EVP_sha256(), nullptr)
            != 1
        || PKCS7_add1_attrib_digest(counter.get(), digest, sizeof digest) != 1
        || PKCS7_add0_attrib_signing_time(counter.get(), nullptr) != 1
        || PKCS7_SIGNER_INFO_sign(counter.get()) != 1)
        throw std::runtime_error("counter-signature");
    if (Broken) {
        ASN1_OCTET_STRING* signature = counter->enc_digest;
        std::vector<unsigned char> spoiled(ASN1_STRING_get0_data(signature),
            ASN1_STRING_get0_data(signature) + ASN1_STRING_length(signature));
        spoiled[spoiled.size() / 2] ^= 0x01;
        ASN1_OCTET_STRING_set(signature, spoiled.data(), static_cast<int>(spoiled.size()));
    }
    Bytes counterDer;
    if (!eusign::EncodeDer<PKCS7_SIGNER_INFO>(counter.get(), i2d_PKCS7_SIGNER_INFO, counterDer)
        || CMS_unsigned_add1_attr_by_NID(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE,
               counterDer.data(), static_cast<int>(counterDer.size()))
            != 1
        || CMS_add1_cert(cms.get(), certificate.get()) != 1)
        throw std::runtime_error("counter-signature attribute");
    return EncodeCms(cms.get());
}

// What a careful relying party refuses, each with its code; the same signature made soundly (and a
// sound counter-signature) passes.
TEST_F(CadesTest, VerificationRefusesWeakOrInconsistentSignatures)
{
    const CadesPki& pki = Cades();
    const Bytes data = SampleData(3000);
    const Bytes sound = OpensslSign(pki.Root, pki.P256, data);
    const struct {
        const char* Name;
        Bytes Signature;
        int Code;
    } cases[] = {
        { "sound", sound, 0 },
        { "content-type attribute differs from the content's type", WithOtherContentType(sound),
            EuSignLibrary::ContentTypeMismatch },
        { "SHA-1", OpensslSign(pki.Root, pki.P256, data, "-md sha1"), EuSignLibrary::WeakDigest },
        { "MD5", OpensslSign(pki.Root, pki.Rsa, data, "-md md5"), EuSignLibrary::WeakDigest },
        { "RSA-1024", OpensslSign(pki.Root, pki.Rsa1024, data), EuSignLibrary::WeakRsaKey },
        { "sound counter-signature", WithCounterSignature(sound, pki.Rsa, false), 0 },
        { "broken counter-signature", WithCounterSignature(sound, pki.Rsa, true),
            EuSignLibrary::CounterSignatureInvalid },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int code = VerifyDetached(c.Signature, data);
        EXPECT_EQ(code, c.Code) << Text(library.EUGetErrorReasons().c_str());
        if (c.Code == EuSignLibrary::CounterSignatureInvalid) {
            EXPECT_NE(Text(library.EUGetErrorReasons().c_str()).find("counter-signature 1 is broken"),
                std::string::npos)
                << Text(library.EUGetErrorReasons().c_str());
        }
    }
    EXPECT_EQ(Description(EuSignLibrary::ContentTypeMismatch),
        "Атрибут типу вмісту в підписі не відповідає типу підписаних даних");
    EXPECT_EQ(
        Description(EuSignLibrary::CounterSignatureInvalid), "Контрпідпис (підпис на підписі) недійсний");
}

// A valid Ed25519 signature (RFC 8419) made by GnuTLS's certtool is reported as an algorithm the
// library does not support, never as a bad signature.
TEST_F(CadesTest, AnEd25519SignatureIsReportedUnsupported)
{
    if (!Installed("certtool"))
        GTEST_SKIP() << "certtool (gnutls-bin) is not installed";
    const CadesPki& pki = Cades();
    const std::filesystem::path folder = NewFolder("certtool");
    const Bytes data = SampleData(1000);
    WriteBytes(folder / "data.bin", data);
    RunOpenssl("certtool --p7-detached-sign --p7-time --outder --load-privkey " + Quoted(pki.Ed25519.Key)
            + " --load-certificate " + Quoted(pki.Ed25519.Certificate) + " --infile "
            + Quoted(folder / "data.bin") + " --outfile " + Quoted(folder / "signature.der"),
        folder / "certtool.log");
    const Bytes signature = ReadBytes(folder / "signature.der");
    // certtool itself accepts it.
    RunOpenssl("certtool --p7-verify --inder --load-ca-certificate " + Quoted(pki.Ca.Certificate())
            + " --infile " + Quoted(folder / "signature.der") + " --load-data " + Quoted(folder / "data.bin"),
        folder / "certtool-verify.log");
    EXPECT_EQ(VerifyDetached(signature, data), EuSignLibrary::UnsupportedAlgorithm);
    EXPECT_EQ(Description(EuSignLibrary::UnsupportedAlgorithm), "Алгоритм підпису не підтримується");
}

} // namespace
