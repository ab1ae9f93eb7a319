// Our B, T and LT signatures checked by PKI.js (tests/support/pkijs/verify.mjs under node), an
// implementation of CMS, time stamps, OCSP and CRLs that shares nothing with OpenSSL: the
// signature, the token over its signature value with the authority's chain, and at LT the
// evidence for every certificate of both chains but the root. PKI.js comes from npm as the lock
// file pins it, installed into tests/support/pkijs when it is not there yet.

#include "TwoLevelPki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

const fs::path PkijsFolder = QUILLMARK_PKIJS_DIR;

std::string FileText(const fs::path& Path)
{
    std::stringstream text;
    text << std::ifstream(Path).rdbuf();
    return text.str();
}

class PkijsTest : public TwoLevelTest {
protected:
    static void SetUpTestSuite()
    {
        if (!Installed("node") || !Installed("npm"))
            return;
        const fs::path log = NewFolder("pkijs-install") / "install.log";
        installed = RunCommand("sh " + Quoted(PkijsFolder / "install.sh"), log);
        installLog = FileText(log);
    }

    void SetUp() override
    {
        TwoLevelTest::SetUp();
        ASSERT_TRUE(Installed("node") && Installed("npm"))
            << "node and npm are needed: scripts/install-packages.sh installs them";
        ASSERT_TRUE(installed) << "npm ci in " << PkijsFolder << " failed:\n" << installLog;
    }

    // What verify.mjs says of Der over Data at Level; Said takes its line.
    bool PkijsVerifies(const Bytes& Der, const Bytes& Over, const std::string& Level, std::string& Said)
    {
        const fs::path folder = NewFolder("pkijs");
        WriteBytes(folder / "signature.der", Der);
        WriteBytes(folder / "data.bin", Over);
        const fs::path log = folder / "node.log";
        const bool passed = RunCommand("node " + Quoted(PkijsFolder / "verify.mjs") + " "
                + Quoted(folder / "signature.der") + " " + Quoted(folder / "data.bin") + " "
                + Quoted(TwoLevel().RootCa.Certificate()) + " " + Level,
            log);
        Said = FileText(log);
        return passed;
    }

    static inline bool installed = false;
    static inline std::string installLog;
};

TEST_F(PkijsTest, PkijsVerifiesOurBTAndLtSignatures)
{
    const TwoLevelPki& pki = TwoLevel();
    const struct {
        const char* Name;
        SignatureLevel Level;
    } levels[] = { { "B", SignatureLevel::B }, { "T", SignatureLevel::T }, { "LT", SignatureLevel::LT } };
    for (const Issued* key : { &pki.P256, &pki.P384, &pki.Rsa }) {
        ASSERT_EQ(ReadTwoLevelKey(*key), 0);
        for (const auto& level : levels) {
            SCOPED_TRACE(key->Certificate + " " + level.Name);
            Policy(level.Level);
            int code = -1;
            const Bytes der = Sign(data, code);
            ASSERT_EQ(code, 0) << Reasons();
            std::string said;
            EXPECT_TRUE(PkijsVerifies(der, data, level.Name, said)) << said;
            EXPECT_EQ(said.rfind(std::string("OK ") + level.Name + ":", 0), 0u) << said;
            if (level.Level == SignatureLevel::LT) {
                EXPECT_NE(said.find("for 3 certificates"), std::string::npos) << said;
            }
        }
    }
}

// The verifier is no rubber stamp: other data, a T signature taken for LT, and an LT signature
// without the evidence of the authority's certificate (the soft policy with its sources gone)
// fail.
TEST_F(PkijsTest, PkijsRefusesWhatIsMissing)
{
    TwoLevelPki& pki = TwoLevel();
    ASSERT_EQ(ReadTwoLevelKey(pki.P256), 0);
    Policy(SignatureLevel::T);
    int code = -1;
    const Bytes timeStamped = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    std::string said;
    EXPECT_FALSE(PkijsVerifies(timeStamped, SampleData(2501), "T", said)) << said;
    EXPECT_FALSE(PkijsVerifies(timeStamped, data, "LT", said)) << said;
    EXPECT_NE(said.find("no revocation data"), std::string::npos) << said;

    // The root's sources gone: no evidence for the issuing CA, which both chains share.
    pki.Server.Forget("/root-ocsp");
    pki.Server.Forget("/root.crl");
    Policy(SignatureLevel::LT, RevocationMode::Soft);
    const Bytes partial = Sign(data, code);
    ASSERT_EQ(code, 0) << Reasons();
    EXPECT_FALSE(PkijsVerifies(partial, data, "LT", said)) << said;
    EXPECT_NE(said.find("No revocation values"), std::string::npos) << said;
}

} // namespace
