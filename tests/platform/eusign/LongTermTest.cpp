// The library's revocation checks before signing and after verifying, against a loopback OCSP
// responder (openssl ocsp) and CRL distribution point and a loopback time-stamping authority
// (openssl ts), with certificates that openssl ca makes for the run; and long-term signatures,
// which carry their chain and revocation data and verify with every source gone.

#include "CadesPki.h"
#include "LoopbackTimeStampServer.h"
#include "platform/eusign/Revocation.h"
#include "platform/eusign/RevocationValues.h"
#include "platform/http_client/RevocationHttpTransport.h"
#include "support/LoopbackRevocationServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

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
    Issued Tsa = Ca.Issue("LT Time-stamping authority", CadesPki::TsaUsage);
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

    void Policy(SignatureLevel Level, RevocationMode Mode)
    {
        SignaturePolicy policy;
        policy.Level = Level;
        if (Level != SignatureLevel::B)
            policy.Authorities = { tsa.Url() };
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
    LoopbackTimeStampServer tsa { [](const Bytes& Query) -> std::optional<Bytes> {
        try {
            return Lt().Ca.TimeStampReply(Lt().Tsa, Query);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    } };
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

} // namespace
