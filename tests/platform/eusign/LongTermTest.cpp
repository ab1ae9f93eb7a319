// The library's revocation checks before signing and after verifying, against a loopback OCSP
// responder (openssl ocsp) and CRL distribution point and a loopback time-stamping authority
// (openssl ts), with certificates that openssl ca makes for the run; and long-term signatures,
// which carry their chain and revocation data and verify with every source gone.

#include "CadesPki.h"
#include "LoopbackTimeStampServer.h"
#include "platform/eusign/OcspClient.h"
#include "platform/eusign/Revocation.h"
#include "platform/eusign/RevocationValues.h"
#include "platform/http_client/RevocationHttpTransport.h"
#include "support/LoopbackRevocationServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

struct LongTermPki {
    fs::path Root = NewFolder("long-term");
    testsupport::LoopbackRevocationServer Server { Root / "server" };
    OpensslCa Ca { Root / "ca", "Long-Term Test CA" };
    OpensslCa OtherCa { Root / "other", "Long-Term Other CA" };
    std::string Password = "long-term";
    std::string Ocsp = "authorityInfoAccess = OCSP;URI:" + Server.Url("/ocsp") + "\n";
    std::string Crl = "crlDistributionPoints = URI:" + Server.Url("/crl") + "\n";
    std::string Closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
    Issued Responder = Ca.Issue("LT OCSP Responder", "extendedKeyUsage = OCSPSigning");
    Issued OtherResponder = OtherCa.Issue("LT Other Responder", "extendedKeyUsage = OCSPSigning");
    // Authorities whose certificates name the sources, the distribution point only, or none.
    Issued Tsa = Ca.Issue("LT Time-stamping authority", std::string(CadesPki::TsaUsage) + "\n" + Ocsp + Crl);
    Issued TsaCrlOnly = Ca.Issue("LT CRL-only authority", std::string(CadesPki::TsaUsage) + "\n" + Crl);
    Issued BareTsa = Ca.Issue("LT Bare authority", CadesPki::TsaUsage);
    Issued Good = Ca.Issue("LT Good", Ocsp + Crl);
    Issued Revoked = Ca.Issue("LT Revoked", Ocsp + Crl);
    Issued GoodCrlOnly = Ca.Issue("LT Good CRL Only", Crl);
    Issued RevokedCrlOnly = Ca.Issue("LT Revoked CRL Only", Crl);
    Issued Down = Ca.Issue("LT Sources Down",
        "authorityInfoAccess = OCSP;URI:" + Closed + "/ocsp\ncrlDistributionPoints = URI:" + Closed + "/crl");
    Bytes CrlDer;
    fs::path TrustedFolder = NewFolder("long-term-trusted");
    std::map<std::string, std::string> KeyFiles;

    LongTermPki()
    {
        Ca.Revoke(Revoked);
        Ca.Revoke(RevokedCrlOnly);
        const std::string crl = Ca.Crl();
        const fs::path der = Root / "ca-crl.der";
        RunOpenssl("openssl crl -in " + Quoted(crl) + " -outform DER -out " + Quoted(der), Root / "crl.log");
        CrlDer = ReadBytes(der);
        fs::copy_file(Ca.Certificate(), TrustedFolder / "ca.pem");
        for (const Issued* key : { &Good, &Revoked, &GoodCrlOnly, &RevokedCrlOnly, &Down })
            KeyFiles[key->Certificate] = Ca.Pkcs12(*key, Password);
    }

    testsupport::OpensslOcspSetup Answering(const Issued& Signer) const
    {
        return { (Root / "ca" / "index.txt").string(), Ca.Certificate(), Signer.Certificate, Signer.Key,
            "-nmin 10" };
    }
};

LongTermPki& Lt()
{
    static LongTermPki* pki = new LongTermPki;
    return *pki;
}

class LongTermTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        trusted.emplace(eusign::TrustedCaVariable, Lt().TrustedFolder.string());
        Lt().Server.ServeOcsp("/ocsp", Lt().Answering(Lt().Responder));
        Lt().Server.ServeFile("/crl", Lt().CrlDer);
        library.EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
    }

    void Policy(SignatureLevel Level, RevocationMode Mode, const std::string& Authority = {})
    {
        SignaturePolicy policy;
        policy.Level = Level;
        if (Level != SignatureLevel::B)
            policy.Authorities = { Authority.empty() ? tsa.Url() : Authority };
        policy.Timeout = std::chrono::milliseconds(3000);
        policy.Revocation = Mode;
        library.EUSetSignaturePolicy(policy, DirectTransport());
    }

    int ReadLtKey(const Issued& Key) { return ReadKeyFile(Lt().KeyFiles.at(Key.Certificate), Lt().Password); }

    Bytes Sign(const Bytes& Data, int& Code)
    {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Code = library.EUSignDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
        if (Code == 0)
            Code = library.EUSignDataEnd(&text, &bytes, &length);
        return Code == 0 ? Bytes(bytes, bytes + length) : Bytes();
    }

    static int Verify(EuSignLibrary& Library, const Bytes& Der, const Bytes& Data)
    {
        int code = Library.EUVerifyDataBegin(nullptr, Der.data(), static_cast<std::uint32_t>(Der.size()));
        if (code == 0)
            code = Library.EUVerifyDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
        SignerInfo info;
        if (code == 0)
            code = Library.EUVerifyDataEnd(&info);
        Library.EUFreeSignInfo(&info);
        return code;
    }

    std::string Reasons() { return Text(library.EUGetErrorReasons().c_str()); }

    std::optional<ScopedVariable> trusted;
    static LoopbackTimeStampServer::Answer Authority(const Issued& Tsa)
    {
        return [&Tsa](const Bytes& Query) -> std::optional<Bytes> {
            try {
                return Lt().Ca.TimeStampReply(Tsa, Query);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }

    LoopbackTimeStampServer tsa { Authority(Lt().Tsa) };
    const Bytes data = SampleData(3000);
};

// Whether a revoked key signs and whether a signature verifies, for each source and policy: the
// responder, the distribution point when no responder is named, and both unreachable.
TEST_F(LongTermTest, RevokedKeysDoNotSignAndTheirSignaturesDoNotVerify)
{
    struct Case {
        const char* name;
        const Issued& signer;
        RevocationMode mode;
        int signCode;
        int verifyCode;
        const char* reason; // in the reasons or the signing notice
    };
    const LongTermPki& pki = Lt();
    const Case cases[] = {
        { "good by OCSP", pki.Good, RevocationMode::Hard, 0, 0, "" },
        { "revoked by OCSP", pki.Revoked, RevocationMode::Soft, EuSignLibrary::SignerRevoked,
            EuSignLibrary::SignerRevoked, "" },
        { "good by the distribution point's CRL", pki.GoodCrlOnly, RevocationMode::Hard, 0, 0, "" },
        { "revoked by the distribution point's CRL", pki.RevokedCrlOnly, RevocationMode::Soft,
            EuSignLibrary::SignerRevoked, EuSignLibrary::SignerRevoked, "" },
        { "sources down, soft", pki.Down, RevocationMode::Soft, 0, 0, "не з'ясовано" },
        { "sources down, hard", pki.Down, RevocationMode::Hard, EuSignLibrary::RevocationIndeterminate,
            EuSignLibrary::RevocationIndeterminate, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EuSignLibrary fresh; // an empty cache for each case
        ASSERT_EQ(fresh.EUInitialize(), 0);
        fresh.EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
        SignaturePolicy policy;
        policy.Revocation = c.mode;
        fresh.EUSetSignaturePolicy(policy, DirectTransport());

        KeyOwnerInfo keyOwner;
        ASSERT_EQ(fresh.EUReadPrivateKeyFile(
                      Cp(pki.KeyFiles.at(c.signer.Certificate)).c_str(), Cp(pki.Password).c_str(), &keyOwner),
            0);
        fresh.EUFreeCertOwnerInfo(&keyOwner);
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        const int signCode = fresh.EUSignDataInternal(
            1, data.data(), static_cast<std::uint32_t>(data.size()), &text, &bytes, &length);
        EXPECT_EQ(signCode, c.signCode) << Text(fresh.EUGetErrorReasons().c_str());
        const std::string notice = Text(fresh.EUTakeSigningNotice().c_str());
        if (signCode == 0) {
            EXPECT_NE(notice.find(c.reason), std::string::npos) << notice;
        }
        if (c.signCode == EuSignLibrary::SignerRevoked) {
            EXPECT_EQ(Text(fresh.EUGetErrorDesc(signCode)), "Сертифікат підписувача відкликано");
        }

        // What the checks say of a signature that openssl made with the same key.
        const Bytes der = OpensslSign(pki.Root, c.signer, data);
        EXPECT_EQ(Verify(fresh, der, data), c.verifyCode) << Text(fresh.EUGetErrorReasons().c_str());
        if (c.verifyCode == 0) {
            EXPECT_NE(Text(fresh.EUGetErrorReasons().c_str()).find(c.reason), std::string::npos);
        }
    }
}

// An answer signed by a responder the certificate's CA did not name is never trusted, under
// either policy.
TEST_F(LongTermTest, AForgedOcspAnswerIsNotTrusted)
{
    Lt().Server.ServeOcsp("/ocsp", Lt().Answering(Lt().OtherResponder));
    Lt().Server.Forget("/crl");
    const Bytes der = OpensslSign(Lt().Root, Lt().Revoked, data);
    for (const RevocationMode mode : { RevocationMode::Soft, RevocationMode::Hard }) {
        EuSignLibrary fresh;
        ASSERT_EQ(fresh.EUInitialize(), 0);
        fresh.EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
        SignaturePolicy policy;
        policy.Revocation = mode;
        fresh.EUSetSignaturePolicy(policy, DirectTransport());
        EXPECT_EQ(Verify(fresh, der, data), EuSignLibrary::RevocationIndeterminate);
    }
}

// The OCSP response the signature Der carries about Certificate (PEM file), issued by Lt().Ca.
Bytes CarriedOcspResponse(const Bytes& Der, const std::string& Certificate)
{
    eusign::RevocationValues values;
    if (!eusign::ReadRevocationValues(Der.data(), Der.size(), values))
        return {};
    const eusign::X509Ptr certificate = LoadCertificate(Certificate);
    const eusign::X509Ptr issuer = LoadCertificate(Lt().Ca.Certificate());
    for (const Bytes& response : values.OcspResponses)
        if (eusign::OcspResponseConcerns(response.data(), response.size(), certificate.get(), issuer.get()))
            return response;
    return {};
}

// Level LT: the chain and the signer's OCSP response travel in the signature (with the
// authority's certificate and its response), which then verifies with every source gone under
// the hard policy; openssl takes the signature and the response.
TEST_F(LongTermTest, AnLtSignatureCarriesItsEvidenceAndVerifiesOffline)
{
    Policy(SignatureLevel::LT, RevocationMode::Hard);
    ASSERT_EQ(ReadLtKey(Lt().Good), 0);
    int code = -1;
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    const Bytes response = CarriedOcspResponse(der, Lt().Good.Certificate);
    ASSERT_FALSE(response.empty());
    EXPECT_FALSE(CarriedOcspResponse(der, Lt().Tsa.Certificate).empty());
    const eusign::CmsPtr cms = DecodeCms(der);
    const eusign::X509StackPtr certificates(CMS_get1_certs(cms.get()));
    EXPECT_EQ(sk_X509_num(certificates.get()), 3); // the signer, the CA and the authority

    // No transport, nothing listening: the carried response decides.
    const int ocspBefore = Lt().Server.Requests("/ocsp");
    Lt().Server.Forget("/ocsp");
    Lt().Server.Forget("/crl");
    EuSignLibrary offline;
    ASSERT_EQ(offline.EUInitialize(), 0);
    SignaturePolicy hard;
    hard.Revocation = RevocationMode::Hard;
    offline.EUSetSignaturePolicy(hard, DirectTransport());
    EXPECT_EQ(Verify(offline, der, data), 0) << Text(offline.EUGetErrorReasons().c_str());
    EXPECT_EQ(Lt().Server.Requests("/ocsp"), ocspBefore);

    const fs::path folder = NewFolder("lt-openssl");
    EXPECT_TRUE(OpensslVerifies(folder, der, data, Lt().Ca.Certificate()));
    const fs::path responseFile = folder / "response.der";
    WriteBytes(responseFile, response);
    const fs::path log = folder / "ocsp.log";
    EXPECT_TRUE(RunCommand("openssl ocsp -respin " + Quoted(responseFile) + " -CAfile "
            + Quoted(Lt().Ca.Certificate()) + " -issuer " + Quoted(Lt().Ca.Certificate()) + " -sha256 -cert "
            + Quoted(Lt().Good.Certificate) + " -no_nonce",
        log));
    std::stringstream said;
    said << std::ifstream(log).rdbuf();
    EXPECT_NE(said.str().find("Response verify OK"), std::string::npos) << said.str();
    EXPECT_NE(said.str().find(": good"), std::string::npos) << said.str();
}

// With the CRL of the distribution point in it, for the signer and the authority alike, gpgsm
// takes the signature too (it does not read an OCSP response carried in the crls, see above for
// openssl's check of that form).
TEST_F(LongTermTest, AnLtSignatureCarryingACrlVerifiesWithGpgsm)
{
    const LoopbackTimeStampServer crlOnly(Authority(Lt().TsaCrlOnly));
    Policy(SignatureLevel::LT, RevocationMode::Hard, crlOnly.Url());
    ASSERT_EQ(ReadLtKey(Lt().GoodCrlOnly), 0);
    int code = -1;
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    eusign::RevocationValues values;
    ASSERT_TRUE(eusign::ReadRevocationValues(der.data(), der.size(), values));
    EXPECT_EQ(values.Crls.size(), 1u);
    EXPECT_TRUE(values.OcspResponses.empty());
    Lt().Server.Forget("/crl");
    EuSignLibrary offline;
    ASSERT_EQ(offline.EUInitialize(), 0);
    EXPECT_EQ(Verify(offline, der, data), 0) << Text(offline.EUGetErrorReasons().c_str());
    const fs::path folder = NewFolder("lt-gpgsm");
    EXPECT_TRUE(OpensslVerifies(folder, der, data, Lt().Ca.Certificate()));
    const std::optional<bool> gpgsm = GpgsmVerifies(folder, der, data, Lt().Ca.Certificate());
    if (!gpgsm)
        GTEST_SKIP() << "gpgsm is not installed";
    EXPECT_TRUE(*gpgsm);
}

// The signer's sources down: the soft policy signs at LT with the authority's evidence and names
// the signer's certificate in the journal, the hard one refuses; with no evidence at all (an
// authority whose certificate names no source either) no LT signature is made. A revoked key is
// refused before anything else.
TEST_F(LongTermTest, WithoutTheSignersEvidenceThePolicyDecides)
{
    ASSERT_EQ(ReadLtKey(Lt().Down), 0);
    Policy(SignatureLevel::LT, RevocationMode::Hard);
    int code = -1;
    Sign(data, code);
    EXPECT_EQ(code, EuSignLibrary::RevocationIndeterminate);

    Policy(SignatureLevel::LT, RevocationMode::Soft);
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    EXPECT_FALSE(CarriedOcspResponse(der, Lt().Tsa.Certificate).empty());
    EXPECT_TRUE(CarriedOcspResponse(der, Lt().Down.Certificate).empty());
    EXPECT_NE(Text(library.EUTakeSigningNotice().c_str())
                  .find("Підпис рівня LT створено без даних про стан сертифіката \"LT Sources Down\""),
        std::string::npos);

    const LoopbackTimeStampServer bare(Authority(Lt().BareTsa));
    Policy(SignatureLevel::LT, RevocationMode::Soft, bare.Url());
    Sign(data, code);
    EXPECT_EQ(code, EuSignLibrary::RevocationDataMissing) << Reasons();
    EXPECT_NE(Reasons().find("LT Bare authority"), std::string::npos) << Reasons();
    EXPECT_EQ(Description(EuSignLibrary::RevocationDataMissing),
        "Не вдалося отримати дані про стан сертифіката підписувача для довготривалого підпису");

    Policy(SignatureLevel::LT, RevocationMode::Soft);
    ASSERT_EQ(ReadLtKey(Lt().Revoked), 0);
    Sign(data, code);
    EXPECT_EQ(code, EuSignLibrary::SignerRevoked);
}

constexpr char SavedVariable[] = "QUILLMARK_LT_SAVED";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool BuiltWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool BuiltWithAddressSanitizer = true;
#else
constexpr bool BuiltWithAddressSanitizer = false;
#endif
#else
constexpr bool BuiltWithAddressSanitizer = false;
#endif

// An LT signature still verifies once the signer's certificate (and its CA's, and the
// authority's) have expired: the process runs under faketime, its clock 45 days on.
TEST_F(LongTermTest, AnLtSignatureVerifiesAfterTheCertificatesExpired)
{
    if (!Installed("faketime"))
        GTEST_SKIP() << "faketime is not installed";
    if (BuiltWithAddressSanitizer)
        GTEST_SKIP() << "faketime's clock functions and AddressSanitizer's start-up call each other and "
                        "hang; the normal build runs this test";
    Policy(SignatureLevel::LT, RevocationMode::Hard);
    ASSERT_EQ(ReadLtKey(Lt().Good), 0);
    int code = -1;
    const Bytes der = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    const fs::path folder = NewFolder("lt-later");
    WriteBytes(folder / "signature.der", der);
    WriteBytes(folder / "data.bin", data);
    fs::copy_file(Lt().Ca.Certificate(), folder / "ca.pem");
    const fs::path log = folder / "later.log";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const bool passed = RunCommand(std::string(SavedVariable) + "=" + Quoted(folder)
            + " timeout 60 faketime -f +45d " + Quoted(self) + " --gtest_filter=LongTermSaved.*",
        log);
    std::stringstream said;
    said << std::ifstream(log).rdbuf();
    EXPECT_TRUE(passed) << said.str();
    EXPECT_NE(said.str().find("[  PASSED  ] 1 test"), std::string::npos) << said.str();
    EXPECT_EQ(said.str().find("SKIPPED"), std::string::npos) << said.str();
}

// The later half of the test above, run by it in a process of its own.
TEST(LongTermSaved, VerifiesWithExpiredCertificates)
{
    const char* saved = std::getenv(SavedVariable);
    if (saved == nullptr)
        GTEST_SKIP() << "run by LongTermTest.AnLtSignatureVerifiesAfterTheCertificatesExpired";
    const fs::path folder(saved);
    const Bytes der = ReadBytes(folder / "signature.der");
    const Bytes data = ReadBytes(folder / "data.bin");
    const eusign::CmsPtr cms = DecodeCms(der);
    CMS_SignerInfo* first = FirstSignerOf(cms.get());
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    X509* signerCertificate = nullptr;
    CMS_SignerInfo_get0_algs(first, nullptr, &signerCertificate, nullptr, nullptr);
    ASSERT_NE(signerCertificate, nullptr);
    ASSERT_LT(X509_cmp_current_time(X509_get0_notAfter(signerCertificate)), 0) << "not expired yet";

    const ScopedVariable trusted(eusign::TrustedCaVariable, folder.string());
    const ScopedVariable organisation(eusign::OrganisationTrustedCaVariable, (folder / "none").string());
    EuSignLibrary library;
    ASSERT_EQ(library.EUInitialize(), 0);
    SignaturePolicy hard;
    hard.Revocation = RevocationMode::Hard;
    library.EUSetSignaturePolicy(hard, DirectTransport());
    int code = library.EUVerifyDataBegin(nullptr, der.data(), static_cast<std::uint32_t>(der.size()));
    if (code == 0)
        code = library.EUVerifyDataContinue(data.data(), static_cast<std::uint32_t>(data.size()));
    SignerInfo info;
    if (code == 0)
        code = library.EUVerifyDataEnd(&info);
    EXPECT_EQ(code, 0) << cp1251::ToUtf8(library.EUGetErrorReasons());
    EXPECT_EQ(info.bTimeStamp, 1);
    library.EUFreeSignInfo(&info);
}

} // namespace
