// Revocation checks against a loopback OCSP responder (openssl ocsp, once per request) and CRLs
// at their distribution points, with certificates that openssl ca makes for each run; and the
// revocation data a long-term signature carries.

#include "platform/eusign/Revocation.h"
#include "EuSignTestSupport.h"
#include "OpensslPki.h"
#include "platform/eusign/OcspClient.h"
#include "platform/eusign/RevocationValues.h"
#include "platform/eusign/TrustStore.h"
#include "platform/http_client/RevocationHttpTransport.h"
#include "support/LoopbackRevocationServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using eusign::RevocationEvidenceKind;
using eusign::RevocationOutcome;
using eusign::RevocationPolicy;
using eusign::RevocationSource;
using eusign::RevocationStatus;
using eusigntest::Bytes;
using eusigntest::Issued;
using testing::HasSubstr;

namespace {

// A file that is missing or empty gives an empty string: inserting from a buffer with nothing in
// it only sets the failbit of the local stream. A log that was never written therefore shows up as
// a failed HasSubstr, not as an exception.
std::string FileText(const fs::path& Path)
{
    std::stringstream text;
    text << std::ifstream(Path).rdbuf();
    return text.str();
}

// A file that cannot be opened and one that holds no PEM certificate end in the same exception, so
// callers use the result without a null check. Only the first certificate of the file is read.
eusign::X509Ptr LoadCertificate(const std::string& Path)
{
    const eusign::BioPtr in(BIO_new_file(Path.c_str(), "r"));
    eusign::X509Ptr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate)
        throw std::runtime_error("cannot read " + Path);
    return certificate;
}

// The temporary that LoadCertificate returns lives until the end of the full expression, so the
// raw pointer handed to EncodeDer stays valid during the call.
Bytes CertificateDer(const std::string& Path)
{
    Bytes der;
    eusign::EncodeDer<X509>(LoadCertificate(Path).get(), i2d_X509, der);
    return der;
}

eusign::CmsPtr Decode(const Bytes& Der)
{
    // d2i_CMS_ContentInfo moves the pointer it is given past what it read, hence a separate
    // cursor. Input it cannot parse gives a null result, which callers have to test before use.
    const unsigned char* cursor = Der.data();
    return eusign::CmsPtr(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Der.size())));
}

// Converts by running the openssl tool, since ca.Crl() leaves a PEM file while the server and the
// embedded values need DER. The output keeps the whole old name, so "x.pem" becomes "x.pem.der" in
// Folder, which must already exist.
Bytes CrlDer(const fs::path& Folder, const std::string& PemPath)
{
    const fs::path der = Folder / (fs::path(PemPath).filename().string() + ".der");
    eusigntest::RunOpenssl(
        "openssl crl -in " + eusigntest::Quoted(PemPath) + " -outform DER -out " + eusigntest::Quoted(der),
        Folder / "crl.log");
    return eusigntest::ReadBytes(der);
}

// The PKI of the suite: a CA with its responder and signers whose certificates name the loopback
// server, made once.
struct RevocationPki {
    fs::path Root;
    // The certificates below carry URLs of this very server, so they are of use only while this
    // one instance runs.
    std::unique_ptr<testsupport::LoopbackRevocationServer> Server;
    std::unique_ptr<eusigntest::OpensslCa> Ca;
    std::unique_ptr<eusigntest::OpensslCa> OtherCa;
    // Holds index.txt and ca.key, from which CaSigned builds its responder and Pki() the forged
    // index.
    fs::path CaFolder;
    Issued Responder; // delegated by Ca, id-kp-OCSPSigning
    Issued NotResponder; // issued by Ca without the OCSP signing purpose
    Issued OtherResponder; // id-kp-OCSPSigning, but from OtherCa
    Issued Good; // responder and distribution point named
    Issued Revoked; // the same, revoked
    Issued RevokedOcspOnly; // revoked; names the responder only
    Issued GoodCrlOnly; // names the distribution point only
    Issued RevokedCrlOnly;
    Issued Down; // names a responder and a distribution point where nothing listens
    Issued FolderRevoked; // names a responder where nothing listens; revoked in the trust folder's CRL
    Issued Plain; // names no source
    Bytes Crl; // DER, everything revoked so far, fresh
    std::string ForgedIndex; // Ca's database with every revoked certificate marked valid
    std::string TrustFolder; // Ca's certificate and its CRL
};

// The first call builds everything, later calls return the same object; it is never deleted, so no
// destructor runs at exit. If the building throws, the next call tries again. Since the tests
// share it, a handler that one test puts on the server stays there until another replaces it, and
// request counts run on from test to test.
RevocationPki& Pki()
{
    static RevocationPki* pki = [] {
        auto* made = new RevocationPki;
        made->Root = eusigntest::NewFolder("revocation");
        // Comes before the certificates are issued, because the server's URLs are written into
        // their extensions.
        made->Server = std::make_unique<testsupport::LoopbackRevocationServer>(made->Root / "server");
        made->CaFolder = made->Root / "ca";
        made->Ca = std::make_unique<eusigntest::OpensslCa>(made->CaFolder, "Revocation Test CA");
        made->OtherCa = std::make_unique<eusigntest::OpensslCa>(made->Root / "other", "Other Test CA");
        auto& ca = *made->Ca;
        // Each extension ends in a newline so that ocsp + crl joins into two separate
        // configuration lines.
        const std::string ocsp = "authorityInfoAccess = OCSP;URI:" + made->Server->Url("/ocsp") + "\n";
        const std::string crl = "crlDistributionPoints = URI:" + made->Server->Url("/crl") + "\n";
        // One closed port serves for both the responder and the distribution point of the Down
        // certificate. It must stay unused for the whole run, or "unreachable" would become some
        // other failure.
        const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
        made->Responder = ca.Issue("OCSP Responder", "extendedKeyUsage = OCSPSigning");
        made->NotResponder = ca.Issue("Not A Responder", "keyUsage = digitalSignature");
        made->OtherResponder = made->OtherCa->Issue("Other Responder", "extendedKeyUsage = OCSPSigning");
        made->Good = ca.Issue("Good Signer", ocsp + crl);
        made->Revoked = ca.Issue("Revoked Signer", ocsp + crl);
        made->RevokedOcspOnly = ca.Issue("Revoked OCSP Only", ocsp);
        made->GoodCrlOnly = ca.Issue("Good CRL Only", crl);
        made->RevokedCrlOnly = ca.Issue("Revoked CRL Only", crl);
        made->Down = ca.Issue("Sources Down",
            "authorityInfoAccess = OCSP;URI:" + closed + "/ocsp\ncrlDistributionPoints = URI:" + closed
                + "/crl");
        made->FolderRevoked
            = ca.Issue("Revoked In Folder", "authorityInfoAccess = OCSP;URI:" + closed + "/ocsp");
        made->Plain = ca.Issue("No Sources", "");
        // Has to come after the issuing and before ca.Crl(): a CRL lists only what is revoked when
        // it is made. Good, GoodCrlOnly and Plain stay out of it, so the same list serves as proof
        // that they are good.
        for (const Issued* revoked :
            { &made->Revoked, &made->RevokedOcspOnly, &made->RevokedCrlOnly, &made->FolderRevoked })
            ca.Revoke(*revoked);
        const std::string crlPem = ca.Crl();
        made->Crl = CrlDer(made->Root, crlPem);

        // The database as a forger would have it: nothing revoked.
        std::istringstream lines(FileText(made->CaFolder / "index.txt"));
        std::string forged;
        for (std::string line; std::getline(lines, line);) {
            // Rewrites a revoked entry as a valid one. The fields are separated by tabs: state,
            // expiry, revocation time, then the rest. For "R\t300101000000Z\t250101000000Z\t01..."
            // expiryEnd is 15 and revokedEnd 29; the result is "V\t300101000000Z\t\t01...", with
            // the revocation time left empty as in a valid entry.
            if (line.rfind("R\t", 0) == 0) {
                // The search starts at 2 to step over the state letter and its tab.
                const std::size_t expiryEnd = line.find('\t', 2);
                const std::size_t revokedEnd = line.find('\t', expiryEnd + 1);
                // substr(1, expiryEnd) takes expiryEnd characters from position 1, so it ends with
                // the tab at expiryEnd itself. The tail starts with the tab at revokedEnd, and the
                // two tabs side by side enclose the empty field.
                line = "V" + line.substr(1, expiryEnd) + line.substr(revokedEnd);
            }
            forged += line + "\n";
        }
        made->ForgedIndex = (made->Root / "forged-index.txt").string();
        // Goes to a file of its own: index.txt must go on saying "revoked" for the honest
        // responder.
        eusigntest::WriteText(made->ForgedIndex, forged);

        // A folder apart from Root, holding just the CA certificate and the list, so that
        // BuildTrustStore finds none of the other files of the run there. FolderRevoked is already
        // on this list.
        made->TrustFolder = eusigntest::NewFolder("revocation-trust").string();
        fs::copy_file(ca.Certificate(), fs::path(made->TrustFolder) / "ca.pem");
        fs::copy_file(crlPem, fs::path(made->TrustFolder) / "ca.crl");
        return made;
    }();
    return *pki;
}

// An honest responder that signs with the CA's own key, which is why the CA certificate is given
// twice. "-nmin 10" sets the next update of each answer ten minutes ahead; the cache test counts
// on that when it moves its clock by eleven.
testsupport::OpensslOcspSetup CaSigned(const std::string& Options = "-nmin 10")
{
    auto& pki = Pki();
    return { (pki.CaFolder / "index.txt").string(), pki.Ca->Certificate(), pki.Ca->Certificate(),
        (pki.CaFolder / "ca.key").string(), Options };
}

// Changes only who signs. The index and the CA stay those of CaSigned, so even a responder from
// OtherCa speaks about Ca's certificates.
testsupport::OpensslOcspSetup SignedBy(const Issued& Responder, const std::string& Options = "-nmin 10")
{
    testsupport::OpensslOcspSetup setup = CaSigned(Options);
    setup.Signer = Responder.Certificate;
    setup.SignerKey = Responder.Key;
    return setup;
}

// Each test gets a new checker and with it an empty cache, while the PKI and the server are shared
// by the suite. For that reason the tests compare request counts with a number taken beforehand
// and not with fixed values, and no test may change the shared PKI.
class RevocationTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto& pki = Pki();
        // Both paths are set anew for each test, because some tests leave a failing or forging
        // handler behind.
        pki.Server->ServeOcsp("/ocsp", SignedBy(pki.Responder));
        pki.Server->ServeFile("/crl", pki.Crl);
        issuer = LoadCertificate(pki.Ca->Certificate());
    }

    // Time is the moment the status is asked about, for instance that of a signature; it is
    // independent of the checker's clock, which ClockAhead moves. The default is evaluated at each
    // call.
    RevocationOutcome Check(const Issued& Certificate, RevocationPolicy Policy = RevocationPolicy::Soft,
        X509_STORE* Store = nullptr, std::time_t Time = std::time(nullptr))
    {
        // The query holds raw pointers, so the certificate is kept in a local that outlives the
        // call.
        const eusign::X509Ptr certificate = LoadCertificate(Certificate.Certificate);
        return checker->Check({ certificate.get(), issuer.get(), Store, Time, Policy });
    }

    // The checker's clock runs this far ahead of the real one.
    void ClockAhead(std::time_t Seconds)
    {
        // The whole checker is replaced, so its cached answers go too. A negative value puts the
        // clock behind the real one. The number is captured by value, since the clock is called
        // long after this method has returned.
        checker = std::make_unique<eusign::RevocationChecker>(
            transport, eusign::RevocationSettings {}, [Seconds] { return std::time(nullptr) + Seconds; });
    }

    std::string ServerError() const { return Pki().Server->LastError(); }

    // Must stay above checker: members are initialized in the order of declaration, and checker's
    // initializer uses the transport.
    RevocationHttpTransport transport;
    std::unique_ptr<eusign::RevocationChecker> checker
        = std::make_unique<eusign::RevocationChecker>(transport);
    eusign::X509Ptr issuer;
};

TEST_F(RevocationTest, ResponderSaysGoodAndItsAnswerIsWhatOpensslAcceptsForEmbedding)
{
    auto& pki = Pki();
    struct Case {
        const char* Name;
        testsupport::OpensslOcspSetup Setup;
    };
    const Case cases[]
        = { { "delegated responder", SignedBy(pki.Responder) }, { "the CA itself", CaSigned() } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        pki.Server->ServeOcsp("/ocsp", c.Setup);
        // Without this the second responder would never be asked: the answer of the first would
        // come from the cache and FromCache would be true.
        checker->ClearCache();
        const RevocationOutcome outcome = Check(pki.Good);
        ASSERT_EQ(outcome.Status, RevocationStatus::Good) << outcome.NotesText() << ServerError();
        EXPECT_EQ(outcome.Source, RevocationSource::Ocsp);
        EXPECT_FALSE(outcome.FromCache);
        EXPECT_EQ(outcome.Code(), 0);
        ASSERT_EQ(outcome.EvidenceKind, RevocationEvidenceKind::OcspResponse);

        const fs::path response = pki.Root / "embedded.ocsp";
        eusigntest::WriteBytes(response, outcome.Evidence);
        const fs::path log = pki.Root / "respin.log";
        // Emptied for each case, so that the lines looked for below cannot be left over from the
        // case before.
        std::ofstream(log, std::ios::trunc).close();
        // -respin reads the saved response instead of asking a server. The order of the options
        // matters: -sha256 and -issuer apply to the -cert after them, and the CertID computed from
        // them must match the one in the response. With -no_nonce the tool makes no nonce of its
        // own, which could not equal the one the checker sent.
        ASSERT_TRUE(eusigntest::RunCommand("openssl ocsp -sha256 -respin " + eusigntest::Quoted(response)
                + " -CAfile " + eusigntest::Quoted(pki.Ca->Certificate()) + " -issuer "
                + eusigntest::Quoted(pki.Ca->Certificate()) + " -cert "
                + eusigntest::Quoted(pki.Good.Certificate) + " -no_nonce",
            log))
            << FileText(log);
        // Two separate findings: the signature of the response was accepted, and the status it
        // gives for this certificate is good.
        EXPECT_THAT(FileText(log), HasSubstr("Response verify OK"));
        EXPECT_THAT(FileText(log), HasSubstr(": good"));
    }
}

TEST_F(RevocationTest, ResponderSaysRevokedFromTheRevocationOnwards)
{
    auto& pki = Pki();
    const std::time_t now = std::time(nullptr);
    const RevocationOutcome outcome = Check(pki.RevokedOcspOnly);
    ASSERT_EQ(outcome.Status, RevocationStatus::Revoked) << outcome.NotesText() << ServerError();
    EXPECT_EQ(outcome.Source, RevocationSource::Ocsp);
    EXPECT_EQ(outcome.Code(), eusign::SignerRevokedCode);
    // The certificate was revoked when the suite's PKI was made, earlier in this run; the lower
    // bound allows the run an hour, the upper one a second of rounding.
    EXPECT_GT(outcome.RevocationTime, now - 3600);
    EXPECT_LE(outcome.RevocationTime, now + 1);

    // Asked about a time before the revocation (a signature time-stamped then), it was good.
    checker->ClearCache();
    // The responder still answers "revoked", with the time of the revocation. A day earlier lies
    // before that time, so the same answer yields Good. The hard policy shows that this is a real
    // finding and no tolerance.
    EXPECT_EQ(Check(pki.RevokedOcspOnly, RevocationPolicy::Hard, nullptr, now - 86400).Status,
        RevocationStatus::Good);
    // The cached revocation answers both questions without asking again.
    const int asked = pki.Server->Requests("/ocsp");
    EXPECT_EQ(Check(pki.RevokedOcspOnly).Status, RevocationStatus::Revoked);
    // What is cached is the answer with its revocation time, not a verdict: one entry gives
    // Revoked for now and Good for yesterday.
    EXPECT_EQ(Check(pki.RevokedOcspOnly, RevocationPolicy::Soft, nullptr, now - 86400).Status,
        RevocationStatus::Good);
    EXPECT_EQ(pki.Server->Requests("/ocsp"), asked);
}

TEST_F(RevocationTest, UnreachableSourcesAreToleratedOnlyUnderTheSoftPolicy)
{
    const RevocationOutcome soft = Check(Pki().Down, RevocationPolicy::Soft);
    EXPECT_EQ(soft.Status, RevocationStatus::SourceUnreachable);
    EXPECT_EQ(soft.Code(), 0);
    // One note for each source that failed, in the order they were tried: the responder first,
    // then the distribution point.
    ASSERT_EQ(soft.Notes.size(), 2u);
    // Matched only as far as the port, which differs from run to run.
    EXPECT_THAT(soft.Notes[0], HasSubstr("Служба OCSP http://127.0.0.1:"));
    EXPECT_THAT(soft.Notes[0], HasSubstr("недоступна"));
    EXPECT_THAT(soft.Notes[1], HasSubstr("Точка розповсюдження СВС"));

    const RevocationOutcome hard = Check(Pki().Down, RevocationPolicy::Hard);
    // The same two failures as above; only the policy turns them from a tolerated status with code
    // 0 into an error code.
    EXPECT_EQ(hard.Status, RevocationStatus::Indeterminate);
    EXPECT_EQ(hard.Code(), eusign::RevocationIndeterminateCode);
    EXPECT_STREQ(eusign::RevocationCodeDescription(hard.Code()),
        "Не вдалося з'ясувати, чи не відкликано сертифікат підписувача");
}

TEST_F(RevocationTest, DistributionPointDecidesWhenNoResponderAnswers)
{
    auto& pki = Pki();
    const int asked = pki.Server->Requests("/ocsp");
    const RevocationOutcome good = Check(pki.GoodCrlOnly, RevocationPolicy::Hard);
    EXPECT_EQ(good.Status, RevocationStatus::Good) << good.NotesText();
    EXPECT_EQ(good.Source, RevocationSource::DistributionPoint);
    EXPECT_EQ(good.EvidenceKind, RevocationEvidenceKind::Crl);
    // The evidence is the list byte for byte as served, so it can be embedded in a signature
    // without encoding it again.
    EXPECT_EQ(good.Evidence, pki.Crl);
    // This certificate names no responder, so the count must not move.
    EXPECT_EQ(pki.Server->Requests("/ocsp"), asked);

    const RevocationOutcome revoked = Check(pki.RevokedCrlOnly, RevocationPolicy::Hard);
    EXPECT_EQ(revoked.Status, RevocationStatus::Revoked) << revoked.NotesText();
    EXPECT_EQ(revoked.Source, RevocationSource::DistributionPoint);

    // A responder that fails over to the list: the list decides, the journal hears of the responder.
    pki.Server->Serve("/ocsp", [](const Bytes&) {
        // The server is reached but answers with an error, unlike the closed port of the Down
        // certificate. Both have to lead on to the next source.
        return testsupport::HttpAnswer { 500, "text/plain", {} };
    });
    const RevocationOutcome fallback = Check(pki.Revoked, RevocationPolicy::Hard);
    EXPECT_EQ(fallback.Status, RevocationStatus::Revoked);
    EXPECT_EQ(fallback.Source, RevocationSource::DistributionPoint);
    // Only the source that failed leaves a note; the list that decided adds none.
    ASSERT_EQ(fallback.Notes.size(), 1u);
    EXPECT_THAT(fallback.Notes[0], HasSubstr("відповідь із кодом 500"));
}

TEST_F(RevocationTest, TrustFolderCrlDecidesLastAndNoSourceMeansNotChecked)
{
    auto& pki = Pki();
    // Kept in a local because Check passes on only the raw pointer.
    const eusign::X509StorePtr store = eusign::BuildTrustStore({ pki.TrustFolder });
    const RevocationOutcome revoked = Check(pki.FolderRevoked, RevocationPolicy::Hard, store.get());
    EXPECT_EQ(revoked.Status, RevocationStatus::Revoked) << revoked.NotesText();
    EXPECT_EQ(revoked.Source, RevocationSource::TrustFolder);
    // A single note, as this certificate names a responder but no distribution point; after the
    // responder only the folder is left.
    ASSERT_EQ(revoked.Notes.size(), 1u);
    EXPECT_THAT(revoked.Notes[0], HasSubstr("недоступна"));

    // Even a certificate that names no source is decided by the folder's list. Without the store,
    // as in the next check, there is nothing to ask at all, and that is NotChecked with code 0
    // even under the hard policy. Indeterminate is for sources that exist but give no usable
    // answer.
    EXPECT_EQ(Check(pki.Plain, RevocationPolicy::Hard, store.get()).Status, RevocationStatus::Good);
    const RevocationOutcome unchecked = Check(pki.Plain, RevocationPolicy::Hard);
    EXPECT_EQ(unchecked.Status, RevocationStatus::NotChecked);
    EXPECT_EQ(unchecked.Code(), 0);
}

// Answers about a revoked certificate that claim it is good, each with one fault: none may be
// believed, under either policy. One that is only out of date counts as no current status: the
// soft policy tolerates it as it tolerates a source that does not answer, the hard one does not.
TEST_F(RevocationTest, ForgedOrStaleAnswersAreNeverTrusted)
{
    auto& pki = Pki();
    // Every forged setup below is a copy of this one. The index says "good" about a revoked
    // certificate, so a checker that overlooks the fault would report Good and fail the test.
    testsupport::OpensslOcspSetup forged = SignedBy(pki.Responder);
    forged.Index = pki.ForgedIndex;
    const auto replyTo = [](testsupport::OpensslOcspSetup Setup, const Issued& About, const char* Nonce) {
        // Setup and About are captured by value: the server keeps the handler beyond this call,
        // and even beyond the test, until the path is served anew.
        return [Setup, About, Nonce](const Bytes&) {
            // A request of its own (another nonce, or none), about whichever certificate it likes.
            const fs::path folder = Pki().Root / "server";
            const fs::path request = folder / "own-request.der";
            // The checker's own request is ignored. With -nonce the reply carries a nonce the
            // checker never sent; with -no_nonce and another certificate, the certificate is the
            // fault that remains.
            eusigntest::RunOpenssl("openssl ocsp -issuer " + eusigntest::Quoted(Pki().Ca->Certificate())
                    + " -cert " + eusigntest::Quoted(About.Certificate) + " " + Nonce + " -reqout "
                    + eusigntest::Quoted(request),
                folder / "own-request.log");
            return testsupport::HttpAnswer { 200, "application/ocsp-response",
                testsupport::OpensslOcspReply(Setup, eusigntest::ReadBytes(request), folder) };
        };
    };
    const auto serve = [](testsupport::OpensslOcspSetup Setup) {
        // Here the checker's own request is answered, so nonce and certificate match and the only
        // fault is the one in Setup or in the clock.
        return [Setup](const Bytes& Request) {
            return testsupport::HttpAnswer { 200, "application/ocsp-response",
                testsupport::OpensslOcspReply(Setup, Request, Pki().Root / "server") };
        };
    };
    testsupport::OpensslOcspSetup otherCa = forged;
    otherCa.Signer = pki.OtherResponder.Certificate;
    otherCa.SignerKey = pki.OtherResponder.Key;
    testsupport::OpensslOcspSetup noPurpose = forged;
    noPurpose.Signer = pki.NotResponder.Certificate;
    noPurpose.SignerKey = pki.NotResponder.Key;
    testsupport::OpensslOcspSetup shortLived = forged;
    // The answer runs out after one minute, while the case that uses it puts the checker's clock
    // an hour ahead.
    shortLived.Options = "-nmin 1";

    struct Case {
        const char* Name;
        testsupport::LoopbackRevocationServer::Handler Handle;
        std::time_t ClockAhead;
        const char* Problem;
        // True only for the answer that was once valid and has run out. One that is not valid yet
        // is refused under both policies, like a forgery.
        bool Stale = false;
    };
    // Each case names the handler, the seconds by which the clock is ahead, and a fragment of the
    // note expected. With the clock at -3600 a fresh answer appears to come from an hour in the
    // future.
    const Case cases[] = {
        { "wrong nonce", replyTo(forged, pki.RevokedOcspOnly, "-nonce"), 0, "одноразове число" },
        { "about another certificate", replyTo(forged, pki.Good, "-no_nonce"), 0,
            "не стосується цього сертифіката" },
        { "responder of another CA", serve(otherCa), 0, "не уповноважений" },
        { "responder without the OCSP purpose", serve(noPurpose), 0,
            "не призначений для підпису відповідей" },
        { "out of date", serve(shortLived), 3600, "застаріла", true },
        { "not yet valid", serve(forged), -3600, "ще не настав" },
        { "not an OCSP response",
            [](const Bytes&) {
                return testsupport::HttpAnswer { 200, "text/plain", { 'x' } };
            },
            0, "не є відповіддю OCSP" },
    };
    for (const Case& c : cases) {
        for (const RevocationPolicy policy : { RevocationPolicy::Soft, RevocationPolicy::Hard }) {
            SCOPED_TRACE(std::string(c.Name) + (policy == RevocationPolicy::Soft ? ", soft" : ", hard"));
            pki.Server->Serve("/ocsp", c.Handle);
            // Makes a new checker for every round, so the count of cached answers below speaks of
            // this round alone: an answer that was refused must not be stored.
            ClockAhead(c.ClockAhead);
            // RevokedOcspOnly names no distribution point and no store is passed, so no list can
            // step in and hide how the faulty answer was judged.
            const RevocationOutcome outcome = Check(pki.RevokedOcspOnly, policy);
            const bool tolerated = c.Stale && policy == RevocationPolicy::Soft;
            EXPECT_EQ(outcome.Status,
                tolerated ? RevocationStatus::SourceUnreachable : RevocationStatus::Indeterminate)
                << outcome.NotesText() << ServerError();
            EXPECT_EQ(outcome.Code(), tolerated ? 0 : eusign::RevocationIndeterminateCode);
            ASSERT_EQ(outcome.Failed.size(), 1u);
            EXPECT_EQ(outcome.Failed.front().Url, pki.Server->Url("/ocsp"));
            EXPECT_THAT(outcome.NotesText(), HasSubstr(c.Problem));
            EXPECT_EQ(checker->CachedAnswers(), 0u);
        }
    }
    // The same faults with a distribution point beside: its list decides.
    pki.Server->Serve("/ocsp", replyTo(forged, pki.Revoked, "-nonce"));
    ClockAhead(0);
    // Under the soft policy, so a fault in the responder's answer must not be tolerated before the
    // list has been read.
    const RevocationOutcome listed = Check(pki.Revoked);
    EXPECT_EQ(listed.Status, RevocationStatus::Revoked);
    EXPECT_EQ(listed.Source, RevocationSource::DistributionPoint);
}

TEST_F(RevocationTest, CachedAnswerIsUsedUntilItsNextUpdate)
{
    auto& pki = Pki();
    // A baseline, since the server's counter includes the requests of earlier tests.
    const int before = pki.Server->Requests("/ocsp");
    const RevocationOutcome first = Check(pki.Good);
    ASSERT_EQ(first.Status, RevocationStatus::Good) << first.NotesText() << ServerError();
    EXPECT_EQ(pki.Server->Requests("/ocsp"), before + 1);
    EXPECT_EQ(checker->CachedAnswers(), 1u);

    const RevocationOutcome second = Check(pki.Good);
    EXPECT_EQ(second.Status, RevocationStatus::Good);
    EXPECT_TRUE(second.FromCache);
    EXPECT_EQ(second.Evidence, first.Evidence);
    EXPECT_EQ(pki.Server->Requests("/ocsp"), before + 1);

    // Past the answer's next update (ten minutes on) the responder is asked again.
    std::time_t offset = 11 * 60;
    // The clock reads offset by reference, so it can be moved between two calls of the same
    // checker. ClockAhead would not do here: it replaces the checker and with it the cache.
    eusign::RevocationChecker later(transport, {}, [&offset] { return std::time(nullptr) + offset; });
    const eusign::X509Ptr certificate = LoadCertificate(pki.Good.Certificate);
    const eusign::RevocationQuery query { certificate.get(), issuer.get(), nullptr, std::time(nullptr),
        RevocationPolicy::Hard };
    offset = 0;
    // This checker has a cache of its own, so it asks although the fixture's checker already has
    // the answer.
    EXPECT_FALSE(later.Check(query).FromCache);
    offset = 11 * 60;
    // Eleven minutes are past the ten of the stored answer, so it is asked for again. The new
    // answer also ends ten real minutes from now, before the moved clock; so only its origin and
    // the request count are checked, not the status.
    EXPECT_FALSE(later.Check(query).FromCache);
    // One request by the fixture's checker and two by this one.
    EXPECT_EQ(pki.Server->Requests("/ocsp"), before + 3);
}

TEST_F(RevocationTest, ThreadsShareTheCheckerAndItsCache)
{
    auto& pki = Pki();
    const eusign::X509Ptr good = LoadCertificate(pki.Good.Certificate);
    const eusign::X509Ptr revoked = LoadCertificate(pki.Revoked.Certificate);
    // The threads only count wrong results; the main thread asserts once they have all ended.
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    // Four threads make five checks each. t is captured by value because the loop goes on changing
    // it; the rest may be captured by reference, as all threads are joined before the locals go.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Neighbouring threads start with different certificates and then alternate, so
                // both entries of the cache are asked for and filled at the same time.
                const bool askGood = (t + i) % 2 == 0;
                const RevocationOutcome outcome = checker->Check({ askGood ? good.get() : revoked.get(),
                    issuer.get(), nullptr, std::time(nullptr), RevocationPolicy::Hard });
                if (outcome.Status != (askGood ? RevocationStatus::Good : RevocationStatus::Revoked))
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0) << ServerError();
    // One entry for each certificate, however many threads found the cache empty at first.
    EXPECT_EQ(checker->CachedAnswers(), 2u);
}

TEST_F(RevocationTest, ResponderThatTakesOnlySha1CertIdsIsAskedAgain)
{
    auto& pki = Pki();
    // unauthorized (6) for a SHA-256 CertID, as some responders answer.
    pki.Server->Serve("/ocsp", [](const Bytes& Request) {
        const unsigned char* cursor = Request.data();
        const eusign::OcspRequestPtr request(
            d2i_OCSP_REQUEST(nullptr, &cursor, static_cast<long>(Request.size())));
        // OCSP_id_get0_info lends a pointer into the request, so digest is not freed and is valid
        // only as long as request lives.
        ASN1_OBJECT* digest = nullptr;
        OCSP_id_get0_info(nullptr, &digest, nullptr, nullptr,
            OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), 0)));
        // Over HTTP this is a success with code 200. The refusal is inside the OCSP body, and the
        // checker has to read it there to know that it should ask once more.
        if (OBJ_obj2nid(digest) != NID_sha1)
            return testsupport::HttpAnswer { 200, "application/ocsp-response",
                { 0x30, 0x03, 0x0A, 0x01, 0x06 } };
        return testsupport::HttpAnswer { 200, "application/ocsp-response",
            testsupport::OpensslOcspReply(SignedBy(Pki().Responder), Request, Pki().Root / "server") };
    });
    const int before = pki.Server->Requests("/ocsp");
    const RevocationOutcome outcome = Check(pki.RevokedOcspOnly, RevocationPolicy::Hard);
    EXPECT_EQ(outcome.Status, RevocationStatus::Revoked) << outcome.NotesText() << ServerError();
    // Exactly two requests: the refused one and the one with a SHA-1 CertID.
    EXPECT_EQ(pki.Server->Requests("/ocsp"), before + 2);
}

// A long-term signature: the chain and the revocation data in its SignedData, read back and
// checked offline long after the signer's certificate expired.
TEST_F(RevocationTest, EmbeddedValuesSurviveTheSignatureAndDecideOffline)
{
    auto& pki = Pki();
    const RevocationOutcome online = Check(pki.Good);
    // The evidence goes into the list of OCSP responses below; had a CRL decided, the rest of the
    // test would embed the wrong kind of data.
    ASSERT_EQ(online.EvidenceKind, RevocationEvidenceKind::OcspResponse)
        << online.NotesText() << ServerError();
    const Bytes data = eusigntest::SampleData(300);
    const fs::path folder = eusigntest::NewFolder("long-term");
    Bytes signature = eusigntest::OpensslSign(folder, pki.Good, data);
    const Bytes caDer = CertificateDer(pki.Ca->Certificate());

    eusign::RevocationValues values;
    // The two values differ in reach: the response speaks of the Good certificate alone, the list
    // of every certificate of this CA. The offline checks at the end rest on that difference.
    values.OcspResponses.push_back(online.Evidence);
    values.Crls.push_back(pki.Crl);
    ASSERT_TRUE(eusign::AddLongTermValues(signature, { caDer }, values));
    // Adding the same again changes nothing.
    Bytes again = signature;
    ASSERT_TRUE(eusign::AddLongTermValues(again, { caDer }, values));
    // Certificates and revocation values already present are not added a second time, so the step
    // can be repeated on a signature without making it grow.
    EXPECT_EQ(again, signature);
    // The certificates and revocation data of a SignedData are not covered by the signature, so
    // adding to them must leave it valid.
    EXPECT_TRUE(eusigntest::OpensslVerifies(folder, signature, data, pki.Ca->Certificate()));

    eusign::RevocationValues read;
    ASSERT_TRUE(eusign::ReadRevocationValues(signature.data(), signature.size(), read));
    EXPECT_EQ(read.OcspResponses, values.OcspResponses);
    EXPECT_EQ(read.Crls, values.Crls);

    // OpenSSL's own CMS reads the edited structure: the version other formats need, the CRL and the
    // certificate.
    eusign::CmsPtr cms = Decode(signature);
    ASSERT_TRUE(cms);
    // CMS_get1_crls hands over a new stack with a reference to each list, so the deleter frees the
    // elements as well as the stack.
    const eusign::OpenSslPtr<STACK_OF(X509_CRL),
        [](STACK_OF(X509_CRL) * Stack) { sk_X509_CRL_pop_free(Stack, X509_CRL_free); }>
        crls(CMS_get1_crls(cms.get()));
    // Only the real CRL counts here; the OCSP response is stored as revocation information of
    // another format, which this call does not return.
    EXPECT_EQ(sk_X509_CRL_num(crls.get()), 1);
    const eusign::X509StackPtr certificates(CMS_get1_certs(cms.get()));
    // The signer's certificate and that of the CA, the latter added once although it was given
    // twice.
    EXPECT_EQ(sk_X509_num(certificates.get()), 2);
    const fs::path printed = folder / "printed.txt";
    eusigntest::WriteBytes(folder / "lt.der", signature);
    ASSERT_TRUE(eusigntest::RunCommand(
        "openssl cms -cmsout -print -inform DER -in " + eusigntest::Quoted(folder / "lt.der"), printed));
    EXPECT_THAT(FileText(printed), HasSubstr("version: 5"));
    // OpenSSL has no name for this format and prints its number, which marks an OCSP response kept
    // among the revocation data.
    EXPECT_THAT(FileText(printed), HasSubstr("otherRevInfoFormat: undefined (1.3.6.1.5.5.7.16.2)"));

    // The same through OpenSSL's structure.
    eusign::CmsPtr plain = Decode(signature);
    eusign::RevocationValues fromCms;
    ASSERT_TRUE(eusign::ReadRevocationValues(plain.get(), fromCms));
    EXPECT_EQ(fromCms.OcspResponses, values.OcspResponses);

    // Forty days on: the certificate expired, the responder is not asked (nor reachable).
    const std::time_t signedAt = std::time(nullptr);
    const int asked = pki.Server->Requests("/ocsp");
    // Also brings a new checker with an empty cache, so the answer below can come only from the
    // embedded values.
    ClockAhead(40 * 86400);
    const eusign::X509Ptr signer = LoadCertificate(pki.Good.Certificate);
    // The evidence is judged for signedAt and not for the checker's clock; otherwise an answer
    // valid for ten minutes would be worthless forty days later.
    const RevocationOutcome offline = checker->CheckEmbedded(
        { signer.get(), issuer.get(), nullptr, signedAt, RevocationPolicy::Hard }, read);
    EXPECT_EQ(offline.Status, RevocationStatus::Good) << offline.NotesText();
    EXPECT_EQ(offline.Source, RevocationSource::Embedded);
    EXPECT_EQ(pki.Server->Requests("/ocsp"), asked);

    // The CRL alone decides too, and lists the revoked signer.
    const eusign::X509Ptr revoked = LoadCertificate(pki.Revoked.Certificate);
    eusign::RevocationValues crlOnly;
    crlOnly.Crls = read.Crls;
    EXPECT_EQ(checker
                  ->CheckEmbedded(
                      { revoked.get(), issuer.get(), nullptr, signedAt, RevocationPolicy::Soft }, crlOnly)
                  .Status,
        RevocationStatus::Revoked);
    // An answer that speaks of an earlier time only does not prove a later signature.
    EXPECT_EQ(
        checker
            ->CheckEmbedded(
                { signer.get(), issuer.get(), nullptr, signedAt + 5 * 86400, RevocationPolicy::Hard }, read)
            .Status,
        RevocationStatus::Indeterminate);
    // Data of other certificates only: nothing said about this one.
    const eusign::X509Ptr plainSigner = LoadCertificate(pki.Plain.Certificate);
    // The list is left out on purpose: it comes from the same CA and would decide about the Plain
    // certificate too.
    eusign::RevocationValues others;
    others.OcspResponses = read.OcspResponses;
    EXPECT_EQ(checker
                  ->CheckEmbedded(
                      { plainSigner.get(), issuer.get(), nullptr, signedAt, RevocationPolicy::Hard }, others)
                  .Status,
        RevocationStatus::NotChecked);
}

// The libcurl transport: what it fetches is bounded in size and time, a redirect is not followed,
// only web addresses are fetched, and a proxy of its own is used.
TEST(RevocationTransportTest, FetchesAreBoundedAndGoNowhereElse)
{
    const fs::path folder = eusigntest::NewFolder("transport");
    testsupport::LoopbackRevocationServer server(folder / "server");
    testsupport::LoopbackRevocationServer proxy(folder / "proxy");
    server.ServeFile("/small", Bytes(100, 'a'));
    server.ServeFile("/large", Bytes(5000, 'a'));
    // The redirect leads to a path that works, so following it would show both as a received body
    // and in the count of requests for /small.
    server.Serve("/moved", [&server](const Bytes&) {
        return testsupport::HttpAnswer { 302, "text/plain", {}, server.Url("/small") };
    });
    server.Serve("/slow", [](const Bytes&) {
        // Three times the 500 ms that the fetches below allow.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return testsupport::HttpAnswer { 200, "text/plain", { 'x' } };
    });
    server.Serve("/echo", [](const Bytes& Body) {
        return testsupport::HttpAnswer { 200, "text/plain", Body };
    });
    // A client sends the full URL to an HTTP proxy, not just the path, so that is the name under
    // which the proxy has to serve it.
    proxy.ServeFile(server.Url("/small"), Bytes(3, 'p'));

    struct Case {
        const char* Name;
        std::string Url;
        std::string Failure; // empty: received
        std::size_t Length;
    };
    const Case cases[] = {
        { "within the bound", server.Url("/small"), "", 100 },
        { "larger than the bound", server.Url("/large"), "перевищує 1000 байтів", 0 },
        { "a redirect", server.Url("/moved"), "відповідь із кодом 302", 0 },
        { "too slow", server.Url("/slow"), "не відповіла за відведений час", 0 },
        { "not a web address", "file:///etc/hostname", "дозволено лише адреси http:// і https://", 0 },
        { "nothing listens", "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/x",
            "не вдалося з'єднатися", 0 },
    };
    RevocationHttpTransport transport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        eusign::RevocationFetch fetch;
        fetch.Url = c.Url;
        // Between the two files: 100 bytes pass, 5000 do not. On a failure the body must be empty,
        // so a caller never gets the first part of a reply that was cut off.
        fetch.MaxReplyBytes = 1000;
        fetch.Timeout = std::chrono::milliseconds(500);
        const eusign::RevocationFetchReply reply = transport.Fetch(fetch);
        EXPECT_EQ(reply.Received, c.Failure.empty()) << reply.Failure;
        // In the case that succeeds the fragment is empty and matches any text; there the check of
        // Received above does the work.
        EXPECT_THAT(reply.Failure, HasSubstr(c.Failure));
        EXPECT_EQ(reply.Body.size(), c.Length);
    }

    eusign::RevocationFetch post;
    post.Url = server.Url("/echo");
    post.ContentType = eusign::OcspRequestContentType;
    // The zero byte in the middle would cut the body short if any step treated it as a C string.
    post.Body = { 0x30, 0x00, 0x01 };
    post.MaxReplyBytes = 1000;
    post.Timeout = std::chrono::seconds(5);
    EXPECT_EQ(transport.Fetch(post).Body, post.Body);

    // The redirect was not followed.
    EXPECT_EQ(server.Requests("/moved"), 1);
    // The one request comes from the first case; a redirect that was followed would make it two.
    EXPECT_EQ(server.Requests("/small"), 1);

    // Through a proxy of its own: the proxy answers, the server is not asked.
    const int asked = server.Requests("/small");
    RevocationHttpTransport proxied("127.0.0.1", proxy.Port());
    eusign::RevocationFetch viaProxy;
    viaProxy.Url = server.Url("/small");
    viaProxy.MaxReplyBytes = 1000;
    viaProxy.Timeout = std::chrono::seconds(5);
    // The content tells who answered: three times 'p' from the proxy, a hundred times 'a' from the
    // server.
    EXPECT_EQ(proxied.Fetch(viaProxy).Body, Bytes(3, 'p'));
    EXPECT_EQ(server.Requests("/small"), asked);
}

TEST(RevocationValuesTest, RefusesWhatIsNoSignedData)
{
    eusign::RevocationValues values;
    // Something to add must be there, so that the refusal below is due to the input and not to an
    // empty set of values.
    values.Crls.push_back({ 0x30, 0x00 });
    const std::vector<Bytes> inputs = { {}, { 0x30, 0x00 }, { 0x30, 0x80, 0x00, 0x00 },
        { 0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01 } };
    for (const Bytes& input : inputs) {
        // AddLongTermValues edits its argument in place, hence the copy: after a refusal it must
        // still equal the input, so that a caller does not lose the signature it had.
        Bytes der = input;
        EXPECT_FALSE(eusign::AddLongTermValues(der, {}, values));
        EXPECT_EQ(der, input);
        eusign::RevocationValues read;
        // The first input is empty, so this is also called with a size of 0, where data() may be
        // null.
        EXPECT_FALSE(eusign::ReadRevocationValues(der.data(), der.size(), read));
    }
}

} // namespace
