/*
 * Creates one temporary folder per process and, on the first call of Pki, fills it with the files
 * of two CAs' keys. Pki asks for TestRoot first, so the folder exists before the keys and is
 * removed after they are destroyed. The same first call sets the process environment, so a test
 * that overrides those variables must do it afterwards.
 */
#include "EuSignTestSupport.h"

#include "platform/codepage/Cp1251.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace eusigntest {

namespace {

// Removes the test root when the test program ends.
struct RootFolder {
    fs::path Path;
    RootFolder()
    {
        // mkdtemp writes the real name over the X's in place, so pattern is the path afterwards.
        std::string pattern = (fs::temp_directory_path() / "eusign-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        Path = pattern;
    }
    ~RootFolder()
    {
        // With an error code, a failed removal stays silent instead of throwing from a destructor.
        std::error_code error;
        fs::remove_all(Path, error);
    }
};

// Pki is still being filled by MakePki at this point: Root and Password must be set already. Name
// is the file stem, so "ec" gives ec.p12 and ec-combined.pem.
KeyFiles MakeKeyFiles(
    const TestPki& Pki, demokey::Issued Issued, const demokey::Issued& Ca, const std::string& Name)
{
    KeyFiles files;
    files.Issued = std::move(Issued);
    files.Pkcs12 = (Pki.Root / (Name + ".p12")).string();
    files.CertificatePem = (Pki.Root / (Name + "-cert.pem")).string();
    files.KeyPem = (Pki.Root / (Name + "-key.pem")).string();
    files.CombinedPem = (Pki.Root / (Name + "-combined.pem")).string();
    demokey::WriteFile(files.Pkcs12, demokey::ExportPkcs12(files.Issued, Ca.Certificate.get(), Pki.Password));
    const std::string certificate = demokey::CertificatePem(files.Issued.Certificate.get());
    const std::string key = demokey::PrivateKeyPem(files.Issued.Key.get(), Pki.Password);
    demokey::WriteFile(files.CertificatePem, certificate);
    demokey::WriteFile(files.KeyPem, key);
    demokey::WriteFile(files.CombinedPem, key + certificate + demokey::CertificatePem(Ca.Certificate.get()));
    return files;
}

TestPki MakePki(const fs::path& Root)
{
    using demokey::KeyAlgorithm;
    TestPki pki;
    pki.Root = Root;
    pki.Password = "Пароль-Тест 1";
    pki.Ca = demokey::MakeCa(KeyAlgorithm::EcP256, "Тестовий ЦСК");
    // This CA's certificate goes into the untrusted key's own files but not into TrustedFolder.
    pki.OtherCa = demokey::MakeCa(KeyAlgorithm::EcP256, "Сторонній ЦСК");
    pki.TrustedFolder = (Root / "trusted-ca").string();
    fs::create_directories(pki.TrustedFolder);
    pki.CaPem = (fs::path(pki.TrustedFolder) / "test-ca.pem").string();
    demokey::WriteFile(pki.CaPem, demokey::CertificatePem(pki.Ca.Certificate.get()));
    // A file that is no certificate must not spoil the folder.
    demokey::WriteFile(
        (fs::path(pki.TrustedFolder) / "readme.txt").string(), std::string("not a certificate\n"));

    pki.Ec = MakeKeyFiles(pki, demokey::MakeUser(pki.Ca, KeyAlgorithm::EcP256), pki.Ca, "ec");
    pki.Rsa = MakeKeyFiles(pki, demokey::MakeUser(pki.Ca, KeyAlgorithm::Rsa2048), pki.Ca, "rsa");
    pki.Untrusted
        = MakeKeyFiles(pki, demokey::MakeUser(pki.OtherCa, KeyAlgorithm::EcP256), pki.OtherCa, "untrusted");
    demokey::Validity past;
    // The window runs from -259200 to -86400 seconds, so it lies wholly in the past.
    past.NotBefore = -3 * 24 * 3600;
    past.NotAfter = -24 * 3600;
    pki.Expired
        = MakeKeyFiles(pki, demokey::MakeUser(pki.Ca, KeyAlgorithm::EcP256, {}, past), pki.Ca, "expired");

    ::setenv("QUILLMARK_TRUSTED_CA", pki.TrustedFolder.c_str(), 1);
    // The organisation's folder of this machine must not change what the tests trust.
    const std::string organisationFolder = (Root / "organisation-trusted-ca").string();
    fs::create_directories(organisationFolder);
    ::setenv("QUILLMARK_ORG_TRUSTED_CA", organisationFolder.c_str(), 1);
    ::unsetenv("QUILLMARK_KEY_MEDIA");
    return pki;
}

const fs::path& TestRoot()
{
    static const RootFolder root;
    return root.Path;
}

} // namespace

std::string Cp(const std::string& Utf8)
{
    return cp1251::FromUtf8(Utf8);
}

const TestPki& Pki()
{
    static const TestPki pki = MakePki(TestRoot());
    return pki;
}

fs::path NewFolder(const std::string& Name)
{
    // One count serves all names, so a repeated name still gets a new folder: "cades" may give
    // cades-1, then cades-3.
    static int counter = 0;
    const fs::path folder = TestRoot() / (Name + "-" + std::to_string(++counter));
    fs::create_directories(folder);
    return folder;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& Path)
{
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(Path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& Path, const std::vector<std::uint8_t>& Bytes)
{
    demokey::WriteFile(Path.string(), Bytes);
}

void WriteText(const fs::path& Path, const std::string& Text)
{
    demokey::WriteFile(Path.string(), Text);
}

bool RunCommand(const std::string& Command, const fs::path& Log)
{
    const std::string line = Command + " >>'" + Log.string() + "' 2>&1";
    return std::system(line.c_str()) == 0;
}

std::vector<std::uint8_t> SampleData(std::size_t Length)
{
    std::vector<std::uint8_t> data(Length);
    // An xorshift generator: a state of zero would stay zero, so the start must be another number.
    // Being fixed, it gives the same bytes in each run, and a short sample is the beginning of a
    // longer one. The first round makes the state 0x2B1F4D63, so the first byte is 0x63.
    std::uint32_t state = 2463534242u;
    for (std::uint8_t& byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return data;
}

} // namespace eusigntest
