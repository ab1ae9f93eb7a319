/*
 * Signs the same data twice, once through OpenSSL's CMS and once through SignedDataWriter, and
 * requires equal bytes for a spread of content lengths and container forms. Keys come out of
 * PKCS#12 test files by way of Read, and the other helpers decode a container, pick its signer,
 * read its signing time and encode it again. OpenSSL has to sign first, because the time found in
 * its result is handed to the writer. Two further tests cover how signing times are encoded at the
 * edges of the UTCTime range, and the path taken by a key for which no writer exists.
 */
#include "platform/eusign/SignedDataWriter.h"
#include "EuSignTestSupport.h"
#include "platform/eusign/CmsSignature.h"
#include "platform/eusign/KeyFile.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>

namespace {

using eusign::KeyMaterial;
using namespace eusigntest;
using Bytes = std::vector<std::uint8_t>;

KeyMaterial Read(const KeyFiles& Files)
{
    KeyMaterial material;
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns one. A failure is recorded and the material is still returned, so
    // callers check what they need from it.
    EXPECT_EQ(eusign::DecodeKeyFile(ReadBytes(Files.Pkcs12), Pki().Password, material),
        eusign::KeyFileResult::Read);
    return material;
}

eusign::CmsPtr Decode(const Bytes& Der)
{
    // d2i moves the pointer it is given past what it has read, so it gets a copy. The result is
    // null when Der does not parse, which callers assert on.
    const unsigned char* cursor = Der.data();
    return eusign::CmsPtr(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Der.size())));
}

// The signer is borrowed from Cms and must not be freed or used after Cms is gone, so callers keep
// the CmsPtr in a named variable.
CMS_SignerInfo* FirstSigner(CMS_ContentInfo* Cms)
{
    return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(Cms), 0);
}

std::time_t SigningTime(CMS_ContentInfo* Cms)
{
    CMS_SignerInfo* signer = FirstSigner(Cms);
    const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, index), 0);
    struct tm time { };
    // The union members of ASN1_TYPE are all pointers, and ASN1_TIME_to_tm goes by the string's
    // own type, so utctime serves here for a GeneralizedTime too.
    if (value == nullptr || ASN1_TIME_to_tm(value->value.utctime, &time) != 1)
        return 0;
    // The fields are in UTC; mktime would read them as local time and shift the result by the
    // zone's offset.
    return timegm(&time);
}

Bytes Encode(CMS_ContentInfo* Cms)
{
    // The first call, with a null output, only gives the length. The second writes and advances
    // the cursor, which is why the vector's own pointer is not passed.
    Bytes der(static_cast<std::size_t>(i2d_CMS_ContentInfo(Cms, nullptr)));
    unsigned char* cursor = der.data();
    i2d_CMS_ContentInfo(Cms, &cursor);
    return der;
}

struct Shape {
    const char* Name;
    std::size_t Length;
    bool Detached;
    bool Certificates;
};

// The lengths exercise different DER length forms: a content of 7000 bytes has the length 82 1B
// 58, one of 70000 needs a third byte, 83 01 11 70. Zero length tells empty attached content from
// content left out.
const Shape Shapes[] = {
    { "detached with certificates", 7000, true, true },
    { "attached with certificates", 7000, false, true },
    { "attached without certificates", 300, false, false },
    { "detached, no data", 0, true, true },
    { "attached, no data", 0, false, true },
    { "attached, long lengths", 70000, false, true },
};

// Our SignedData is OpenSSL's byte for byte: for RSA, whose signatures are deterministic, the whole
// DER; for EC, whose signatures are not, the DER once OpenSSL's signature value is put in ours.
// Both keys come with their CA certificate, so the certificates' SET OF has two to order.
TEST(SignedDataWriterTest, WritesWhatOpensslsCmsWrites)
{
    for (const KeyFiles* files : { &Pki().Rsa, &Pki().Ec }) {
        KeyMaterial key = Read(*files);
        ASSERT_TRUE(key.Chain && sk_X509_num(key.Chain.get()) == 1);
        // One writer serves every shape of its key, so anything carried over from one signature to
        // the next would show as a difference.
        const auto writer = eusign::SignedDataWriter::For(key);
        ASSERT_TRUE(writer);
        const bool rsa = files == &Pki().Rsa;
        for (const Shape& shape : Shapes) {
            SCOPED_TRACE(std::string(rsa ? "RSA, " : "EC, ") + shape.Name);
            const Bytes data = SampleData(shape.Length);
            Bytes theirs;
            ASSERT_TRUE(eusign::SignCmsWithOpenSsl(
                key, data.data(), data.size(), shape.Detached, shape.Certificates, theirs));
            const eusign::CmsPtr theirCms = Decode(theirs);
            ASSERT_TRUE(theirCms);
            Bytes ours;
            // Passing OpenSSL's signing time keeps the comparison independent of the clock: a
            // second that ticks over between the two signatures would otherwise change the signed
            // attributes.
            ASSERT_TRUE(writer->Sign(data.data(), data.size(), shape.Detached, shape.Certificates,
                SigningTime(theirCms.get()), ours));
            if (rsa) {
                EXPECT_EQ(ours, theirs);
                continue;
            }
            const eusign::CmsPtr ourCms = Decode(ours);
            ASSERT_TRUE(ourCms);
            // What OpenSSL reads from ours, it writes again unchanged: ours is DER already.
            EXPECT_EQ(Encode(ourCms.get()), ours);
            // An ECDSA value is itself DER and may differ in length between two signatures, so the
            // lengths around it can change as well. Encoding the structure again brings them in
            // line, which patching the bytes in place would not.
            const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(FirstSigner(theirCms.get()));
            ASSERT_EQ(ASN1_STRING_set(CMS_SignerInfo_get0_signature(FirstSigner(ourCms.get())),
                          ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature)),
                1);
            EXPECT_EQ(Encode(ourCms.get()), theirs);
        }
    }
}

// The signing time as CMS writes it: UTCTime from 1950 to 2049, GeneralizedTime before and after.
TEST(SignedDataWriterTest, SigningTimesOutside1950To2049AreGeneralizedTimes)
{
    KeyMaterial key = Read(Pki().Rsa);
    const auto writer = eusign::SignedDataWriter::For(key);
    ASSERT_TRUE(writer);
    const Bytes data = SampleData(10);
    // The first four values sit on both sides of the two limits: 2524607999 is the last second of
    // 2049 and -631152000 the first of 1950. The fifth, 29 February 2024 at 12:34:56, checks a
    // leap day.
    for (const auto& [time, text] : { std::pair<std::time_t, std::string>(2524607999, "491231235959Z"),
             std::pair<std::time_t, std::string>(2524608000, "20500101000000Z"),
             std::pair<std::time_t, std::string>(-631152001, "19491231235959Z"),
             std::pair<std::time_t, std::string>(-631152000, "500101000000Z"),
             std::pair<std::time_t, std::string>(1709210096, "240229123456Z") }) {
        Bytes der;
        // Signed without certificates, so that a validity date in one of them cannot be taken for
        // the signing time in the search below.
        ASSERT_TRUE(writer->Sign(data.data(), data.size(), true, false, time, der));
        const std::string written(der.begin(), der.end());
        EXPECT_NE(written.find(text), std::string::npos) << text;
        const eusign::CmsPtr cms = Decode(der);
        ASSERT_TRUE(cms);
        EXPECT_EQ(SigningTime(cms.get()), time);
    }
}

// An RSA-PSS key has no writer: SignCms signs it through OpenSSL's CMS, with RSASSA-PSS as its
// signature algorithm (not rsaEncryption, which would make a signature no one verifies).
TEST(SignedDataWriterTest, OtherKeysAreSignedThroughOpensslsCms)
{
    KeyMaterial key;
    const eusign::EvpPkeyCtxPtr generator(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
    EVP_PKEY* generated = nullptr;
    ASSERT_TRUE(generator && EVP_PKEY_keygen_init(generator.get()) == 1
        && EVP_PKEY_CTX_set_rsa_keygen_bits(generator.get(), 2048) == 1
        && EVP_PKEY_generate(generator.get(), &generated) == 1);
    // From here key owns the generated key, which the generator had returned through a raw
    // pointer.
    key.Key.reset(generated);
    ASSERT_TRUE(key.Key);
    // A minimal self-signed certificate. The subject is filled before it is copied as the issuer,
    // and signing comes last because it covers all the fields set before it.
    key.Certificate.reset(X509_new());
    X509* certificate = key.Certificate.get();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>("E"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key.Key.get());
    ASSERT_GT(X509_sign(certificate, key.Key.get(), EVP_sha256()), 0);
    EXPECT_FALSE(eusign::SignedDataWriter::For(key));

    const Bytes data = SampleData(100);
    Bytes der;
    ASSERT_TRUE(eusign::SignCms(key, data.data(), data.size(), true, true, der));
    // SignCms looked for a writer by itself and recorded the attempt, although none was found; the
    // empty Writer shows that the signature came by the other path.
    EXPECT_TRUE(key.WriterTried);
    EXPECT_FALSE(key.Writer);
    const eusign::CmsPtr cms = Decode(der);
    ASSERT_TRUE(cms);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signed);
    X509_ALGOR* algorithm = nullptr;
    // The algorithm is borrowed from cms, as is the object taken from it, so neither is freed
    // here.
    CMS_SignerInfo_get0_algs(FirstSigner(cms.get()), nullptr, nullptr, nullptr, &algorithm);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(object), NID_rsassaPss);
}

} // namespace
