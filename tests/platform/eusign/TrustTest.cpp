// What the library trusts, tried with certificates, revocation lists and time-stamp tokens that
// the openssl command makes: the signer's purpose, revocation, and time stamps that must verify.

#include "LibraryFixture.h"
#include "OpensslPki.h"

#include "platform/eusign/Base64.h"
#include "platform/eusign/TrustStore.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

// Made once for the whole suite: two CAs with their signers, authorities and CRLs.
struct Authorities {
    // Members are initialised in the order they stand here: the folder, then the CAs inside it,
    // then the certificates the CAs issue. A member moved above one it uses would read an object
    // that is not built yet.
    fs::path Root = NewFolder("trust");
    OpensslCa Ca { Root / "ca", "Quillmark Test CA" };
    OpensslCa OtherCa { Root / "other-ca", "Quillmark Other CA" };
    // The same name as Ca, another key: its CRLs look like Ca's but are not signed by it.
    OpensslCa Impostor { Root / "impostor", "Quillmark Test CA" };

    Issued Smime = Ca.Issue(
        "SMIME signer", "keyUsage = critical,digitalSignature\nextendedKeyUsage = emailProtection");
    // The key usage alone would allow signing; it is the extended usage, limited to serverAuth,
    // that rules this certificate out.
    Issued ServerOnly
        = Ca.Issue("TLS server", "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth");
    Issued NonRepudiation = Ca.Issue("Non-repudiation", "keyUsage = critical,nonRepudiation");
    Issued Bare = Ca.Issue("No extensions", "");
    Issued AnyUsage = Ca.Issue("Any usage", "extendedKeyUsage = anyExtendedKeyUsage");
    Issued EnciphermentOnly = Ca.Issue("Encipherment", "keyUsage = critical,keyEncipherment");
    Issued Revoked = Ca.Issue("Revoked", "keyUsage = critical,nonRepudiation");
    // OpenSSL accepts a time-stamp signer only if timeStamping is its sole extended usage and is
    // marked critical. OtherTsa has the same extensions, so only its CA sets it apart.
    Issued Tsa
        = Ca.Issue("TSA", "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping");
    Issued OtherTsa = OtherCa.Issue(
        "Other TSA", "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping");
    Issued OtherSigner = OtherCa.Issue("Other signer", "keyUsage = critical,digitalSignature");

    // Paths of CRL files, filled in by the constructor because the lists can be made only after
    // the certificates and the revocation.
    std::string Crl;
    std::string ExpiredCrl;
    std::string ForgedCrl;

    Authorities()
    {
        // Has to come before the two lists of Ca below, so that both name Revoked.
        Ca.Revoke(Revoked);
        Crl = Ca.Crl();
        // Valid from 1 January to 1 February 2020 only, so it is out of date although Ca's own key
        // signed it.
        ExpiredCrl = Ca.Crl("20200101000000Z", "20200201000000Z");
        // Impostor has revoked nothing: this list is to be refused for its signature and not for
        // any entry.
        ForgedCrl = Impostor.Crl();
    }
};

const Authorities& Pkis()
{
    // A function-local static, so the openssl commands run at the first call from a test and not
    // while the program starts.
    static const Authorities authorities;
    return authorities;
}

struct Verification {
    // Stays -1 when a step before EUVerifyDataEnd fails, so an incomplete verification cannot pass
    // for a success, which is 0.
    int Code = -1;
    SignerInfo Signer; // a copy of the record's numbers (its texts are freed)
    std::string Reasons; // UTF-8
};

// Seconds since 1970 of a time the library gives in local time.
std::time_t LocalTime(const SignTime& Time)
{
    struct tm local { };
    // struct tm counts years from 1900 and months from 0, so May 2001 becomes 101 and 4.
    local.tm_year = Time.wYear - 1900;
    local.tm_mon = Time.wMonth - 1;
    local.tm_mday = Time.wDay;
    local.tm_hour = Time.wHour;
    local.tm_min = Time.wMinute;
    local.tm_sec = Time.wSecond;
    // Lets mktime work out whether summer time was in force; a fixed 0 would put times in summer
    // an hour off where clocks change.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

class TrustTest : public ::testing::Test {
protected:
    // A trusted-CA folder for the user and one for the organisation, each holding copies of Files.
    void Folders(
        const std::vector<std::string>& UserFiles, const std::vector<std::string>& OrganisationFiles = {})
    {
        // The variables of an earlier call are let go before new ones are made; the revocation
        // test calls this once for each case.
        user.reset();
        organisation.reset();
        const fs::path userFolder = NewFolder("user-trusted");
        const fs::path organisationFolder = NewFolder("organisation-trusted");
        // One counter runs through both folders and gives each copy a new name, keeping only the
        // extension. ca.der and ca-crl.der for the organisation become 1.der and 2.der, so files
        // of the same name from different CAs cannot collide.
        int copied = 0;
        for (const std::string& file : UserFiles)
            fs::copy_file(
                file, userFolder / (std::to_string(++copied) + fs::path(file).extension().string()));
        for (const std::string& file : OrganisationFiles)
            fs::copy_file(
                file, organisationFolder / (std::to_string(++copied) + fs::path(file).extension().string()));
        user.emplace(eusign::TrustedCaVariable, userFolder.string());
        organisation.emplace(eusign::OrganisationTrustedCaVariable, organisationFolder.string());
    }

    // Checks the detached signature Der over Data with a library started afresh, so that the
    // trust store comes from the folders as they are now.
    static Verification Verify(const Bytes& Der, const Bytes& Data)
    {
        EuSignLibrary library;
        Verification result;
        SignerInfo signer;
        // The steps run in this order and stop at the first that fails; the result then goes back
        // with Code -1 and without reasons.
        if (library.EUInitialize() != 0
            || library.EUVerifyDataBegin(eusign::EncodeBase64(Der.data(), Der.size()).c_str(), nullptr, 0)
                != 0
            || library.EUVerifyDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size())) != 0)
            return result;
        result.Code = library.EUVerifyDataEnd(&signer);
        // Taken whatever the code is, because an accepted signature can still carry a note about a
        // time stamp that was ignored.
        result.Reasons = cp1251::ToUtf8(library.EUGetErrorReasons());
        // Copied before the record is freed, so Filled, bTime and Time can still be read by the
        // caller.
        result.Signer = signer;
        library.EUFreeSignInfo(&signer);
        return result;
    }

    const Bytes data = SampleData(3000);
    // Optional, so that Folders can end and replace the settings in the middle of a test.
    std::optional<ScopedVariable> user;
    std::optional<ScopedVariable> organisation;
};

} // namespace

TEST_F(TrustTest, OnlyCertificatesMeantForSigningDocumentsSign)
{
    const Authorities& pki = Pkis();
    Folders({ pki.Ca.Certificate() });
    struct Case {
        const char* name;
        const Issued& signer;
        int code;
        bool openssl; // what `openssl cms -verify` says
        const char* reason; // in the kept reasons of a refusal
    };
    const Case cases[] = {
        { "TLS server certificate (serverAuth only)", pki.ServerOnly, EuSignLibrary::SignerKeyUsage, false,
            "unsuitable certificate purpose" },
        { "key usage keyEncipherment only", pki.EnciphermentOnly, EuSignLibrary::SignerKeyUsage, false,
            "unsuitable certificate purpose" },
        { "S/MIME signer", pki.Smime, 0, true, "" },
        { "nonRepudiation only", pki.NonRepudiation, 0, true, "" },
        { "no extensions at all", pki.Bare, 0, true, "" },
        // OpenSSL's S/MIME purpose wants emailProtection itself; a certificate that allows any
        // extended usage may sign documents too.
        { "anyExtendedKeyUsage", pki.AnyUsage, 0, false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes signature = OpensslSign(pki.Root, c.signer, data);
        // The openssl command's verdict is checked beside the library's, which keeps the
        // differences between them deliberate: of these cases only anyExtendedKeyUsage is judged
        // differently.
        EXPECT_EQ(OpensslVerifies(pki.Root, signature, data, pki.Ca.Certificate()), c.openssl);
        const Verification verification = Verify(signature, data);
        EXPECT_EQ(verification.Code, c.code);
        // A refused signature must leave the signer record unfilled, so a caller cannot show a
        // signer who was not accepted.
        EXPECT_EQ(verification.Signer.Filled, c.code == 0 ? 1 : 0);
        EXPECT_NE(verification.Reasons.find(c.reason), std::string::npos) << verification.Reasons;
        if (c.code == 0) {
            EXPECT_EQ(verification.Reasons, "");
        }
    }
}

TEST_F(TrustTest, ATimeStampCountsOnlyWhenItVerifies)
{
    const Authorities& pki = Pkis();
    Folders({ pki.Ca.Certificate() });
    const Bytes withSigningTime = OpensslSign(pki.Root, pki.Smime, data);
    // With -noattr the signature has no signed attributes and so no signing time, which leaves the
    // time stamp as the only source of a time.
    const Bytes withoutSigningTime = OpensslSign(pki.Root, pki.Smime, data, "-noattr");
    // A time stamp covers the signature value and not the document, so each of the two signatures
    // needs a token of its own.
    const Bytes genuine = pki.Ca.TimeStampToken(pki.Tsa, SignatureValue(withSigningTime));
    const Bytes genuineAlone = pki.Ca.TimeStampToken(pki.Tsa, SignatureValue(withoutSigningTime));
    const std::time_t year2001 = 989132889; // 2001-05-06 07:08:09 UTC
    // A well-formed DER structure that is not a token, used by the last case.
    const fs::path certificateDer = pki.Root / "tsa.der";
    RunOpenssl(
        "openssl x509 -outform DER -in " + Quoted(pki.Tsa.Certificate) + " -out " + Quoted(certificateDer),
        pki.Root / "openssl.log");

    struct Case {
        const char* name;
        Bytes signature;
        // Without a value the token is expected to be ignored, and the signing time is shown in
        // its place.
        std::optional<std::time_t> stampTime; // the time given when the token counts
        const char* reason; // in the note of an ignored token
    };
    const Case cases[] = {
        { "genuine token over a signature with a signing time", WithTimeStamp(withSigningTime, genuine),
            TokenTime(genuine), "" },
        { "genuine token over a signature without a signing time",
            WithTimeStamp(withoutSigningTime, genuineAlone), TokenTime(genuineAlone), "" },
        { "unsigned token of the year 2001",
            WithTimeStamp(withSigningTime, UnsignedTimeStampToken(SignatureValue(withSigningTime), year2001)),
            std::nullopt, "there must be one signer" },
        { "token from an authority outside the trust store",
            WithTimeStamp(
                withSigningTime, pki.OtherCa.TimeStampToken(pki.OtherTsa, SignatureValue(withSigningTime))),
            std::nullopt, "unable to get local issuer certificate" },
        { "token over other data", WithTimeStamp(withSigningTime, pki.Ca.TimeStampToken(pki.Tsa, data)),
            std::nullopt, "message imprint mismatch" },
        { "a certificate in place of a token", WithTimeStamp(withSigningTime, ReadBytes(certificateDer)),
            std::nullopt, "" },
    };
    // Taken after the signatures were made, so their signing times lie slightly before it; the 120
    // seconds allowed below leave room for slow openssl runs.
    const std::time_t now = std::time(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verification verification = Verify(c.signature, data);
        ASSERT_EQ(verification.Code, 0) << "the signature itself stays valid: " << verification.Reasons;
        EXPECT_EQ(verification.Signer.bTime, 1);
        EXPECT_EQ(verification.Signer.bTimeStamp, c.stampTime ? 1 : 0);
        // The library gives local time; turned back into seconds since 1970, it can be compared
        // with the token's time and with now.
        const std::time_t shown = LocalTime(verification.Signer.Time);
        if (c.stampTime) {
            EXPECT_EQ(shown, *c.stampTime);
            EXPECT_EQ(verification.Reasons, "");
        } else {
            // The signing-time attribute holds, and the note says why the token did not count.
            EXPECT_LE(std::abs(shown - now), 120);
            // rfind from position 0 can match only at the very start, so this checks a prefix.
            EXPECT_EQ(verification.Reasons.rfind("Позначку часу підпису не враховано: ", 0), 0u)
                << verification.Reasons;
            EXPECT_NE(verification.Reasons.find(c.reason), std::string::npos) << verification.Reasons;
            // The note may quote an OpenSSL error, but it has to stay free of line breaks.
            EXPECT_EQ(verification.Reasons.find_first_of("\r\n"), std::string::npos) << "one line";
        }
    }
}

TEST_F(TrustTest, RevocationListsInTheTrustFoldersDecideForTheirIssuers)
{
    const Authorities& pki = Pkis();
    const fs::path der = NewFolder("der");
    // The same certificate and CRL again as DER, since the trust folders are to accept both
    // encodings.
    const std::string caDer = (der / "ca.der").string();
    const std::string crlDer = (der / "ca-crl.der").string();
    RunOpenssl("openssl x509 -outform DER -in " + Quoted(pki.Ca.Certificate()) + " -out " + Quoted(caDer),
        der / "openssl.log");
    RunOpenssl(
        "openssl crl -outform DER -in " + Quoted(pki.Crl) + " -out " + Quoted(crlDer), der / "openssl.log");
    const std::string& ca = pki.Ca.Certificate();

    struct Case {
        const char* name;
        std::vector<std::string> user;
        std::vector<std::string> organisation;
        const Issued& signer;
        int code;
        const char* reason;
    };
    // Neighbouring cases differ in one thing. Revoked passes without a CRL and is refused with
    // one. Smime, which no list names, passes beside a good CRL but not beside an expired or
    // forged one: a list that does not verify refuses the signer instead of being skipped. A CA
    // without a list is not affected by another CA's.
    const Case cases[] = {
        { "revoked signer, no CRL", { ca }, {}, pki.Revoked, 0, "" },
        { "revoked signer, the CA's CRL beside it", { ca, pki.Crl }, {}, pki.Revoked,
            EuSignLibrary::SignerRevoked, "certificate revoked" },
        { "revoked signer, CA and CRL as DER in the organisation's folder", {}, { caDer, crlDer },
            pki.Revoked, EuSignLibrary::SignerRevoked, "certificate revoked" },
        { "signer the CRL does not list", { ca, pki.Crl }, {}, pki.Smime, 0, "" },
        { "signer of a CA without a CRL, another CA's CRL present",
            { ca, pki.Crl, pki.OtherCa.Certificate() }, {}, pki.OtherSigner, 0, "" },
        { "out-of-date CRL", { ca, pki.ExpiredCrl }, {}, pki.Smime, EuSignLibrary::RevocationListInvalid,
            "CRL has expired" },
        { "CRL under the CA's name signed by another key", { ca, pki.ForgedCrl }, {}, pki.Smime,
            EuSignLibrary::RevocationListInvalid, "CRL" },
        { "CA in the organisation's folder only", {}, { ca }, pki.Smime, 0, "" },
        { "CA in neither folder", {}, {}, pki.Smime, EuSignLibrary::SignerNotTrusted,
            "unable to get local issuer certificate" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New folders for each case, and a new library inside Verify, so no CRL of an earlier case
        // can decide this one.
        Folders(c.user, c.organisation);
        const Verification verification = Verify(OpensslSign(pki.Root, c.signer, data), data);
        EXPECT_EQ(verification.Code, c.code) << verification.Reasons;
        EXPECT_NE(verification.Reasons.find(c.reason), std::string::npos) << verification.Reasons;
    }
}
