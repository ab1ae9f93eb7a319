// Signing a digest the caller made of its document, and checking a signature against one.

#include "CadesPki.h"
#include "LoopbackTimeStampServer.h"

#include <openssl/evp.h>

using namespace eusigntest;

namespace {

struct DigestCase {
    const char* Name;
    const EVP_MD* (*Digest)();
    int DigestNid;
    int EcSignatureNid;
};

const DigestCase Digests[] = {
    { "SHA-256", EVP_sha256, NID_sha256, NID_ecdsa_with_SHA256 },
    { "SHA-384", EVP_sha384, NID_sha384, NID_ecdsa_with_SHA384 },
    { "SHA-512", EVP_sha512, NID_sha512, NID_ecdsa_with_SHA512 },
};

Bytes DigestOf(const Bytes& Data, const EVP_MD* Digest)
{
    Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(Digest)));
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), digest.data(), &length, Digest, nullptr), 1);
    return digest;
}

class HashSigningTest : public CadesTest {
protected:
    // The DER of a signature over Digest, or empty with the code in Code.
    Bytes SignHash(const Bytes& Digest, int* Code = nullptr)
    {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        const int code = library.EUSignHash(
            Digest.data(), static_cast<std::uint32_t>(Digest.size()), &text, &bytes, &length);
        if (Code != nullptr)
            *Code = code;
        return code == 0 ? Bytes(bytes, bytes + length) : Bytes();
    }
    int VerifyHash(const Bytes& Digest, const Bytes& Der)
    {
        library.EUFreeSignInfo(&signer);
        return library.EUVerifyHash(Digest.data(), static_cast<std::uint32_t>(Digest.size()),
            eusign::EncodeBase64(Der.data(), Der.size()).c_str(), nullptr, 0, &signer);
    }
    std::string Reasons() { return Text(library.EUGetErrorReasons().c_str()); }

    const Bytes data = SampleData(300000);
};

// Every key signs every digest: the digest algorithm is the one the digest's length names, the
// signature algorithm the key's with that digest, the signed attributes those of a signature over
// the data; `openssl cms -verify` accepts it against the data, and so does the library, both
// against the data and against the digest.
TEST_F(HashSigningTest, EachKeySignsEachDigestAsItWouldSignTheData)
{
    const struct {
        const char* Name;
        const Issued& Key;
        int SignatureNid; // 0: the EC signature of the digest
    } keys[] = { { "P-256", Cades().P256, 0 }, { "P-384", Cades().P384, 0 }, { "P-521", Cades().P521, 0 },
        { "RSA-2048", Cades().Rsa, NID_rsaEncryption }, { "RSA-PSS", Cades().RsaPss, NID_rsassaPss } };
    for (const auto& key : keys) {
        ASSERT_EQ(ReadCadesKey(key.Key), 0) << key.Name;
        for (const DigestCase& digestCase : Digests) {
            SCOPED_TRACE(std::string(key.Name) + " " + digestCase.Name);
            const Bytes digest = DigestOf(data, digestCase.Digest());
            const Bytes der = SignHash(digest);
            ASSERT_FALSE(der.empty()) << Reasons();
            const eusign::CmsPtr cms = DecodeCms(der);
            ASSERT_TRUE(cms);
            EXPECT_EQ(
                CMS_get0_content(cms.get()) == nullptr ? nullptr : *CMS_get0_content(cms.get()), nullptr)
                << "detached";
            CMS_SignerInfo* first = FirstSignerOf(cms.get());
            X509_ALGOR* digestAlgorithm = nullptr;
            X509_ALGOR* signatureAlgorithm = nullptr;
            CMS_SignerInfo_get0_algs(first, nullptr, nullptr, &digestAlgorithm, &signatureAlgorithm);
            EXPECT_EQ(OBJ_obj2nid(digestAlgorithm->algorithm), digestCase.DigestNid);
            EXPECT_EQ(OBJ_obj2nid(signatureAlgorithm->algorithm),
                key.SignatureNid != 0 ? key.SignatureNid : digestCase.EcSignatureNid);
            EXPECT_EQ(CMS_signed_get_attr_count(first), 4);
            for (const int nid : { NID_pkcs9_contentType, NID_pkcs9_messageDigest, NID_pkcs9_signingTime,
                     NID_id_smime_aa_signingCertificateV2 })
                EXPECT_GE(CMS_signed_get_attr_by_NID(first, nid, -1), 0) << OBJ_nid2sn(nid);
            EXPECT_TRUE(OpensslVerifies(Cades().Root, der, data, Cades().Ca.Certificate()));
            EXPECT_EQ(VerifyDetached(der, data), 0) << Reasons();
            EXPECT_EQ(VerifyHash(digest, der), 0) << Reasons();
            EXPECT_EQ(Text(signer.SubjectCN), Text(owner.OwnerName));
        }
    }
}

// A signature over a digest is stamped like any other: the level's path is the same.
TEST_F(HashSigningTest, ATimeStampedLevelStampsADigestsSignature)
{
    const LoopbackTimeStampServer authority([](const Bytes& Query) -> std::optional<Bytes> {
        try {
            return Cades().Ca.TimeStampReply(Cades().Tsa, Query);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    SignaturePolicy policy;
    policy.Level = SignatureLevel::T;
    policy.Authorities = { authority.Url() };
    library.EUSetSignaturePolicy(policy, DirectTransport());
    ASSERT_EQ(ReadCadesKey(Cades().P256), 0);
    const Bytes digest = DigestOf(data, EVP_sha256());
    const Bytes der = SignHash(digest);
    ASSERT_FALSE(der.empty()) << Reasons();
    EXPECT_EQ(authority.Requests(), 1);
    ASSERT_EQ(VerifyHash(digest, der), 0) << Reasons();
    EXPECT_EQ(signer.bTimeStamp, 1);

    // With no authority answering, the policy refuses it as it refuses any signature.
    policy.Authorities = { LoopbackTimeStampServer::DeadUrl() };
    library.EUSetSignaturePolicy(policy, DirectTransport());
    int code = 0;
    EXPECT_TRUE(SignHash(digest, &code).empty());
    EXPECT_EQ(code, EuSignLibrary::TimeStampUnavailable);
}

// What a digest cannot be signed or checked with, and a signature that is not over the digest.
TEST_F(HashSigningTest, RefusedDigestsAndSignatures)
{
    int code = 0;
    const Bytes digest = DigestOf(data, EVP_sha256());
    EXPECT_TRUE(SignHash(digest, &code).empty());
    EXPECT_EQ(code, EuSignLibrary::NoKeyRead);
    ASSERT_EQ(ReadCadesKey(Cades().P256), 0);
    for (const std::size_t length : { 0, 1, 20, 31, 33, 47, 63, 65 }) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(SignHash(Bytes(length, 0x5A), &code).empty());
        EXPECT_EQ(code, EuSignLibrary::BadParameter);
    }
    const Bytes der = SignHash(digest);
    ASSERT_FALSE(der.empty());

    Bytes other = data;
    other[other.size() / 2] ^= 1;
    const struct {
        const char* Name;
        Bytes Digest;
        int Code;
    } checks[] = {
        { "another document's digest", DigestOf(other, EVP_sha256()), EuSignLibrary::DataMismatch },
        { "the document's digest by another algorithm", DigestOf(data, EVP_sha512()),
            EuSignLibrary::DataMismatch },
        { "a length that names no digest", Bytes(digest.begin(), digest.begin() + 20),
            EuSignLibrary::BadParameter },
    };
    for (const auto& check : checks) {
        SCOPED_TRACE(check.Name);
        EXPECT_EQ(VerifyHash(check.Digest, der), check.Code);
        EXPECT_EQ(signer.Filled, 0);
    }
    // A signature over the data is checked against the data's digest as well.
    EXPECT_EQ(VerifyHash(digest, SignDetached(data)), 0) << Reasons();
    EXPECT_EQ(library.EUVerifyHash(digest.data(), 32, "MIIB@@@@", nullptr, 0, &signer),
        EuSignLibrary::MalformedBase64);
}

} // namespace
