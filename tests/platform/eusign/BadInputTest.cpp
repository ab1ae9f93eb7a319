// Bad input of every kind gets its own code and description, and leaves the library usable.

#include "LibraryFixture.h"

#include "platform/eusign/Base64.h"

#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace eusigntest;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Base64(const Bytes& Der)
{
    return eusign::EncodeBase64(Der.data(), Der.size());
}

// Runs the three steps of checking a detached signature, with the data given in one piece, and
// returns the first code that is not 0. Once the last step has run, Info is released whether it
// succeeded or not, so callers learn the result from the code alone.
int Verify(EuSignLibrary& Library, const std::string& SignatureText, const Bytes& Data, SignerInfo& Info)
{
    if (const int code = Library.EUVerifyDataBegin(SignatureText.c_str(), nullptr, 0); code != 0)
        return code;
    if (const int code = Library.EUVerifyDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
        code != 0)
        return code;
    const int code = Library.EUVerifyDataEnd(&Info);
    Library.EUFreeSignInfo(&Info);
    return code;
}

// The one-call counterpart of Verify for a signature that carries its data. The content handed
// back through out is not compared here, so a case that cares about it makes the call itself, as
// the attached 1 MB case does.
int VerifyContainer(EuSignLibrary& Library, const std::string& ContainerText, SignerInfo& Info)
{
    std::uint8_t* out = nullptr;
    std::uint32_t length = 0;
    const int code = Library.EUVerifyDataInternal(ContainerText.c_str(), nullptr, 0, &out, &length, &Info);
    Library.EUFreeSignInfo(&Info);
    return code;
}

// The DER of a signature over Data with the key in Key, made by its own library.
Bytes SignWith(const KeyFiles& Key, const Bytes& Data, bool Detached, bool WithCertificate = true)
{
    // A separate instance, so reading Key here does not replace the key that the fixture's library
    // holds.
    EuSignLibrary library;
    KeyOwnerInfo owner;
    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    int code = library.EUInitialize();
    if (code == 0)
        code = library.EUReadPrivateKeyFile(Key.Pkcs12.c_str(), Cp(Pki().Password).c_str(), &owner);
    // Detached signing feeds the data first and then asks for the signature. The bytes are
    // requested and the text is not, hence the null first argument of EUSignDataEnd.
    if (code == 0 && Detached) {
        code = library.EUSignDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
        if (code == 0)
            code = library.EUSignDataEnd(nullptr, &bytes, &length);
    } else if (code == 0) {
        // WithCertificate counts only on this path: -1 puts the signer's certificate into the
        // container and 0 leaves it out, which the SignerCertificateMissing case needs.
        code = library.EUSignDataInternal(WithCertificate ? -1 : 0, Data.data(),
            static_cast<std::uint32_t>(Data.size()), nullptr, &bytes, &length);
    }
    // Copied into a vector because library is destroyed on return. A failure at any step above
    // gives an empty result, which the caller has to check for.
    Bytes der = code == 0 ? Bytes(bytes, bytes + length) : Bytes();
    library.EUFreeCertOwnerInfo(&owner);
    return der;
}

Bytes CertificateDer(const X509* Certificate)
{
    // With der null, i2d_X509 allocates the buffer itself and leaves der at its start, so the
    // bytes are copied out and the buffer goes back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(Certificate, &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// Starts each test with the EC key read and a folder of its own for bad files. If the key cannot
// be read, the fatal assertion in SetUp keeps the test body from running.
class BadInputTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_EQ(ReadKey(Pki().Ec), 0);
        folder = NewFolder("bad-input");
    }
    fs::path folder;
};

} // namespace

// Makes good signatures, derives damaged ones from them, writes unusable key files, and then runs
// a table of calls against one shared library. Because the instance is shared, state left behind
// by one case would show up in the check after it or in the cases that follow.
TEST_F(BadInputTest, EachGetsItsCodeAndDescription)
{
    const Bytes data = SampleData(2000);
    const Bytes megabyte = SampleData(1 << 20);
    const Bytes detached = SignWith(Pki().Ec, data, true);
    const Bytes attached = SignWith(Pki().Ec, data, false);
    const Bytes withoutCertificate = SignWith(Pki().Ec, data, false, false);
    const Bytes expired = SignWith(Pki().Expired, data, true);
    const Bytes untrusted = SignWith(Pki().Untrusted, data, true);
    // One empty result is enough to stop here. Going on would make cases fail for the wrong
    // reason, and tampered.back() below needs at least one byte.
    ASSERT_FALSE(detached.empty() || attached.empty() || withoutCertificate.empty() || expired.empty()
        || untrusted.empty());
    Bytes otherData = data;
    // The signature stays whole and only the data changes by one bit, so the expected answer is
    // DataMismatch and not BadSignature.
    otherData[0] ^= 1;
    Bytes truncated(detached.begin(), detached.begin() + static_cast<long>(detached.size() / 2));
    Bytes trailing = detached;
    trailing.push_back(0);
    // The signature value ends the signer's record, and so the detached signature.
    Bytes tampered = detached;
    // Flipping one bit keeps the length and the DER structure as they were, so the text still
    // decodes and parses, and only the check of the signature value can fail.
    tampered.back() ^= 0x01;

    const fs::path garbageKey = folder / "garbage.dat";
    WriteBytes(garbageKey, SampleData(3000));
    const fs::path emptyKey = folder / "empty.dat";
    WriteBytes(emptyKey, {});
    const fs::path hugeKey = folder / "huge.dat";
    WriteBytes(hugeKey, SampleData(2 << 20));
    const fs::path pipe = folder / "pipe.dat";
    // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test.
    // The case expects KeyFileNotFound instead.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path plainPem = folder / "plain.pem";
    // The certificate is included so that the missing encryption is the only thing wrong with this
    // file. The case with KeyPem covers the opposite fault, a key without its certificate.
    WriteText(plainPem,
        demokey::PrivateKeyPem(Pki().Ec.Issued.Key.get(), "")
            + demokey::CertificatePem(Pki().Ec.Issued.Certificate.get()));

    const auto readFile = [&](const fs::path& Path, const std::string& Password) {
        // Path and Password are copied into the closure because many arguments in the table are
        // temporaries, such as folder / "missing.dat", which are gone before the loop runs the
        // case. The owner is a fixture member, reached through this.
        return [=, this](EuSignLibrary& l) {
            return l.EUReadPrivateKeyFile(Cp(Path.string()).c_str(), Cp(Password).c_str(), &owner);
        };
    };
    const auto verify = [&](const std::string& Text, const Bytes& Data) {
        return [=, this](EuSignLibrary& l) { return Verify(l, Text, Data, signer); };
    };
    const auto verifyContainer = [&](const std::string& Text) {
        return [=, this](EuSignLibrary& l) { return VerifyContainer(l, Text, signer); };
    };
    const std::string password = Pki().Password;

    struct Case {
        const char* name;
        std::function<int(EuSignLibrary&)> run;
        int code;
    };
    // The expected code shows how far the input got. Empty text is valid Base64 for no bytes, so
    // it fails as MalformedSignature, and the 1,048,576 letters "A" decode to 786,432 zero bytes
    // that fail the same way. The cases written out as lambdas capture by reference, which works
    // because the locals outlive the table.
    const Case cases[] = {
        { "malformed Base64", verify("MIIB@@@@", data), EuSignLibrary::MalformedBase64 },
        { "padding inside the Base64 text", verify("QQ==QUJD", data), EuSignLibrary::MalformedBase64 },
        { "malformed Base64 container", verifyContainer("%%%%"), EuSignLibrary::MalformedBase64 },
        { "empty signature text", verify("", data), EuSignLibrary::MalformedSignature },
        { "truncated DER", verify(Base64(truncated), data), EuSignLibrary::MalformedSignature },
        { "garbage DER", verify(Base64(SampleData(300)), data), EuSignLibrary::MalformedSignature },
        { "bytes after the DER", verify(Base64(trailing), data), EuSignLibrary::MalformedSignature },
        { "a certificate instead of a signature",
            verify(Base64(CertificateDer(Pki().Ec.Issued.Certificate.get())), data),
            EuSignLibrary::MalformedSignature },
        { "1 MB Base64 text of zero bytes", verify(std::string(1 << 20, 'A'), data),
            EuSignLibrary::MalformedSignature },
        { "1 MB garbage container", verifyContainer(Base64(megabyte)), EuSignLibrary::MalformedSignature },
        { "1 MB of data, detached",
            [&](EuSignLibrary& l) {
                char* text = nullptr;
                if (const int code
                    = l.EUSignDataContinue(megabyte.data(), static_cast<std::uint32_t>(megabyte.size()));
                    code != 0)
                    return code;
                if (const int code = l.EUSignDataEnd(&text, nullptr, nullptr); code != 0)
                    return code;
                return Verify(l, text, megabyte, signer);
            },
            0 },
        { "1 MB of data, attached",
            [&](EuSignLibrary& l) {
                char* text = nullptr;
                std::uint8_t* out = nullptr;
                std::uint32_t length = 0;
                if (const int code = l.EUSignDataInternal(-1, megabyte.data(),
                        static_cast<std::uint32_t>(megabyte.size()), &text, nullptr, nullptr);
                    code != 0)
                    return code;
                // Copied before the library is called again, so the check does not depend on what
                // that call does with the buffer behind text. Verify gets the same effect in the
                // detached case through its std::string parameter.
                const std::string container = text;
                const int code
                    = l.EUVerifyDataInternal(container.c_str(), nullptr, 0, &out, &length, &signer);
                l.EUFreeSignInfo(&signer);
                // Success with the wrong content becomes -1, which cannot match the expected 0.
                return code == 0 && Bytes(out, out + length) != megabyte ? -1 : code;
            },
            0 },
        { "signature over other data", verify(Base64(detached), otherData), EuSignLibrary::DataMismatch },
        { "container checked as a detached signature of other data", verify(Base64(attached), otherData),
            EuSignLibrary::DataMismatch },
        { "detached signature given as a container", verifyContainer(Base64(detached)),
            EuSignLibrary::NoSignedContent },
        { "container without the signer's certificate", verifyContainer(Base64(withoutCertificate)),
            EuSignLibrary::SignerCertificateMissing },
        { "changed signature value", verify(Base64(tampered), data), EuSignLibrary::BadSignature },
        { "expired signer", verify(Base64(expired), data), EuSignLibrary::SignerExpired },
        { "signer from a CA outside the trust store", verify(Base64(untrusted), data),
            EuSignLibrary::SignerNotTrusted },
        { "garbage key file", readFile(garbageKey, password), LibraryCode::BadPassword },
        { "empty key file", readFile(emptyKey, password), LibraryCode::BadPassword },
        { "key file over 1 MB", readFile(hugeKey, password), LibraryCode::BadPassword },
        { "wrong password", readFile(Pki().Ec.Pkcs12, "невірний"), LibraryCode::BadPassword },
        { "PEM key without encryption", readFile(plainPem, password), LibraryCode::BadPassword },
        { "PEM key without its certificate", readFile(Pki().Ec.KeyPem, password),
            EuSignLibrary::KeyCertificateMissing },
        { "folder as key file", readFile(folder, password), LibraryCode::KeyFileNotFound },
        { "missing key file", readFile(folder / "missing.dat", password), LibraryCode::KeyFileNotFound },
        { "named pipe as key file", readFile(pipe, password), LibraryCode::KeyFileNotFound },
        { "verification data without a beginning",
            [&](EuSignLibrary& l) { return l.EUVerifyDataContinue(data.data(), 10); },
            EuSignLibrary::CallOrder },
        { "verification end without a beginning",
            [&](EuSignLibrary& l) { return l.EUVerifyDataEnd(&signer); }, EuSignLibrary::CallOrder },
        { "no signature given", [](EuSignLibrary& l) { return l.EUVerifyDataBegin(nullptr, nullptr, 0); },
            EuSignLibrary::BadParameter },
        { "null data with a length", [](EuSignLibrary& l) { return l.EUSignDataContinue(nullptr, 5); },
            EuSignLibrary::BadParameter },
        { "more than 64 MB of data",
            [&](EuSignLibrary& l) {
                int code = 0;
                // 64 pieces of 1 MB make exactly 64 MB, so the 65th is the one that goes over. The
                // loop ends at the first refusal and keeps its code.
                for (int i = 0; i < 65 && code == 0; ++i)
                    code = l.EUSignDataContinue(megabyte.data(), static_cast<std::uint32_t>(megabyte.size()));
                return code;
            },
            EuSignLibrary::DataTooLarge },
        { "signing without a key",
            [&](EuSignLibrary&) {
                // The shared library already has a key, so this case needs its own instance. It is
                // initialized so that the answer is NoKeyRead and not NotInitialized.
                EuSignLibrary fresh;
                fresh.EUInitialize();
                char* text = nullptr;
                const int code = fresh.EUSignDataInternal(-1, data.data(), 10, &text, nullptr, nullptr);
                // A refused call must also leave text null; otherwise -1 fails the case.
                return text == nullptr ? code : -1;
            },
            EuSignLibrary::NoKeyRead },
        { "calls before the start",
            [&](EuSignLibrary&) {
                EuSignLibrary fresh;
                return fresh.EUSignDataContinue(data.data(), 10);
            },
            EuSignLibrary::NotInitialized },
    };

    // The text for a number that is not among the codes. A case whose description equals it has
    // returned a code without a text of its own.
    const std::string unknown = Description(-12345);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = c.run(library);
        EXPECT_EQ(code, c.code) << Description(code);
        const std::string description = Description(code);
        EXPECT_FALSE(description.empty());
        EXPECT_NE(description, unknown);
        if (c.code != 0) {
            EXPECT_NE(description, Description(0));
        }
        // The library goes on working: a good signature still verifies.
        EXPECT_EQ(Verify(library, Base64(detached), data, signer), 0);
        // A refused key file also drops the key read before it. Reading it again lets later cases
        // that sign, such as the one over 64 MB, reach their own error and not NoKeyRead.
        if (library.EUIsPrivateKeyReaded() == 0) {
            ASSERT_EQ(ReadKey(Pki().Ec), 0);
        }
    }
}

TEST_F(BadInputTest, EveryCodeHasItsOwnDescription)
{
    // Inserting a text that is already in the set reports false, so a shared description is caught
    // at the second code that has it.
    std::set<std::string> seen;
    const int codes[] = { 0, 2, 17, 24, EuSignLibrary::NotInitialized, EuSignLibrary::InitializationFailed,
        EuSignLibrary::BadParameter, EuSignLibrary::NoKeyRead, EuSignLibrary::CallOrder,
        EuSignLibrary::DataTooLarge, EuSignLibrary::MalformedBase64, EuSignLibrary::MalformedSignature,
        EuSignLibrary::NoSignedContent, EuSignLibrary::SignerCertificateMissing,
        EuSignLibrary::UnsupportedAlgorithm, EuSignLibrary::BadSignature, EuSignLibrary::DataMismatch,
        EuSignLibrary::SignerNotTrusted, EuSignLibrary::SignerExpired, EuSignLibrary::SignerKeyUsage,
        EuSignLibrary::KeyCertificateMissing, EuSignLibrary::NoSuchMediaType, EuSignLibrary::SigningFailed,
        EuSignLibrary::VerificationFailed, EuSignLibrary::InternalError, -1 };
    for (const int code : codes)
        EXPECT_TRUE(seen.insert(Description(code)).second) << code << " shares its description";
    // Texts go out in the 8-bit code page, and live as long as the library.
    const char* text = library.EUGetErrorDesc(LibraryCode::BadPassword);
    // The pointer is taken before this call and read after it, so the check covers a text that has
    // to outlast EUFinalize.
    library.EUFinalize();
    EXPECT_EQ(
        std::string(text), Cp("Пароль не підходить до ключа або файл з ключем має неправильний формат"));
}
