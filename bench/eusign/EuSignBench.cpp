// Our library's operations against the bare OpenSSL calls that do the same work, on the same keys
// and 20480 bytes of data, for EC P-256 and RSA-2048.

#include "DemoKey.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/eusign/OpenSslHandles.h"

#include <benchmark/benchmark.h>

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace eusign;

namespace {

constexpr std::size_t DataSize = 20480;
const std::string Password = "Пароль-Бенчмарк 1";

struct KeySet {
    std::string name;
    demokey::KeyAlgorithm algorithm;
    std::string file; // PKCS#12
    std::string copy; // the same key in a second file, so that alternating reads always decode
    std::vector<std::uint8_t> detached; // a detached signature over the data, made by OpenSSL
};

struct Setup {
    fs::path folder;
    demokey::Issued ca;
    std::vector<KeySet> keys;
    std::vector<std::uint8_t> data;
    X509StorePtr store; // the trust store of the bare calls: system store plus the demo CA
};

std::vector<std::uint8_t> ReadAll(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct BareKey {
    EvpPkeyPtr Key;
    X509Ptr Certificate;
    X509StackPtr Chain;
};

// The bare key read: the file's bytes, then PKCS#12 decoding.
BareKey BareRead(const std::string& Path)
{
    const std::vector<std::uint8_t> bytes = ReadAll(Path);
    const unsigned char* cursor = bytes.data();
    const Pkcs12Ptr container(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (!container || PKCS12_parse(container.get(), Password.c_str(), &key, &certificate, &chain) != 1)
        throw std::runtime_error("PKCS12_parse");
    BareKey material;
    material.Key.reset(key);
    material.Certificate.reset(certificate);
    material.Chain.reset(chain);
    return material;
}

std::vector<std::uint8_t> BareSign(const BareKey& Key, const std::vector<std::uint8_t>& Data, bool Detached)
{
    const BioPtr input(BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())));
    const unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (Detached ? CMS_DETACHED : 0u);
    const CmsPtr cms(CMS_sign(Key.Certificate.get(), Key.Key.get(), Key.Chain.get(), input.get(), flags));
    unsigned char* der = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : 0;
    if (length <= 0)
        throw std::runtime_error("CMS_sign");
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void Prepare()
{
    Setup& setup = TheSetup();
    std::string pattern = (fs::temp_directory_path() / "eusign-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    setup.folder = pattern;
    setup.ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
    fs::create_directories(setup.folder / "trusted");
    const std::string caPem = (setup.folder / "trusted" / "ca.pem").string();
    demokey::WriteFile(caPem, demokey::CertificatePem(setup.ca.Certificate.get()));
    ::setenv("QUILLMARK_TRUSTED_CA", (setup.folder / "trusted").c_str(), 1);
    setup.data.resize(DataSize);
    for (std::size_t i = 0; i < DataSize; ++i)
        setup.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The same trust store as the library's: the system's store, the demo CA, partial chains.
    setup.store.reset(X509_STORE_new());
    X509_STORE_set_default_paths(setup.store.get());
    X509_STORE_set_flags(setup.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_add_cert(setup.store.get(), setup.ca.Certificate.get());

    for (const auto& [name, algorithm] : { std::pair { "EC", demokey::KeyAlgorithm::EcP256 },
             std::pair { "RSA", demokey::KeyAlgorithm::Rsa2048 } }) {
        const demokey::Issued user = demokey::MakeUser(setup.ca, algorithm);
        KeySet set { name, algorithm, (setup.folder / (std::string(name) + ".p12")).string(),
            (setup.folder / (std::string(name) + "-copy.p12")).string(), {} };
        const std::vector<std::uint8_t> pkcs12
            = demokey::ExportPkcs12(user, setup.ca.Certificate.get(), Password);
        demokey::WriteFile(set.file, pkcs12);
        demokey::WriteFile(set.copy, pkcs12);
        set.detached = BareSign(BareRead(set.file), setup.data, true);
        setup.keys.push_back(std::move(set));
    }
}

// A started library with the key of Set read.
std::unique_ptr<EuSignLibrary> LibraryWithKey(const KeySet& Set, KeyOwnerInfo& Owner)
{
    auto library = std::make_unique<EuSignLibrary>();
    if (library->EUInitialize() != 0
        || library->EUReadPrivateKeyFile(Set.file.c_str(), cp1251::FromUtf8(Password).c_str(), &Owner) != 0)
        throw std::runtime_error("key read");
    return library;
}

void Check(benchmark::State& State, int Code)
{
    if (Code != 0)
        State.SkipWithError(("code " + std::to_string(Code)).c_str());
}

void OursKeyRead(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::string password = cp1251::FromUtf8(Password);
    bool second = false;
    for (auto _ : State) {
        // Two files by turns: the key kept from the read before never fits, every read decodes.
        second = !second;
        Check(State,
            library->EUReadPrivateKeyFile((second ? Set.copy : Set.file).c_str(), password.c_str(), &owner));
    }
    library->EUFreeCertOwnerInfo(&owner);
}

void BareKeyRead(benchmark::State& State, const KeySet& Set)
{
    for (auto _ : State)
        benchmark::DoNotOptimize(BareRead(Set.file));
}

void OursForcedReRead(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::string password = cp1251::FromUtf8(Password);
    for (auto _ : State)
        Check(State, library->EUReadPrivateKeyFile(Set.file.c_str(), password.c_str(), &owner));
    if (library->FullKeyReads() != 1)
        State.SkipWithError("the forced re-read decoded the file");
    library->EUFreeCertOwnerInfo(&owner);
}

void OursSignDetached(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::vector<std::uint8_t>& data = TheSetup().data;
    for (auto _ : State) {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Check(State, library->EUSignDataContinue(data.data(), DataSize));
        Check(State, library->EUSignDataEnd(&text, &bytes, &length));
        benchmark::DoNotOptimize(text);
    }
    library->EUFreeCertOwnerInfo(&owner);
}

void OursSignAttached(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::vector<std::uint8_t>& data = TheSetup().data;
    for (auto _ : State) {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Check(State, library->EUSignDataInternal(-1, data.data(), DataSize, &text, &bytes, &length));
        benchmark::DoNotOptimize(text);
    }
    library->EUFreeCertOwnerInfo(&owner);
}

void BareSignBench(benchmark::State& State, const KeySet& Set, bool Detached)
{
    const BareKey key = BareRead(Set.file);
    for (auto _ : State)
        benchmark::DoNotOptimize(BareSign(key, TheSetup().data, Detached));
}

void OursVerify(benchmark::State& State, const KeySet& Set)
{
    EuSignLibrary library;
    if (library.EUInitialize() != 0)
        State.SkipWithError("start");
    // The program hands the signature over as Base64 text.
    const std::string text = [&] {
        std::string base64(4 * ((Set.detached.size() + 2) / 3) + 1, '\0');
        base64.resize(
            static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                Set.detached.data(), static_cast<int>(Set.detached.size()))));
        return base64;
    }();
    const std::vector<std::uint8_t>& data = TheSetup().data;
    SignerInfo signer;
    // The first verification after the start builds the trust store (the bare calls get theirs
    // ready-made): once, before the clock runs.
    library.EUVerifyDataBegin(text.c_str(), nullptr, 0);
    library.EUVerifyDataContinue(data.data(), DataSize);
    Check(State, library.EUVerifyDataEnd(&signer));
    library.EUFreeSignInfo(&signer);
    for (auto _ : State) {
        Check(State, library.EUVerifyDataBegin(text.c_str(), nullptr, 0));
        Check(State, library.EUVerifyDataContinue(data.data(), DataSize));
        Check(State, library.EUVerifyDataEnd(&signer));
        library.EUFreeSignInfo(&signer);
    }
}

void BareVerify(benchmark::State& State, const KeySet& Set)
{
    const std::vector<std::uint8_t>& data = TheSetup().data;
    for (auto _ : State) {
        const unsigned char* cursor = Set.detached.data();
        const CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Set.detached.size())));
        const BioPtr input(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        if (!cms
            || CMS_verify(cms.get(), nullptr, TheSetup().store.get(), input.get(), nullptr, CMS_BINARY) != 1)
            State.SkipWithError("CMS_verify");
    }
}

void Register()
{
    for (const KeySet& set : TheSetup().keys) {
        const std::string n = set.name;
        benchmark::RegisterBenchmark(("KeyRead/" + n + "/ours").c_str(), OursKeyRead, set);
        benchmark::RegisterBenchmark(("KeyRead/" + n + "/openssl").c_str(), BareKeyRead, set);
        benchmark::RegisterBenchmark(("ForcedReRead/" + n + "/ours").c_str(), OursForcedReRead, set);
        benchmark::RegisterBenchmark(("SignDetached/" + n + "/ours").c_str(), OursSignDetached, set);
        benchmark::RegisterBenchmark(("SignDetached/" + n + "/openssl").c_str(), BareSignBench, set, true);
        benchmark::RegisterBenchmark(("SignAttached/" + n + "/ours").c_str(), OursSignAttached, set);
        benchmark::RegisterBenchmark(("SignAttached/" + n + "/openssl").c_str(), BareSignBench, set, false);
        benchmark::RegisterBenchmark(("Verify/" + n + "/ours").c_str(), OursVerify, set);
        benchmark::RegisterBenchmark(("Verify/" + n + "/openssl").c_str(), BareVerify, set);
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        Prepare();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "eusign_bench: %s\n", error.what());
        return 1;
    }
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(TheSetup().folder, error);
    return 0;
}
