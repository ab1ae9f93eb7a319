#include "support/SoftTokens.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr char SoPin[] = "87654321";

// 'text' for a shell command line, whatever it holds.
std::string Quoted(const std::string& Text)
{
    std::string quoted = "'";
    for (const char c : Text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadText(const fs::path& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename Write> void WriteWith(const fs::path& Path, Write&& Body)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(Path.c_str(), "wb"), BIO_free);
    if (!file || Body(file.get()) != 1)
        throw std::runtime_error("cannot write " + Path.string());
}

} // namespace

std::string SoftTokens::SoftHsmModule()
{
    for (const char* path :
        { "/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so" })
        if (fs::exists(path))
            return path;
    throw std::runtime_error("SoftHSM2 is not installed (scripts/install-packages.sh installs it)");
}

SoftTokens::SoftTokens(fs::path Folder, bool CountPinTries)
    : folder(std::move(Folder))
{
    fs::create_directories(folder / "tokens");
    std::ofstream(folder / "softhsm2.conf") << "directories.tokendir = " << (folder / "tokens").string()
                                            << "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                               "slots.removable = false\n";
    ::setenv("SOFTHSM2_CONF", (folder / "softhsm2.conf").c_str(), 1);
    module = SoftHsmModule();
    if (CountPinTries) {
        ::setenv("QUILLMARK_TEST_TOKEN_MODULE", module.c_str(), 1);
        ::setenv("QUILLMARK_TEST_TOKEN_STATE", folder.c_str(), 1);
        module = QUILLMARK_PIN_COUNTING_MODULE;
    }
    ::setenv("QUILLMARK_PKCS11_MODULE", module.c_str(), 1);
}

SoftTokens::~SoftTokens()
{
    ::unsetenv("QUILLMARK_PKCS11_MODULE");
    ::unsetenv("QUILLMARK_TEST_TOKEN_MODULE");
    ::unsetenv("QUILLMARK_TEST_TOKEN_STATE");
    ::unsetenv("SOFTHSM2_CONF");
    std::error_code error;
    fs::remove_all(folder, error);
}

void SoftTokens::Run(const std::string& CommandLine) const
{
    const fs::path log = folder / "tools.log";
    const std::string line = CommandLine + " >" + Quoted(log.string()) + " 2>&1";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error(CommandLine + ": " + ReadText(log));
}

std::vector<SoftTokens::Listed> SoftTokens::Listing() const
{
    Run("softhsm2-util --show-slots");
    std::vector<Listed> tokens;
    std::istringstream lines(ReadText(folder / "tools.log"));
    std::string line;
    const auto value = [&line](const std::string& Name) {
        std::string text = line.substr(line.find(Name) + Name.size());
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    while (std::getline(lines, line)) {
        if (line.rfind("Slot ", 0) == 0)
            tokens.push_back(Listed { value("Slot "), {}, {} });
        else if (!tokens.empty() && line.find("Serial number:") != std::string::npos)
            tokens.back().Serial = value("Serial number:");
        else if (!tokens.empty() && line.find("Label:") != std::string::npos)
            tokens.back().Label = value("Label:");
    }
    return tokens;
}

std::string SoftTokens::AddToken(const std::string& Label, const std::string& Pin)
{
    std::set<std::string> before;
    for (const Listed& token : Listing())
        before.insert(token.Serial);
    Run("softhsm2-util --init-token --free --label " + Quoted(Label) + " --so-pin " + SoPin + " --pin "
        + Quoted(Pin));
    for (const Listed& token : Listing())
        if (token.Label == Label && !token.Serial.empty() && before.count(token.Serial) == 0)
            return token.Serial;
    throw std::runtime_error("the new token " + Label + " is not listed");
}

void SoftTokens::Import(const std::string& Serial, const std::string& Pin, EVP_PKEY* Key, X509* Certificate,
    const std::string& IdHex)
{
    std::string slot;
    for (const Listed& token : Listing())
        if (token.Serial == Serial)
            slot = token.Slot;
    const std::string name = "object-" + std::to_string(++imported);
    const fs::path key = folder / (name + ".p8");
    const fs::path certificate = folder / (name + ".der");
    WriteWith(key, [&](BIO* File) {
        return PEM_write_bio_PKCS8PrivateKey(File, Key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    WriteWith(certificate, [&](BIO* File) { return i2d_X509_bio(File, Certificate); });
    Run("softhsm2-util --import " + Quoted(key.string()) + " --serial " + Serial + " --label " + name
        + " --id " + IdHex + " --pin " + Quoted(Pin));
    fs::remove(key);
    Run("pkcs11-tool --module " + Quoted(SoftHsmModule()) + " --slot " + slot + " --login --pin "
        + Quoted(Pin) + " --write-object " + Quoted(certificate.string()) + " --type cert --id " + IdHex
        + " --label " + name);
}

void SoftTokens::DeleteToken(const std::string& Serial)
{
    Run("softhsm2-util --delete-token --serial " + Serial);
}

int SoftTokens::WrongPins(const std::string& Serial) const
{
    std::string slot;
    for (const Listed& token : Listing())
        if (token.Serial == Serial)
            slot = token.Slot;
    std::ifstream in(folder / ("wrong-pins-" + slot));
    int count = 0;
    in >> count;
    return count;
}
