// Complete long-term signatures on a two-level PKI (root, issuing CA, authority and responders made
// for the run): the evidence of every certificate of the signer's chain and of the authority's, but
// the root, issued after the time stamp and carried once; what each revocation policy does without
// some of it; a clean baseline B signature when no time stamp is had; the journal's runs of
// failures; and what a stale answer does to a verification under each policy. The SignedData is
// read back with OpenSSL's own structures (CarriedEvidence), not the library's reader.

#include "CarriedEvidence.h"
#include "TwoLevelPki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace fs = std::filesystem;
using namespace eusigntest;
using testing::HasSubstr;

namespace {

constexpr std::time_t Tolerance = 300;

Bytes Der(X509* Certificate)
{
    Bytes der;
    eusign::EncodeDer<X509>(Certificate, i2d_X509, der);
    return der;
}

Bytes Der(const std::string& PemFile)
{
    return Der(LoadCertificate(PemFile).get());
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

// The OCSP responses of Carried about Certificate (PEM file) issued by Issuer (PEM file).
std::vector<OCSP_RESPONSE*> ResponsesAbout(
    const CarriedEvidence& Carried, const std::string& Certificate, const std::string& Issuer)
{
    const eusign::X509Ptr certificate = LoadCertificate(Certificate);
    const eusign::X509Ptr issuer = LoadCertificate(Issuer);
    std::vector<OCSP_RESPONSE*> about;
    for (const eusign::OcspResponsePtr& response : Carried.OcspResponses)
        if (OcspResponseIsAbout(response.get(), certificate.get(), issuer.get()))
            about.push_back(response.get());
    return about;
}

// How many lines a notice has.
std::size_t Lines(const std::string& Notice)
{
    return Notice.empty() ? 0 : static_cast<std::size_t>(std::count(Notice.begin(), Notice.end(), '\n')) + 1;
}

class LongTermEvidenceTest : public TwoLevelTest { };

// Level LT on the two-level PKI: the certificates hold both chains once each, the crls an OCSP
// response for the signer, the issuing CA (from the root's responder) and the authority, none for
// the root; each issued after the time stamp (less the clock tolerance). openssl and the library,
// offline, take the signature.
TEST_F(LongTermEvidenceTest, BothChainsAndTheirEvidenceAreCarriedOnce)
{
    const TwoLevelPki& pki = TwoLevel();
    Policy(SignatureLevel::LT);
    for (const Issued* key : { &pki.P256, &pki.P384, &pki.Rsa }) {
        SCOPED_TRACE(key->Certificate);
        ASSERT_EQ(ReadTwoLevelKey(*key), 0);
        int code = -1;
        const Bytes der = Sign(data, code);
        ASSERT_EQ(code, 0) << Reasons();
        const Bytes token = TokenOf(der);
        ASSERT_FALSE(token.empty());
        const std::time_t stampTime = TokenTime(token);

        const CarriedEvidence carried = ReadCarriedEvidence(der);
        EXPECT_EQ(carried.Version, 5);
        std::vector<Bytes> certificates;
        for (const eusign::X509Ptr& certificate : carried.Certificates)
            certificates.push_back(Der(certificate.get()));
        std::vector<Bytes> expected { Der(key->Certificate), Der(pki.Ca.Certificate()),
            Der(pki.RootCa.Certificate()), Der(pki.Tsa.Certificate) };
        std::sort(certificates.begin(), certificates.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(certificates, expected) << "both chains, each certificate once";

        EXPECT_TRUE(carried.Crls.empty());
        EXPECT_EQ(carried.OtherFormats, 0);
        ASSERT_EQ(carried.OcspResponses.size(), 3u);
        EXPECT_EQ(ResponsesAbout(carried, key->Certificate, pki.Ca.Certificate()).size(), 1u);
        EXPECT_EQ(ResponsesAbout(carried, pki.Tsa.Certificate, pki.Ca.Certificate()).size(), 1u);
        EXPECT_EQ(ResponsesAbout(carried, pki.Ca.Certificate(), pki.RootCa.Certificate()).size(), 1u);
        for (const eusign::OcspResponsePtr& response : carried.OcspResponses)
            EXPECT_GE(OcspProducedAt(response.get()), stampTime - Tolerance);

        const fs::path folder = NewFolder("lt-two-level");
        EXPECT_TRUE(OpensslVerifies(folder, der, data, pki.RootCa.Certificate()));
        EuSignLibrary offline;
        ASSERT_EQ(offline.EUInitialize(), 0);
        SignaturePolicy hard;
        hard.Revocation = RevocationMode::Hard;
        offline.EUSetSignaturePolicy(hard, DirectTransport());
        EXPECT_EQ(Verify(offline, der, data), 0) << Text(offline.EUGetErrorReasons().c_str());
    }
}

// A cached answer made before the time stamp (here ten minutes before, by a responder whose clock
// is behind, cached by a signature at level B) is fetched again for the LT evidence; an answer
// fetched after the time stamp serves the next signature from the cache.
TEST_F(LongTermEvidenceTest, EvidenceIsIssuedAfterTheTimeStampEvenWithAWarmCache)
{
    if (!Installed("faketime"))
        GTEST_SKIP() << "faketime is not installed";
    TwoLevelPki& pki = TwoLevel();
    pki.Server.ServeOcsp("/ca-ocsp", pki.CaAnswersItself("-nmin 60", "faketime -f -10m"));
    Policy(SignatureLevel::B);
    ASSERT_EQ(ReadTwoLevelKey(pki.P256), 0);
    int code = -1;
    ASSERT_FALSE(Sign(data, code).empty()) << Reasons();
    const int asked = pki.Server.Requests("/ca-ocsp");

    pki.Server.ServeOcsp("/ca-ocsp", pki.CaAnswers());
    Policy(SignatureLevel::LT);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the cached answer is older than the time stamp" : "the cache is fresh");
        const Bytes der = Sign(data, code);
        ASSERT_EQ(code, 0) << Reasons();
        const std::time_t stampTime = TokenTime(TokenOf(der));
        const CarriedEvidence carried = ReadCarriedEvidence(der);
        const std::vector<OCSP_RESPONSE*> signers
            = ResponsesAbout(carried, pki.P256.Certificate, pki.Ca.Certificate());
        ASSERT_EQ(signers.size(), 1u);
        EXPECT_GE(OcspProducedAt(signers.front()), stampTime - Tolerance);
        // Asked again for the signer and, the first time, for the authority; then not at all.
        EXPECT_EQ(pki.Server.Requests("/ca-ocsp"), asked + 2);
    }
}

// Evidence the signature carries already is not added again: with the issuing CA's responder
// gone, its CRL answers for the signer and the authority alike and is carried once.
TEST_F(LongTermEvidenceTest, OneCrlForTwoCertificatesIsCarriedOnce)
{
    TwoLevelPki& pki = TwoLevel();
    pki.Server.Forget("/ca-ocsp");
    Policy(SignatureLevel::LT);
    ASSERT_EQ(ReadTwoLevelKey(pki.P384), 0);
    int code = -1;
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    const CarriedEvidence carried = ReadCarriedEvidence(der);
    ASSERT_EQ(carried.Crls.size(), 1u);
    Bytes crl;
    eusign::EncodeDer<X509_CRL>(carried.Crls.front().get(), i2d_X509_CRL, crl);
    EXPECT_EQ(crl, pki.CaCrl);
    ASSERT_EQ(carried.OcspResponses.size(), 1u);
    EXPECT_EQ(ResponsesAbout(carried, pki.Ca.Certificate(), pki.RootCa.Certificate()).size(), 1u);
    // The responder that failed is told once for its run of failures.
    const std::string notice = Notice();
    EXPECT_THAT(notice, HasSubstr("Служба OCSP " + pki.Server.Url("/ca-ocsp")));
    ASSERT_FALSE(Sign(data, code).empty());
    EXPECT_EQ(Notice(), "");
}

// The root's sources down, so nothing is known of the issuing CA's certificate: the soft policy
// signs at LT with the rest and names the certificate once for the run, the hard one refuses.
TEST_F(LongTermEvidenceTest, WithoutEvidenceForACertificateThePolicyDecides)
{
    TwoLevelPki& pki = TwoLevel();
    pki.Server.Forget("/root-ocsp");
    pki.Server.Forget("/root.crl");
    ASSERT_EQ(ReadTwoLevelKey(pki.P256), 0);

    Policy(SignatureLevel::LT, RevocationMode::Hard);
    int code = -1;
    EXPECT_TRUE(Sign(data, code).empty());
    EXPECT_EQ(code, EuSignLibrary::RevocationIndeterminate);
    EXPECT_THAT(Reasons(), HasSubstr("Two-Level Issuing CA"));

    Policy(SignatureLevel::LT, RevocationMode::Soft);
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    const CarriedEvidence carried = ReadCarriedEvidence(der);
    EXPECT_EQ(carried.OcspResponses.size(), 2u); // the signer's and the authority's
    const std::string notice = Notice();
    EXPECT_EQ(Lines(notice), 1u) << notice;
    EXPECT_THAT(notice,
        HasSubstr("Підпис рівня LT створено без даних про стан сертифіката \"Two-Level Issuing CA\""));
    EXPECT_THAT(notice, HasSubstr(pki.Server.Url("/root-ocsp")));
    ASSERT_FALSE(Sign(data, code).empty());
    EXPECT_EQ(Notice(), "") << "once for the run";
}

// on_tsa_failure=sign at LT with the authority down: a clean baseline B signature, no token and
// nothing in its crls, the certificates those of B; one journal line for the run.
TEST_F(LongTermEvidenceTest, NoTimeStampMeansACleanBaselineB)
{
    const TwoLevelPki& pki = TwoLevel();
    const std::string dead = LoopbackTimeStampServer::DeadUrl();
    Policy(SignatureLevel::LT, RevocationMode::Hard, TimeStampFailure::SignWithout, { dead });
    ASSERT_EQ(ReadTwoLevelKey(pki.Rsa), 0);
    int code = -1;
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    EXPECT_TRUE(TokenOf(der).empty());
    const CarriedEvidence carried = ReadCarriedEvidence(der);
    EXPECT_TRUE(carried.Crls.empty());
    EXPECT_TRUE(carried.OcspResponses.empty());
    EXPECT_EQ(carried.OtherFormats, 0);
    EXPECT_EQ(carried.Version, 1);
    std::vector<Bytes> certificates;
    for (const eusign::X509Ptr& certificate : carried.Certificates)
        certificates.push_back(Der(certificate.get()));
    std::vector<Bytes> expected { Der(pki.Rsa.Certificate), Der(pki.Ca.Certificate()) };
    std::sort(certificates.begin(), certificates.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(certificates, expected) << "the key file's certificates, as at level B";

    const std::string notice = Notice();
    EXPECT_EQ(Lines(notice), 1u) << notice;
    EXPECT_EQ(notice.rfind("Підпис створено без позначки часу, рівня B", 0), 0u) << notice;
    EXPECT_THAT(notice, HasSubstr(dead));
    ASSERT_FALSE(Sign(data, code).empty());
    EXPECT_EQ(Notice(), "");
}

// The journal: an authority that fails before the next one answers is told with its address and
// cause, once for its run, which ends when it answers again; when none answers, the refusal's
// reasons name each with its cause.
TEST_F(LongTermEvidenceTest, FailingAuthoritiesAreToldOnceForTheirRun)
{
    std::atomic<bool> down { true };
    const LoopbackTimeStampServer first([this, &down](const Bytes& Query) -> std::optional<Bytes> {
        if (down)
            return std::nullopt;
        return authority.Reply(Query);
    });
    Policy(SignatureLevel::T, RevocationMode::Hard, TimeStampFailure::Refuse, { first.Url(), tsa.Url() });
    ASSERT_EQ(ReadTwoLevelKey(TwoLevel().P256), 0);
    int code = -1;
    ASSERT_FALSE(Sign(data, code).empty()) << Reasons();
    const std::string notice = Notice();
    EXPECT_EQ(notice.rfind("Сервер позначок часу " + first.Url() + ": недоступний (HTTP status 500)", 0), 0u)
        << notice;
    EXPECT_EQ(Lines(notice), 1u);
    ASSERT_FALSE(Sign(data, code).empty());
    EXPECT_EQ(Notice(), "") << "once for the run";
    down = false;
    ASSERT_FALSE(Sign(data, code).empty());
    EXPECT_EQ(Notice(), "");
    down = true;
    ASSERT_FALSE(Sign(data, code).empty());
    EXPECT_THAT(Notice(), HasSubstr(first.Url())) << "a new run once it had answered";

    const std::string dead = LoopbackTimeStampServer::DeadUrl();

    const LoopbackTimeStampServer refusing([](const Bytes&) {
        return std::optional<Bytes>(Bytes { 0x30, 0x03, 0x02, 0x01, 0x00 });
    });
    Policy(SignatureLevel::T, RevocationMode::Hard, TimeStampFailure::Refuse, { dead, refusing.Url() });
    EXPECT_TRUE(Sign(data, code).empty());
    EXPECT_EQ(code, EuSignLibrary::TimeStampUnavailable);
    const std::string reasons = Reasons();
    EXPECT_THAT(reasons, HasSubstr("Сервер позначок часу " + dead + ": недоступний"));
    EXPECT_THAT(reasons,
        HasSubstr(
            "Сервер позначок часу " + refusing.Url() + ": відповідь не є відповіддю сервера позначок часу"));
    EXPECT_EQ(Lines(Notice()), 2u) << "both authorities start a run (a new policy starts them afresh)";
    EXPECT_TRUE(Sign(data, code).empty());
    EXPECT_EQ(Notice(), "");
}

// An OCSP answer out of date: under the soft policy a source that gives no current status (the
// verification passes, the journal says it once); under the hard one indeterminate. An answer
// signed by a responder the CA did not name, and a revoked signer, refuse under either policy.
TEST_F(LongTermEvidenceTest, SoftMeansSoftForStaleAnswersOnly)
{
    if (!Installed("faketime"))
        GTEST_SKIP() << "faketime is not installed";
    TwoLevelPki& pki = TwoLevel();
    const fs::path folder = NewFolder("stale");
    const Bytes good = OpensslSign(folder, pki.P256, data, "-certfile " + Quoted(pki.Ca.Certificate()));
    const Bytes revoked = OpensslSign(folder, pki.Revoked, data, "-certfile " + Quoted(pki.Ca.Certificate()));
    pki.Server.Forget("/ca.crl");
    const auto verifier = [](RevocationMode Mode) {
        auto fresh = std::make_unique<EuSignLibrary>();
        fresh->EUInitialize();
        fresh->EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
        SignaturePolicy policy;
        policy.Revocation = Mode;
        fresh->EUSetSignaturePolicy(policy, DirectTransport());
        return fresh;
    };

    // Made ten minutes ago, valid for two: stale now.
    pki.Server.ServeOcsp("/ca-ocsp", pki.CaAnswersItself("-nmin 2", "faketime -f -10m"));
    const auto soft = verifier(RevocationMode::Soft);
    EXPECT_EQ(Verify(*soft, good, data), 0) << Text(soft->EUGetErrorReasons().c_str());
    // A line for each source: the responder's stale answer, the distribution point that is gone.
    const std::string notice = Text(soft->EUTakeSigningNotice().c_str());
    EXPECT_EQ(Lines(notice), 2u) << notice;
    EXPECT_THAT(notice,
        HasSubstr("Стан сертифіката підписувача не з'ясовано: Служба OCSP " + pki.Server.Url("/ca-ocsp")));
    EXPECT_THAT(notice, HasSubstr("застаріла"));
    EXPECT_THAT(notice, HasSubstr("Точка розповсюдження СВС " + pki.Server.Url("/ca.crl")));
    EXPECT_EQ(Verify(*soft, good, data), 0);
    EXPECT_EQ(soft->EUTakeSigningNotice(), "") << "once for the run";
    const auto hard = verifier(RevocationMode::Hard);
    EXPECT_EQ(Verify(*hard, good, data), EuSignLibrary::RevocationIndeterminate);

    // Signed by the root's responder, which does not speak for the issuing CA.
    testsupport::OpensslOcspSetup forged = pki.CaAnswers();
    forged.Signer = pki.RootResponder.Certificate;
    forged.SignerKey = pki.RootResponder.Key;
    pki.Server.ServeOcsp("/ca-ocsp", forged);
    for (const RevocationMode mode : { RevocationMode::Soft, RevocationMode::Hard }) {
        const auto checking = verifier(mode);
        EXPECT_EQ(Verify(*checking, good, data), EuSignLibrary::RevocationIndeterminate)
            << Text(checking->EUGetErrorReasons().c_str());
    }

    pki.Server.ServeOcsp("/ca-ocsp", pki.CaAnswers());
    for (const RevocationMode mode : { RevocationMode::Soft, RevocationMode::Hard }) {
        const auto checking = verifier(mode);
        EXPECT_EQ(Verify(*checking, revoked, data), EuSignLibrary::SignerRevoked);
        EXPECT_EQ(Verify(*checking, good, data), 0);
    }
}

} // namespace
