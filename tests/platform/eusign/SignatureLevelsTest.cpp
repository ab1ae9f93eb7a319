// Baseline B's signed attributes, and level T's signature time stamps from a local time-stamping
// authority (`openssl ts -reply` behind a loopback HTTP handler).

#include "CadesPki.h"
#include "LoopbackTimeStampServer.h"

#include <openssl/ess.h>
#include <openssl/ts.h>

#include <functional>

using namespace eusigntest;

namespace {

using TsRequestPtr = eusign::OpenSslPtr<TS_REQ, TS_REQ_free>;

// Answers as the authority Tsa of Ca does, to the query as Forge leaves it (a forger that answers
// another query than the one asked).
LoopbackTimeStampServer::Answer Authority(
    const OpensslCa& Ca, const Issued& Tsa, std::function<void(TS_REQ*)> Forge = {})
{
    return [&Ca, &Tsa, Forge](const Bytes& Query) -> std::optional<Bytes> {
        try {
            Bytes query = Query;
            if (Forge) {
                const unsigned char* cursor = Query.data();
                const TsRequestPtr request(d2i_TS_REQ(nullptr, &cursor, static_cast<long>(Query.size())));
                if (!request)
                    return std::nullopt;
                Forge(request.get());
                eusign::EncodeDer<TS_REQ>(request.get(), i2d_TS_REQ, query);
            }
            return Ca.TimeStampReply(Tsa, query);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
}

LoopbackTimeStampServer::Answer GoodAuthority()
{
    return Authority(Cades().Ca, Cades().Tsa);
}

// The signature time-stamp token of the first signer of Der; empty when it has none.
Bytes TokenOf(const Bytes& Der)
{
    const eusign::CmsPtr cms = DecodeCms(Der);
    CMS_SignerInfo* signer = cms ? FirstSignerOf(cms.get()) : nullptr;
    const int index = signer ? CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1) : -1;
    if (index < 0)
        return {};
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, index), 0);
    const unsigned char* bytes = ASN1_STRING_get0_data(value->value.sequence);
    return Bytes(bytes, bytes + ASN1_STRING_length(value->value.sequence));
}

class SignatureLevelsTest : public CadesTest {
protected:
    void Policy(SignatureLevel Level, std::vector<std::string> Authorities,
        TimeStampFailure OnFailure = TimeStampFailure::Refuse)
    {
        SignaturePolicy policy;
        policy.Level = Level;
        policy.Authorities = std::move(Authorities);
        policy.OnFailure = OnFailure;
        policy.Timeout = std::chrono::milliseconds(3000);
        library.EUSetSignaturePolicy(policy, DirectTransport());
    }

    std::string Reasons() { return Text(library.EUGetErrorReasons().c_str()); }

    const Bytes data = SampleData(4000);
};

// Baseline B: content-type, message-digest, signing-time and ESS signing-certificate-v2, as
// OpenSSL's own structures read them; the ESS certificate identifier names the signer's
// certificate (OpenSSL's check of it against the signer's certificate passes).
TEST_F(SignatureLevelsTest, BaselineBCarriesItsFourSignedAttributes)
{
    for (const Issued* key : { &Cades().P256, &Cades().Rsa, &Cades().RsaPss }) {
        SCOPED_TRACE(key->Certificate);
        ASSERT_EQ(ReadCadesKey(*key), 0);
        const Bytes der = SignDetached(data);
        const eusign::CmsPtr cms = DecodeCms(der);
        ASSERT_TRUE(cms);
        CMS_SignerInfo* first = FirstSignerOf(cms.get());
        EXPECT_EQ(CMS_signed_get_attr_count(first), 4);
        for (const int nid : { NID_pkcs9_contentType, NID_pkcs9_messageDigest, NID_pkcs9_signingTime,
                 NID_id_smime_aa_signingCertificateV2 })
            EXPECT_GE(CMS_signed_get_attr_by_NID(first, nid, -1), 0) << OBJ_nid2sn(nid);
        EXPECT_LT(CMS_unsigned_get_attr_count(first), 0); // level B: nothing unsigned
        const int index = CMS_signed_get_attr_by_NID(first, NID_id_smime_aa_signingCertificateV2, -1);
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(first, index), 0);
        ASSERT_TRUE(value != nullptr && value->type == V_ASN1_SEQUENCE);
        const unsigned char* cursor = ASN1_STRING_get0_data(value->value.sequence);
        const eusign::OpenSslPtr<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> essCertificate(
            d2i_ESS_SIGNING_CERT_V2(nullptr, &cursor, ASN1_STRING_length(value->value.sequence)));
        ASSERT_TRUE(essCertificate);
        X509* certificate = nullptr;
        CMS_SignerInfo_get0_algs(first, nullptr, &certificate, nullptr, nullptr);
        if (certificate == nullptr) {
            CMS_set1_signers_certs(cms.get(), nullptr, 0);
            CMS_SignerInfo_get0_algs(first, nullptr, &certificate, nullptr, nullptr);
        }
        ASSERT_NE(certificate, nullptr);
        const eusign::X509StackPtr chain(sk_X509_new_null());
        ASSERT_TRUE(chain && sk_X509_push(chain.get(), certificate) == 1 && X509_up_ref(certificate) == 1);
        EXPECT_EQ(OSSL_ESS_check_signing_certs(nullptr, essCertificate.get(), chain.get(), 1), 1);
        // Another certificate does not pass for the signer's.
        const eusign::X509Ptr other = LoadCertificate(Cades().Tsa.Certificate);
        const eusign::X509StackPtr otherChain(sk_X509_new_null());
        ASSERT_TRUE(
            otherChain && sk_X509_push(otherChain.get(), other.get()) == 1 && X509_up_ref(other.get()) == 1);
        EXPECT_NE(OSSL_ESS_check_signing_certs(nullptr, essCertificate.get(), otherChain.get(), 1), 1);
    }
}

// Level T: the token is over the signature value, `openssl ts -verify` accepts it, and verifying
// our own signature gives the token's time with the time-stamp flag.
TEST_F(SignatureLevelsTest, TimeStampedSignatureCarriesATokenOverItsSignatureValue)
{
    const LoopbackTimeStampServer authority(GoodAuthority());
    Policy(SignatureLevel::T, { authority.Url() });
    ASSERT_EQ(ReadCadesKey(Cades().P256), 0);
    const Bytes der = SignDetached(data);
    ASSERT_FALSE(der.empty()) << Reasons();
    const Bytes token = TokenOf(der);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(authority.Requests(), 1);

    const std::filesystem::path folder = NewFolder("ts-verify");
    WriteBytes(folder / "token.der", token);
    WriteBytes(folder / "signature-value.bin", SignatureValue(der));
    RunOpenssl("openssl ts -verify -token_in -in " + Quoted(folder / "token.der") + " -data "
            + Quoted(folder / "signature-value.bin") + " -CAfile " + Quoted(Cades().Ca.Certificate()),
        folder / "ts-verify.log");

    ASSERT_EQ(VerifyDetached(der, data), 0) << Reasons();
    EXPECT_EQ(signer.bTimeStamp, 1);
    EXPECT_EQ(signer.bTime, 1);
    const std::time_t stamped = TokenTime(token);
    struct tm local { };
    localtime_r(&stamped, &local);
    EXPECT_EQ(signer.Time.wHour, local.tm_hour);
    EXPECT_EQ(signer.Time.wMinute, local.tm_min);

    // An attached container is time-stamped too.
    char* text = nullptr;
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(library.EUSignDataInternal(
                  1, data.data(), static_cast<std::uint32_t>(data.size()), &text, &bytes, &length),
        0);
    EXPECT_FALSE(TokenOf(Bytes(bytes, bytes + length)).empty());
}

TEST_F(SignatureLevelsTest, TheNextAuthorityAnswersWhenOneIsDown)
{
    const LoopbackTimeStampServer failing([](const Bytes&) { return std::optional<Bytes>(); });
    const LoopbackTimeStampServer authority(GoodAuthority());
    Policy(SignatureLevel::T, { LoopbackTimeStampServer::DeadUrl(), failing.Url(), authority.Url() });
    ASSERT_EQ(ReadCadesKey(Cades().P384), 0);
    const Bytes der = SignDetached(data);
    ASSERT_FALSE(der.empty()) << Reasons();
    EXPECT_FALSE(TokenOf(der).empty());
    EXPECT_EQ(failing.Requests(), 1);
    EXPECT_EQ(authority.Requests(), 1);
}

// A token's own time must fit the signature: one an hour behind its signing time or an hour ahead
// of the local clock is never embedded (the next authority answers, or the signature is refused
// with 133 when there is none); one within the clock tolerance of five minutes is.
TEST_F(SignatureLevelsTest, ATokenIsEmbeddedOnlyWhenItsTimeFitsTheSignature)
{
    InProcessAuthority skewed(Cades().Tsa);
    InProcessAuthority right(Cades().Tsa);
    const LoopbackTimeStampServer skewedServer([&skewed](const Bytes& Query) { return skewed.Reply(Query); });
    const LoopbackTimeStampServer rightServer([&right](const Bytes& Query) { return right.Reply(Query); });
    const struct {
        const char* Name;
        long Offset;
        bool Embedded;
        const char* Problem;
    } cases[] = {
        { "one hour behind", -3600, false, "на 60 хв раніше за час підпису" },
        { "one hour ahead", 3600, false, "на 60 хв пізніше за час цього комп'ютера" },
        { "four minutes behind", -240, true, "" },
        { "four minutes ahead", 240, true, "" },
    };
    ASSERT_EQ(ReadCadesKey(Cades().P256), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        skewed.SetOffset(c.Offset);

        Policy(SignatureLevel::T, { skewedServer.Url() });
        int code = -1;
        Bytes der = SignDetached(data, &code);
        const std::time_t now = std::time(nullptr);
        if (c.Embedded) {
            ASSERT_EQ(code, 0) << Reasons();
            const Bytes token = TokenOf(der);
            ASSERT_FALSE(token.empty());
            EXPECT_NEAR(static_cast<double>(TokenTime(token)), static_cast<double>(now + c.Offset), 5.0);
            if (c.Offset > 0) {
                // Certificates made for the run were not valid yet an hour before it.
                ASSERT_EQ(VerifyDetached(der, data), 0) << Reasons();
                EXPECT_EQ(signer.bTimeStamp, 1);
            }
        } else {
            EXPECT_TRUE(der.empty());
            EXPECT_EQ(code, EuSignLibrary::TimeStampUnavailable);
            EXPECT_NE(Reasons().find("Сервер позначок часу " + skewedServer.Url() + ": час позначки"),
                std::string::npos)
                << Reasons();
            EXPECT_NE(Reasons().find(c.Problem), std::string::npos) << Reasons();
        }

        // With a second authority whose clock is right: it answers when the first one's token
        // does not fit.
        const int rightBefore = rightServer.Requests();
        Policy(SignatureLevel::T, { skewedServer.Url(), rightServer.Url() });
        der = SignDetached(data, &code);
        ASSERT_EQ(code, 0) << Reasons();
        const Bytes token = TokenOf(der);
        ASSERT_FALSE(token.empty());
        EXPECT_NEAR(static_cast<double>(TokenTime(token)),
            static_cast<double>(std::time(nullptr) + (c.Embedded ? c.Offset : 0)), 5.0);
        EXPECT_EQ(rightServer.Requests(), rightBefore + (c.Embedded ? 0 : 1));
        if (!c.Embedded) {
            const std::string notice = Text(library.EUTakeSigningNotice().c_str());
            EXPECT_NE(notice.find(c.Problem), std::string::npos) << notice;
        }
    }
}

// No authority answers: by the policy, no signature (its own code), or a signature without a time
// stamp, with a notice for the journal once for the run of such signatures.
TEST_F(SignatureLevelsTest, WhenNoAuthorityAnswersThePolicyDecides)
{
    const std::string dead = LoopbackTimeStampServer::DeadUrl();
    ASSERT_EQ(ReadCadesKey(Cades().P256), 0);

    Policy(SignatureLevel::T, { dead, LoopbackTimeStampServer::DeadUrl() }, TimeStampFailure::Refuse);
    int code = 0;
    EXPECT_TRUE(SignDetached(data, &code).empty());
    EXPECT_EQ(code, EuSignLibrary::TimeStampUnavailable);
    EXPECT_NE(Reasons().find(dead), std::string::npos) << Reasons();
    EXPECT_EQ(Description(EuSignLibrary::TimeStampUnavailable),
        "Жоден сервер позначок часу не надав перевіреної позначки часу, тому підпис не створено");

    Policy(SignatureLevel::T, { dead }, TimeStampFailure::SignWithout);
    Bytes der = SignDetached(data, &code);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(TokenOf(der).empty());
    EXPECT_EQ(VerifyDetached(der, data), 0);
    const std::string notice = Text(library.EUTakeSigningNotice().c_str());
    EXPECT_EQ(notice.rfind("Підпис створено без позначки часу", 0), 0u) << notice;
    EXPECT_NE(notice.find(dead), std::string::npos) << notice;
    // Once for the run: the next failure says nothing, until a time stamp is had again.
    ASSERT_FALSE(SignDetached(data).empty());
    EXPECT_EQ(library.EUTakeSigningNotice(), "");
    {
        const LoopbackTimeStampServer authority(GoodAuthority());
        Policy(SignatureLevel::T, { authority.Url() }, TimeStampFailure::SignWithout);
        EXPECT_FALSE(TokenOf(SignDetached(data)).empty());
        EXPECT_EQ(library.EUTakeSigningNotice(), "");
    }
    Policy(SignatureLevel::T, { dead }, TimeStampFailure::SignWithout);
    ASSERT_FALSE(SignDetached(data).empty());
    EXPECT_NE(library.EUTakeSigningNotice(), "");
}

// A reply that does not verify against the query (another nonce, another imprint, a spoiled
// signature), from an authority the trust store does not know, or no reply at all, is never
// embedded: neither before the authority's certificate is known, nor once a good token from it
// has been taken (when only its signature is checked).
TEST_F(SignatureLevelsTest, AForgedReplyIsNeverEmbedded)
{
    const auto genuine = GoodAuthority();
    const struct {
        const char* Name;
        LoopbackTimeStampServer::Answer Answer;
        const char* Reason;
    } forgers[] = {
        { "another nonce",
            Authority(Cades().Ca, Cades().Tsa,
                [](TS_REQ* Request) {
                    const eusign::OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> nonce(ASN1_INTEGER_new());
                    ASN1_INTEGER_set(nonce.get(), 12345);
                    TS_REQ_set_nonce(Request, nonce.get());
                }),
            "nonce mismatch" },
        { "another imprint",
            Authority(Cades().Ca, Cades().Tsa,
                [](TS_REQ* Request) {
                    ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(Request));
                    std::vector<unsigned char> changed(ASN1_STRING_get0_data(digest),
                        ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
                    changed[0] ^= 0xFF;
                    ASN1_OCTET_STRING_set(digest, changed.data(), static_cast<int>(changed.size()));
                }),
            "message imprint mismatch" },
        { "a spoiled signature value",
            [genuine](const Bytes& Query) {
                // The reply ends with the token's signature value: its last byte changed.
                std::optional<Bytes> reply = genuine(Query);
                if (reply)
                    reply->back() ^= 0x01;
                return reply;
            },
            "" },
        { "an authority of an untrusted CA", Authority(Cades().OtherCa, Cades().UntrustedTsa),
            "certificate verify error" },
        { "a reply that is no time-stamp reply",
            [](const Bytes&) {
                return std::optional<Bytes>(Bytes { 0x30, 0x03, 0x02, 0x01, 0x00 });
            },
            "" },
    };
    ASSERT_EQ(ReadCadesKey(Cades().Rsa), 0);
    for (const bool known : { false, true }) {
        if (known) {
            const LoopbackTimeStampServer authority(genuine);
            Policy(SignatureLevel::T, { authority.Url() });
            ASSERT_FALSE(TokenOf(SignDetached(data)).empty()) << Reasons();
        }
        for (const auto& forger : forgers) {
            SCOPED_TRACE(std::string(forger.Name) + (known ? ", authority known" : ""));
            const LoopbackTimeStampServer authority(forger.Answer);
            Policy(SignatureLevel::T, { authority.Url() }, TimeStampFailure::Refuse);
            int code = 0;
            EXPECT_TRUE(SignDetached(data, &code).empty());
            EXPECT_EQ(code, EuSignLibrary::TimeStampUnavailable);
            EXPECT_EQ(authority.Requests(), 1);
            EXPECT_NE(Reasons().find(forger.Reason), std::string::npos) << Reasons();

            Policy(SignatureLevel::T, { authority.Url() }, TimeStampFailure::SignWithout);
            const Bytes der = SignDetached(data, &code);
            ASSERT_EQ(code, 0);
            EXPECT_TRUE(TokenOf(der).empty());
        }
    }
}

// Our B and T signatures pass two independent CMS implementations: `openssl cms -verify` and
// GnuPG's `gpgsm --verify` (the latter skipped only where gpgsm is not installed).
TEST_F(SignatureLevelsTest, OpensslAndGpgsmVerifyOurBAndTSignatures)
{
    const LoopbackTimeStampServer authority(GoodAuthority());
    const std::filesystem::path folder = NewFolder("external-verifiers");
    bool gpgsmRan = false;
    for (const Issued* key : { &Cades().P256, &Cades().P384, &Cades().Rsa }) {
        ASSERT_EQ(ReadCadesKey(*key), 0);
        for (const SignatureLevel level : { SignatureLevel::B, SignatureLevel::T }) {
            SCOPED_TRACE(key->Certificate + (level == SignatureLevel::B ? " B" : " T"));
            Policy(level, { authority.Url() });
            const Bytes der = SignDetached(data);
            ASSERT_FALSE(der.empty()) << Reasons();
            EXPECT_EQ(TokenOf(der).empty(), level == SignatureLevel::B);
            EXPECT_TRUE(OpensslVerifies(folder, der, data, Cades().Ca.Certificate()));
            const std::optional<bool> gpgsm = GpgsmVerifies(folder, der, data, Cades().Ca.Certificate());
            if (gpgsm) {
                gpgsmRan = true;
                const Bytes log = ReadBytes(folder / "gpgsm.log");
                EXPECT_TRUE(*gpgsm) << std::string(log.begin(), log.end());
            }
        }
    }
    if (!gpgsmRan)
        GTEST_SKIP() << "gpgsm is not installed: only openssl checked the signatures";
}

} // namespace
