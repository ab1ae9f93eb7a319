#pragma once

#include "CadesPki.h"
#include "LoopbackTimeStampServer.h"
#include "platform/http_client/RevocationHttpTransport.h"
#include "support/LoopbackRevocationServer.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

// A PKI as deployments have it, made by `openssl ca` for the test run: a root (the only trusted
// certificate) that certifies an issuing CA and the root's own OCSP responder; the issuing CA
// certifies the signers (P-256, P-384, RSA-2048, and one it revoked), a time-stamping authority
// and its own OCSP responder. Every certificate below the root names its issuer's responder and
// distribution point on one loopback server; the authority answers in this process, its tokens
// carrying the issuing CA's certificate too.
namespace eusigntest {

struct TwoLevelPki {
    std::filesystem::path Root = NewFolder("two-level");
    testsupport::LoopbackRevocationServer Server { Root / "server", 100000 };
    OpensslCa RootCa { Root / "root", "Two-Level Root" };
    std::string RootSources = "authorityInfoAccess = OCSP;URI:" + Server.Url("/root-ocsp")
        + "\ncrlDistributionPoints = URI:" + Server.Url("/root.crl");
    Issued RootResponder = RootCa.Issue("Two-Level Root Responder", "extendedKeyUsage = OCSPSigning");
    Issued IssuingCa
        = RootCa.Issue("Two-Level Issuing CA", std::string(OpensslCa::CaExtensions) + "\n" + RootSources);
    OpensslCa Ca { Root / "ca", IssuingCa };
    std::string CaSources = "authorityInfoAccess = OCSP;URI:" + Server.Url("/ca-ocsp")
        + "\ncrlDistributionPoints = URI:" + Server.Url("/ca.crl");
    Issued CaResponder = Ca.Issue("Two-Level CA Responder", "extendedKeyUsage = OCSPSigning");
    Issued P256 = Ca.Issue("Two-Level P-256", std::string(CadesPki::SignerUsage) + "\n" + CaSources);
    Issued P384 = Ca.Issue("Two-Level P-384", std::string(CadesPki::SignerUsage) + "\n" + CaSources,
        "-newkey ec -pkeyopt ec_paramgen_curve:P-384");
    Issued Rsa = Ca.Issue(
        "Two-Level RSA", std::string(CadesPki::SignerUsage) + "\n" + CaSources, "-newkey rsa:2048");
    Issued Revoked = Ca.Issue("Two-Level Revoked", std::string(CadesPki::SignerUsage) + "\n" + CaSources);
    Issued Tsa = Ca.Issue("Two-Level Authority", std::string(CadesPki::TsaUsage) + "\n" + CaSources);
    Bytes RootCrl;
    Bytes CaCrl;
    std::filesystem::path TrustedFolder = NewFolder("two-level-trusted");
    std::string Password = "two-level";

    TwoLevelPki()
    {
        Ca.Revoke(Revoked);
        RootCrl = CrlDer(RootCa.Crl(), "root");
        CaCrl = CrlDer(Ca.Crl(), "ca");
        std::filesystem::copy_file(RootCa.Certificate(), TrustedFolder / "root.pem");
        for (const Issued* key : { &P256, &P384, &Rsa, &Revoked })
            keyFiles[key->Certificate] = Ca.Pkcs12(*key, Password);
    }

    std::string KeyFile(const Issued& Key) const { return keyFiles.at(Key.Certificate); }

    // The responders: each by its own delegated certificate, answers valid for an hour.
    testsupport::OpensslOcspSetup RootAnswers() const
    {
        return { RootCa.Index(), RootCa.Certificate(), RootResponder.Certificate, RootResponder.Key,
            "-nmin 60" };
    }
    testsupport::OpensslOcspSetup CaAnswers() const
    {
        return { Ca.Index(), Ca.Certificate(), CaResponder.Certificate, CaResponder.Key, "-nmin 60" };
    }
    // The issuing CA answering with its own key: a responder whose clock is set back (Prefix)
    // then signs with a certificate whose validity at the answer's time nobody asks about (as a
    // delegated responder's is asked).
    testsupport::OpensslOcspSetup CaAnswersItself(
        const std::string& Options, const std::string& Prefix = {}) const
    {
        return { Ca.Index(), Ca.Certificate(), Ca.Certificate(), Ca.Key(), Options, Prefix };
    }

    // Every source answering as it should.
    void ServeAll()
    {
        Server.ServeOcsp("/root-ocsp", RootAnswers());
        Server.ServeOcsp("/ca-ocsp", CaAnswers());
        Server.ServeFile("/root.crl", RootCrl);
        Server.ServeFile("/ca.crl", CaCrl);
    }

private:
    Bytes CrlDer(const std::string& Pem, const std::string& Name)
    {
        const std::filesystem::path der = Root / (Name + "-crl.der");
        RunOpenssl("openssl crl -in " + Quoted(Pem) + " -outform DER -out " + Quoted(der), Root / "crl.log");
        return ReadBytes(der);
    }

    std::map<std::string, std::string> keyFiles;
};

inline TwoLevelPki& TwoLevel()
{
    static TwoLevelPki* pki = new TwoLevelPki;
    return *pki;
}

// A started library that trusts the two-level PKI's root only, with the program's revocation
// transport, its sources all answering, and the PKI's authority on a loopback port.
class TwoLevelTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        trusted.emplace(eusign::TrustedCaVariable, TwoLevel().TrustedFolder.string());
        TwoLevel().ServeAll();
        library.EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
    }

    void Policy(SignatureLevel Level, RevocationMode Mode = RevocationMode::Hard,
        TimeStampFailure OnFailure = TimeStampFailure::Refuse, std::vector<std::string> Authorities = {})
    {
        SignaturePolicy policy;
        policy.Level = Level;
        policy.Authorities
            = Authorities.empty() ? std::vector<std::string> { tsa.Url() } : std::move(Authorities);
        policy.OnFailure = OnFailure;
        policy.Timeout = std::chrono::milliseconds(3000);
        policy.Revocation = Mode;
        library.EUSetSignaturePolicy(policy, DirectTransport());
    }

    int ReadTwoLevelKey(const Issued& Key)
    {
        return ReadKeyFile(TwoLevel().KeyFile(Key), TwoLevel().Password);
    }

    // Signs Data detached with the key read; the DER, or empty with the code in Code.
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
    std::string Notice() { return Text(library.EUTakeSigningNotice().c_str()); }

    std::optional<ScopedVariable> trusted;
    InProcessAuthority authority { TwoLevel().Tsa, { TwoLevel().Ca.Certificate() } };
    LoopbackTimeStampServer tsa { [this](const Bytes& Query) { return authority.Reply(Query); } };
    const Bytes data = SampleData(2500);
};

} // namespace eusigntest
