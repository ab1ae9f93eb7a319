// The trust store is read once and kept, with the signer's chain and status, until a trust folder
// changes: what is put into a folder or taken out counts from the next call, without a restart,
// and a revoked signer never signs, from one thread or two at once.

#include "LibraryFixture.h"
#include "OpensslPki.h"

#include "platform/eusign/Base64.h"
#include "platform/eusign/TrustStore.h"
#include "platform/eusign/TrustStoreCache.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

const std::string KeyPassword = "trust-folders";

// A CA whose CRL lists Revoked, and another CA that no folder trusts at first.
struct Authorities {
    fs::path Root = NewFolder("trust-changes");
    OpensslCa Ca { Root / "ca", "Quillmark Folder Test CA" };
    OpensslCa OtherCa { Root / "other-ca", "Quillmark Folder Other CA" };
    Issued Good = Ca.Issue("Good signer", "keyUsage = critical,digitalSignature");
    Issued Revoked = Ca.Issue("Revoked signer", "keyUsage = critical,digitalSignature");
    Issued OtherRevoked = OtherCa.Issue("Other revoked signer", "keyUsage = critical,digitalSignature");
    std::string GoodKey = Ca.Pkcs12(Good, KeyPassword);
    std::string RevokedKey = Ca.Pkcs12(Revoked, KeyPassword);
    std::string OtherRevokedKey = OtherCa.Pkcs12(OtherRevoked, KeyPassword);
    std::string Crl; // lists Revoked
    std::string OtherCrl; // lists OtherRevoked
    std::string CrlOfBoth; // a later CRL of Ca that lists Good as well

    Authorities()
    {
        Ca.Revoke(Revoked);
        OtherCa.Revoke(OtherRevoked);
        Crl = Ca.Crl();
        OtherCrl = OtherCa.Crl();
        Ca.Revoke(Good);
        CrlOfBoth = Ca.Crl();
    }
};

const Authorities& Pkis()
{
    static const Authorities authorities;
    return authorities;
}

class TrustFolderChangesTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp(); // names the shared test folder as the user's, the first time
        userVariable.emplace(eusign::TrustedCaVariable, user.string());
        organisationVariable.emplace(eusign::OrganisationTrustedCaVariable, organisation.string());
        fs::copy_file(Pkis().Ca.Certificate(), user / "ca.pem");
    }

    int ReadKey(const std::string& Pkcs12)
    {
        return library.EUReadPrivateKeyFile(Cp(Pkcs12).c_str(), Cp(KeyPassword).c_str(), &owner);
    }

    // A detached signature of data by the key that is ready, and the library's code.
    Bytes Sign(int& Code)
    {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Code = library.EUSignDataContinue(data.data(), static_cast<std::uint32_t>(data.size()));
        if (Code == 0)
            Code = library.EUSignDataEnd(&text, &bytes, &length);
        return Code == 0 ? Bytes(bytes, bytes + length) : Bytes();
    }

    int Verify(const Bytes& Der)
    {
        SignerInfo info;
        int code
            = library.EUVerifyDataBegin(eusign::EncodeBase64(Der.data(), Der.size()).c_str(), nullptr, 0);
        if (code == 0)
            code = library.EUVerifyDataContinue(data.data(), static_cast<std::uint32_t>(data.size()));
        if (code == 0)
            code = library.EUVerifyDataEnd(&info);
        library.EUFreeSignInfo(&info);
        return code;
    }

    static void Put(const std::string& From, const fs::path& To)
    {
        fs::copy_file(From, To, fs::copy_options::overwrite_existing);
    }

    const Bytes data = SampleData(2000);
    const fs::path user = NewFolder("user-trusted");
    const fs::path organisation = NewFolder("organisation-trusted");
    std::optional<ScopedVariable> userVariable;
    std::optional<ScopedVariable> organisationVariable;
};

} // namespace

TEST_F(TrustFolderChangesTest, CrlPutIntoAFolderCountsForTheNextSignatureAndVerification)
{
    ASSERT_EQ(ReadKey(Pkis().RevokedKey), 0);
    int code = -1;
    const Bytes der = Sign(code);
    ASSERT_EQ(code, 0) << "no CRL yet: the signer's status cannot be checked";
    EXPECT_EQ(Verify(der), 0);

    Put(Pkis().Crl, user / "ca.crl");
    Sign(code);
    EXPECT_EQ(code, EuSignLibrary::SignerRevoked);
    EXPECT_EQ(Verify(der), EuSignLibrary::SignerRevoked);

    // Taken out again: the folder holds no CRL, so the signer's status is not checked.
    fs::remove(user / "ca.crl");
    Sign(code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Verify(der), 0);
}

TEST_F(TrustFolderChangesTest, CrlReplacedInPlaceRevokesASignerWhoseGoodStatusWasKept)
{
    Put(Pkis().Crl, organisation / "ca.crl");
    ASSERT_EQ(ReadKey(Pkis().GoodKey), 0);
    int code = -1;
    Bytes der;
    for (int i = 0; i < 3; ++i) {
        der = Sign(code);
        ASSERT_EQ(code, 0);
    }
    // The same file written over with a later CRL that lists this signer too.
    Put(Pkis().CrlOfBoth, organisation / "ca.crl");
    Sign(code);
    EXPECT_EQ(code, EuSignLibrary::SignerRevoked);
    EXPECT_EQ(Verify(der), EuSignLibrary::SignerRevoked);
}

TEST_F(TrustFolderChangesTest, CertificatePutIntoAFolderIsTrustedFromTheNextCall)
{
    // Another CA's signer: untrusted, so its status is not asked and its signatures do not verify.
    ASSERT_EQ(ReadKey(Pkis().OtherRevokedKey), 0);
    Put(Pkis().OtherCrl, user / "other.crl");
    int code = -1;
    const Bytes der = Sign(code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(Verify(der), EuSignLibrary::SignerNotTrusted);

    // Its CA put into the organisation's folder: now trusted, its CRL counts, and it is revoked.
    Put(Pkis().OtherCa.Certificate(), organisation / "other-ca.pem");
    Sign(code);
    EXPECT_EQ(code, EuSignLibrary::SignerRevoked);
    EXPECT_EQ(Verify(der), EuSignLibrary::SignerRevoked);
}

TEST_F(TrustFolderChangesTest, RevokedSignerNeverSigns)
{
    Put(Pkis().Crl, user / "ca.crl");
    ASSERT_EQ(ReadKey(Pkis().RevokedKey), 0);
    for (int i = 0; i < 3; ++i) {
        int code = -1;
        const Bytes der = Sign(code);
        EXPECT_EQ(code, EuSignLibrary::SignerRevoked);
        EXPECT_TRUE(der.empty());
    }
    // Read again (the same key kept) and after a change of a folder that does not concern it.
    ASSERT_EQ(ReadKey(Pkis().RevokedKey), 0);
    Put(Pkis().OtherCa.Certificate(), organisation / "other-ca.pem");
    int code = -1;
    Sign(code);
    EXPECT_EQ(code, EuSignLibrary::SignerRevoked);
}

// Two threads sign and verify with one library while the CRL comes and goes: every call made
// while the CRL is in place refuses the revoked signer, every call made while it is not passes.
TEST_F(TrustFolderChangesTest, TwoThreadsSeeTheFolderAsItIsWhenTheirCallStarts)
{
    ASSERT_EQ(ReadKey(Pkis().RevokedKey), 0);
    int code = -1;
    const Bytes der = Sign(code);
    ASSERT_EQ(code, 0);
    // Even phases are steady (0 and 4 without the CRL, 2 with it), odd ones changes; 5 stops.
    std::atomic<int> phase { 0 };
    std::atomic<int> wrong { 0 };
    std::atomic<int> judged { 0 };
    const auto work = [&](bool Signs) {
        for (;;) {
            const int before = phase.load();
            if (before == 5)
                return;
            int result = -1;
            if (Signs)
                Sign(result);
            else
                result = Verify(der);
            if (before % 2 == 0 && phase.load() == before) {
                ++judged;
                if (result != (before == 2 ? EuSignLibrary::SignerRevoked : 0))
                    ++wrong;
            }
        }
    };
    std::thread signing(work, true);
    std::thread verifying(work, false);
    const auto steady = [&](int Phase) {
        phase = Phase;
        const int before = judged.load();
        const auto start = std::chrono::steady_clock::now();
        while (judged.load() < before + 20
            && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    steady(0);
    phase = 1;
    Put(Pkis().Crl, user / "ca.crl");
    steady(2);
    phase = 3;
    fs::remove(user / "ca.crl");
    steady(4);
    phase = 5;
    signing.join();
    verifying.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(judged.load(), 60);
}

// The store is built once and kept while nothing changes; a change of a file in a folder, or a
// folder that comes into being, has it built anew.
TEST(TrustStoreCacheTest, BuildsOnceAndAgainOnlyAfterAChange)
{
    const fs::path user = NewFolder("cache-user");
    const fs::path organisation = NewFolder("cache-organisation") / "later";
    const ScopedVariable userVariable(eusign::TrustedCaVariable, user.string());
    const ScopedVariable organisationVariable(eusign::OrganisationTrustedCaVariable, organisation.string());
    eusign::TrustStoreCache cache;
    const auto first = cache.Current();
    ASSERT_TRUE(first);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(cache.Current(), first);
    EXPECT_EQ(cache.Builds(), 1u);

    fs::copy_file(Pkis().Ca.Certificate(), user / "ca.pem");
    const auto second = cache.Current();
    EXPECT_NE(second, first);
    EXPECT_NE(second->Number(), first->Number());
    EXPECT_EQ(cache.Current(), second);
    EXPECT_EQ(cache.Builds(), 2u);

    // A folder that did not exist is looked for once a second.
    fs::create_directories(organisation);
    fs::copy_file(Pkis().OtherCa.Certificate(), organisation / "other-ca.pem");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto third = cache.Current();
    EXPECT_NE(third, second);
    EXPECT_EQ(cache.Builds(), 3u);
    // Watched from then on: a file taken out counts at once.
    fs::remove(organisation / "other-ca.pem");
    EXPECT_NE(cache.Current(), third);
    EXPECT_EQ(cache.Builds(), 4u);

    // Another folder named: built for it.
    const fs::path elsewhere = NewFolder("cache-elsewhere");
    const ScopedVariable moved(eusign::TrustedCaVariable, elsewhere.string());
    cache.Current();
    EXPECT_EQ(cache.Builds(), 5u);
}

// A password tried in vain drops the key (the library is finalized and started again), but the
// trust store, which depends on the folders alone, is not built again for the next signature; a
// CRL put into a folder afterwards still counts.
TEST_F(TrustFolderChangesTest, StartingAgainKeepsTheTrustStoreButNotWhatTheFoldersNoLongerSay)
{
    ASSERT_EQ(ReadKey(Pkis().GoodKey), 0);
    int code = -1;
    Sign(code);
    ASSERT_EQ(code, 0);
    const std::uint64_t builds = library.TrustStoreBuilds();

    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    EXPECT_NE(library.EUReadPrivateKeyFile(Cp(Pkis().GoodKey).c_str(), "wrong", &owner), 0);
    library.EUFinalize();
    ASSERT_EQ(library.EUInitialize(), 0);
    ASSERT_EQ(ReadKey(Pkis().GoodKey), 0);
    const Bytes der = Sign(code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(Verify(der), 0);
    EXPECT_EQ(library.TrustStoreBuilds(), builds) << "the store was built again after the start";

    Put(Pkis().CrlOfBoth, user / "ca.crl");
    Sign(code);
    EXPECT_NE(code, 0) << "the CRL put in afterwards revokes the signer";
}
