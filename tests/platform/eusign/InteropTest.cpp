// Our signatures checked by the openssl command, and the openssl command's signatures checked by us.

#include "LibraryFixture.h"

#include "platform/eusign/Base64.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

// Has to stay above 1000: the first test sends a 1000-byte piece and then DataSize - 1000 bytes
// (19480), and that unsigned subtraction would wrap around for a smaller size.
constexpr std::size_t DataSize = 20480;

// Single quotes keep a shell from splitting the path at blanks or expanding characters in it. They
// hold only for paths that contain no single quote themselves.
std::string Quoted(const fs::path& Path)
{
    return "'" + Path.string() + "'";
}

// A file that cannot be opened gives an empty string, not an error, so a missing log shows up as
// failed searches in the text.
std::string FileText(const fs::path& Path)
{
    std::stringstream text;
    text << std::ifstream(Path).rdbuf();
    return text.str();
}

// The key is reached through a function, so Pki() is first called when a test asks for the key and
// not while the static table below is being built.
struct KeyCase {
    const char* name;
    const KeyFiles& (*key)();
};

// The lambdas spell out their reference return type: without it they would return a copy of
// KeyFiles and would not convert to the function pointer.
const KeyCase KeyCases[] = {
    { "EC", []() -> const KeyFiles& { return Pki().Ec; } },
    { "RSA", []() -> const KeyFiles& { return Pki().Rsa; } },
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of KeyCase. Without it, failure messages would show the bytes of the struct.
void PrintTo(const KeyCase& Case, std::ostream* Stream)
{
    *Stream << Case.name;
}

// LibraryTest is already a test fixture, so the parameter comes in through WithParamInterface.
// Each TEST_P below runs once for every entry of KeyCases.
class InteropTest : public LibraryTest, public ::testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // The key name in the folder name keeps the EC and RSA runs apart: interop-EC and
        // interop-RSA.
        folder = NewFolder(std::string("interop-") + GetParam().name);
        log = folder / "openssl.log";
        data = SampleData(DataSize);
        // The same bytes exist twice: openssl reads them from data.bin, the library gets them from
        // the vector. A test that alters the data must work on a copy of either.
        WriteBytes(folder / "data.bin", data);
    }

    const KeyFiles& Key() const { return GetParam().key(); }

    // Meant to be streamed into an assertion. GoogleTest evaluates the streamed part only when the
    // check fails, so the log is read after the failing command has written it.
    std::string OpensslFailure() const { return "openssl said:\n" + FileText(log); }

    fs::path folder;
    fs::path log;
    std::vector<std::uint8_t> data;
};

} // namespace

TEST_P(InteropTest, DetachedSignatureVerifiesWithOpenssl)
{
    ASSERT_EQ(ReadKey(Key()), 0);
    // The data may come in several pieces.
    ASSERT_EQ(library.EUSignDataContinue(data.data(), 1000), 0);
    // An empty piece in the middle has to be accepted and must leave the signature unchanged,
    // since openssl later checks it against the unsplit file.
    ASSERT_EQ(library.EUSignDataContinue(data.data() + 1000, 0), 0);
    ASSERT_EQ(library.EUSignDataContinue(data.data() + 1000, DataSize - 1000), 0);
    char* text = nullptr;
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(library.EUSignDataEnd(&text, &bytes, &length), 0);
    ASSERT_NE(text, nullptr);
    const std::string signatureText = text;
    EXPECT_EQ(signatureText.find_first_of("\r\n"), std::string::npos) << "one line";
    // The text and the binary result must be the same signature, so it is enough to hand only the
    // binary one to openssl.
    EXPECT_EQ(eusign::DecodeBase64(signatureText), std::vector<std::uint8_t>(bytes, bytes + length));
    WriteBytes(folder / "signature.der", std::vector<std::uint8_t>(bytes, bytes + length));

    // The signature does not hold the data, so -content supplies them. Without -binary openssl
    // would convert line endings before hashing, and the digest of arbitrary bytes would no longer
    // match.
    EXPECT_TRUE(RunCommand("openssl cms -verify -binary -inform DER -in " + Quoted(folder / "signature.der")
            + " -content " + Quoted(folder / "data.bin") + " -CAfile " + Quoted(Pki().CaPem)
            + " -out /dev/null",
        log))
        << OpensslFailure();
    // This command only prints the structure, into the same log, from which the searches below
    // take their text.
    ASSERT_TRUE(
        RunCommand("openssl cms -cmsout -print -inform DER -in " + Quoted(folder / "signature.der"), log));
    const std::string printed = FileText(log);
    EXPECT_NE(printed.find("signingTime"), std::string::npos);
    EXPECT_NE(printed.find("sha256"), std::string::npos);
    EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << "detached";
    EXPECT_NE(printed.find("certificates:"), std::string::npos) << "the signer's certificate is included";

    // Other data do not verify with openssl either: the check above means something.
    std::vector<std::uint8_t> other = data;
    // One flipped bit at offset 10240 keeps the length the same, so only the digest can tell the
    // two files apart.
    other[DataSize / 2] ^= 1;
    WriteBytes(folder / "other.bin", other);
    EXPECT_FALSE(RunCommand("openssl cms -verify -binary -inform DER -in " + Quoted(folder / "signature.der")
            + " -content " + Quoted(folder / "other.bin") + " -CAfile " + Quoted(Pki().CaPem)
            + " -out /dev/null",
        log));
}

TEST_P(InteropTest, AttachedContainerVerifiesWithOpensslAndGivesTheDataBack)
{
    ASSERT_EQ(ReadKey(Key()), 0);
    char* text = nullptr;
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(library.EUSignDataInternal(-1, data.data(), DataSize, &text, &bytes, &length), 0);
    EXPECT_EQ(eusign::DecodeBase64(text), std::vector<std::uint8_t>(bytes, bytes + length));
    WriteBytes(folder / "container.der", std::vector<std::uint8_t>(bytes, bytes + length));

    // No -content here: openssl has to take the data out of the container, check them and write
    // them to out.bin, which is then compared with what was signed.
    ASSERT_TRUE(RunCommand("openssl cms -verify -binary -inform DER -in " + Quoted(folder / "container.der")
            + " -CAfile " + Quoted(Pki().CaPem) + " -out " + Quoted(folder / "out.bin"),
        log))
        << OpensslFailure();
    EXPECT_EQ(ReadBytes(folder / "out.bin"), data);
}

TEST_P(InteropTest, OpensslSignaturesVerifyWithOursAndNameTheSigner)
{
    // Both signatures share this command. openssl leaves the data out by default, so the first run
    // gives a detached signature and the second needs -nodetach to put them in.
    const std::string sign = "openssl cms -sign -binary -md sha256 -outform DER -in "
        + Quoted(folder / "data.bin") + " -signer " + Quoted(Key().CertificatePem) + " -inkey "
        + Quoted(Key().KeyPem) + " -passin " + Quoted("pass:" + Pki().Password);
    ASSERT_TRUE(RunCommand(sign + " -out " + Quoted(folder / "detached.der"), log)) << OpensslFailure();
    ASSERT_TRUE(RunCommand(sign + " -nodetach -out " + Quoted(folder / "attached.der"), log))
        << OpensslFailure();
    const std::vector<std::uint8_t> detached = ReadBytes(folder / "detached.der");
    const std::vector<std::uint8_t> attached = ReadBytes(folder / "attached.der");
    // The expected serial comes straight from the certificate, as the upper-case hex digits
    // BN_bn2hex writes. That function allocates its result, so the text is copied before
    // OPENSSL_free releases it.
    const std::string serial = [&] {
        const eusign::BignumPtr number(
            ASN1_INTEGER_to_BN(X509_get0_serialNumber(Key().Issued.Certificate.get()), nullptr));
        char* hex = BN_bn2hex(number.get());
        std::string text = hex;
        OPENSSL_free(hex);
        return text;
    }();

    // No key is needed to verify.
    EXPECT_EQ(library.EUIsPrivateKeyReaded(), 0);
    // The signature goes in either as Base64 text or as bytes with a length; the form not used is
    // passed as null and 0.
    ASSERT_EQ(
        library.EUVerifyDataBegin(eusign::EncodeBase64(detached.data(), detached.size()).c_str(), nullptr, 0),
        0);
    ASSERT_EQ(library.EUVerifyDataContinue(data.data(), DataSize), 0);
    ASSERT_EQ(library.EUVerifyDataEnd(&signer), 0) << Description(library.EUVerifyDataEnd(&signer));
    EXPECT_NE(signer.Filled, 0);
    EXPECT_EQ(Text(signer.SubjectCN), "Шевченко Тарас Григорович");
    EXPECT_EQ(Text(signer.IssuerCN), "Тестовий ЦСК");
    EXPECT_EQ(Text(signer.Serial), serial);
    EXPECT_EQ(Text(signer.SubjectEDRPOUCode), "12345678");
    EXPECT_EQ(signer.bTime, 1);
    // The record is used again by the next verification, so what it holds is released first.
    library.EUFreeSignInfo(&signer);

    std::uint8_t* out = nullptr;
    std::uint32_t outLength = 0;
    const std::string container = eusign::EncodeBase64(attached.data(), attached.size());
    ASSERT_EQ(library.EUVerifyDataInternal(container.c_str(), nullptr, 0, &out, &outLength, &signer), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + outLength), data);
    EXPECT_EQ(Text(signer.SubjectCN), "Шевченко Тарас Григорович");
    EXPECT_EQ(Text(signer.Serial), serial);

    // The binary forms are taken as well.
    library.EUFreeSignInfo(&signer);
    ASSERT_EQ(library.EUVerifyDataInternal(nullptr, attached.data(),
                  static_cast<std::uint32_t>(attached.size()), &out, &outLength, &signer),
        0);
    EXPECT_EQ(outLength, DataSize);
}

TEST_P(InteropTest, ChangedDataOrUntrustedSignerFail)
{
    ASSERT_EQ(ReadKey(Key()), 0);
    ASSERT_EQ(library.EUSignDataContinue(data.data(), DataSize), 0);
    char* text = nullptr;
    // A caller who wants only the text may pass null for the bytes and their length.
    ASSERT_EQ(library.EUSignDataEnd(&text, nullptr, nullptr), 0);
    const std::string signature = text;

    // The unchanged data must verify first; otherwise the failure below could come from a bad
    // signature instead of the changed byte.
    ASSERT_EQ(library.EUVerifyDataBegin(signature.c_str(), nullptr, 0), 0);
    ASSERT_EQ(library.EUVerifyDataContinue(data.data(), DataSize), 0);
    EXPECT_EQ(library.EUVerifyDataEnd(&signer), 0);
    library.EUFreeSignInfo(&signer);

    std::vector<std::uint8_t> changed = data;
    // Changing the very last byte also shows that the data are hashed to their end.
    changed.back() ^= 0x80;
    ASSERT_EQ(library.EUVerifyDataBegin(signature.c_str(), nullptr, 0), 0);
    ASSERT_EQ(library.EUVerifyDataContinue(changed.data(), DataSize), 0);
    EXPECT_EQ(library.EUVerifyDataEnd(&signer), EuSignLibrary::DataMismatch);
    // The record was freed after the successful check, so a nonzero value here could only come
    // from the failed one.
    EXPECT_EQ(signer.Filled, 0);

    // A signature the openssl command makes with a key from a CA outside the trust store.
    const fs::path untrusted = folder / "untrusted.der";
    ASSERT_TRUE(
        RunCommand("openssl cms -sign -binary -outform DER -in " + Quoted(folder / "data.bin") + " -signer "
                + Quoted(Pki().Untrusted.CertificatePem) + " -inkey " + Quoted(Pki().Untrusted.KeyPem)
                + " -passin " + Quoted("pass:" + Pki().Password) + " -out " + Quoted(untrusted),
            log));
    const std::vector<std::uint8_t> der = ReadBytes(untrusted);
    // This signature does match its data. Only the signer's chain is wrong, so the result must be
    // SignerNotTrusted and not DataMismatch.
    ASSERT_EQ(library.EUVerifyDataBegin(nullptr, der.data(), static_cast<std::uint32_t>(der.size())), 0);
    ASSERT_EQ(library.EUVerifyDataContinue(data.data(), DataSize), 0);
    EXPECT_EQ(library.EUVerifyDataEnd(&signer), EuSignLibrary::SignerNotTrusted);
}

// The suffix gives names such as Keys/InteropTest.ChangedDataOrUntrustedSignerFail/EC. GoogleTest
// demands that these names be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, InteropTest, ::testing::ValuesIn(KeyCases),
    [](const ::testing::TestParamInfo<KeyCase>& Info) { return std::string(Info.param.name); });
