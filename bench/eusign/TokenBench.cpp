// A detached signature over 20480 bytes with a key on a SoftHSM2 token against the same key in a
// PKCS#12 file, for EC P-256 and RSA-2048; and the token's login against its forced re-read, which
// finds the session lasting.

#include "DemoKey.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"
#include "support/SoftTokens.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// For each algorithm Prepare puts one key and certificate both into a PKCS#12 file and onto a
// token, then asks the library which index each token has. Register passes the resulting key sets
// to the runs. SignDetached differs only in where the key is read from, before its loop, so the
// signing code timed is the same for both. TokenLogin restarts the library before each read, while
// TokenForcedReRead keeps it running and checks the count of full reads. The tokens have to exist
// until the last run ends, so main releases them just before deleting the folder that holds them.
constexpr std::size_t DataSize = 20480;
const std::string Password = "Пароль-Бенчмарк 2";

// The name serves three purposes: the token's label, the file's stem and part of the benchmark's
// name. The device index stays 0 until Prepare has looked the token up.
struct KeySet {
    std::string name;
    std::string file; // PKCS#12 with Password
    std::uint32_t device = 0; // the token's index among the tokens
};

struct Setup {
    fs::path folder;
    std::unique_ptr<SoftTokens> tokens;
    std::vector<KeySet> keys;
    std::vector<std::uint8_t> data;
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void Prepare()
{
    Setup& setup = TheSetup();
    std::string pattern = (fs::temp_directory_path() / "token-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    setup.folder = pattern;
    setup.tokens = std::make_unique<SoftTokens>(setup.folder / "softhsm");
    const demokey::Issued ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Бенчмарк ЦСК");
    std::vector<std::string> serials;
    for (const auto& [name, algorithm] : { std::pair { "EC", demokey::KeyAlgorithm::EcP256 },
             std::pair { "RSA", demokey::KeyAlgorithm::Rsa2048 } }) {
        const demokey::Issued user = demokey::MakeUser(ca, algorithm);
        KeySet set { name, (setup.folder / (std::string(name) + ".p12")).string() };
        demokey::WriteFile(set.file, demokey::ExportPkcs12(user, ca.Certificate.get(), Password));
        // The import goes by the serial AddToken returned, not by position, since the order of the
        // tokens is not known yet. The file and the token share one password.
        const std::string serial = setup.tokens->AddToken(name, Password);
        setup.tokens->Import(serial, Password, user.Key.get(), user.Certificate.get(), "01");
        setup.keys.push_back(set);
    }
    // The module orders the tokens: find each by its label.
    EuSignLibrary library;
    library.EUInitialize();
    // If the module lists RSA first, device 0 returns "RSA" and that set gets 0, while EC gets 1
    // on the next pass. Without this the EC runs could open the RSA token.
    for (std::uint32_t device = 0; device < setup.keys.size(); ++device) {
        char name[KeyMediaNameBufferSize] = {};
        library.EUEnumKeyMediaTypes(0, name);
        if (library.EUEnumKeyMediaDevices(EuSignLibrary::TokenMediaType, device, name) != 0)
            throw std::runtime_error("the tokens are not listed");
        for (KeySet& set : setup.keys)
            if (set.name == name)
                set.device = device;
    }
    setup.data.resize(DataSize);
    // Repeatable bytes 3, 10, 17 and so on, wrapping at 256: i = 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < DataSize; ++i)
        setup.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
}

// Marks the run as failed but does not leave the caller's loop. When the failure comes before the
// loop, the library then runs no iterations.
void Check(benchmark::State& State, int Code)
{
    if (Code != 0)
        State.SkipWithError(("code " + std::to_string(Code)).c_str());
}

int ReadFromToken(EuSignLibrary& Library, const KeySet& Set, KeyOwnerInfo& Owner)
{
    KeyMediaRecord record;
    record.TypeIndex = EuSignLibrary::TokenMediaType;
    record.DeviceIndex = Set.device;
    const std::string password = cp1251::FromUtf8(Password);
    // The length is the converted one: this password is 17 bytes in CP1251 against 31 in UTF-8.
    // The minimum keeps the copy inside the record's fixed field.
    std::memcpy(record.Password, password.data(), std::min(password.size(), sizeof record.Password));
    return Library.EUReadPrivateKey(&record, &Owner);
}

int ReadFromFile(EuSignLibrary& Library, const KeySet& Set, KeyOwnerInfo& Owner)
{
    return Library.EUReadPrivateKeyFile(Set.file.c_str(), cp1251::FromUtf8(Password).c_str(), &Owner);
}

void SignDetached(benchmark::State& State, const KeySet& Set, bool OnToken)
{
    EuSignLibrary library;
    KeyOwnerInfo owner;
    library.EUInitialize();
    // The key is read outside the loop, so neither a login nor the opening of the PKCS#12 file
    // counts towards the signing time.
    Check(State, OnToken ? ReadFromToken(library, Set, owner) : ReadFromFile(library, Set, owner));
    const std::vector<std::uint8_t>& data = TheSetup().data;
    for (auto _ : State) {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Check(State, library.EUSignDataContinue(data.data(), DataSize));
        Check(State, library.EUSignDataEnd(&text, &bytes, &length));
        benchmark::DoNotOptimize(text);
    }
    library.EUFreeCertOwnerInfo(&owner);
}

// A login each time: the library is started anew between the reads (outside the timing).
void TokenLogin(benchmark::State& State, const KeySet& Set)
{
    EuSignLibrary library;
    KeyOwnerInfo owner;
    for (auto _ : State) {
        State.PauseTiming();
        // Finalizing first ends the session left by the previous iteration; otherwise the read
        // would be a re-read, the case TokenForcedReRead measures.
        library.EUFinalize();
        library.EUInitialize();
        State.ResumeTiming();
        Check(State, ReadFromToken(library, Set, owner));
    }
    library.EUFreeCertOwnerInfo(&owner);
}

void TokenForcedReRead(benchmark::State& State, const KeySet& Set)
{
    EuSignLibrary library;
    KeyOwnerInfo owner;
    library.EUInitialize();
    // This read is the login and is not timed; those in the loop find its session open.
    Check(State, ReadFromToken(library, Set, owner));
    for (auto _ : State)
        Check(State, ReadFromToken(library, Set, owner));
    // With 100 iterations there are 101 reads, and the count must still be 1. A higher one means
    // that some timed reads were full logins, so the figure would not be that of a re-read.
    if (library.FullKeyReads() != 1)
        State.SkipWithError("the forced re-read logged in again");
    library.EUFreeCertOwnerInfo(&owner);
}

void Register()
{
    for (const KeySet& set : TheSetup().keys) {
        benchmain::Add("SignDetached/" + set.name + "/token", SignDetached, set, true);
        benchmain::Add("SignDetached/" + set.name + "/file", SignDetached, set, false);
        benchmain::Add("TokenLogin/" + set.name, TokenLogin, set);
        benchmain::Add("TokenForcedReRead/" + set.name, TokenForcedReRead, set);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return benchmain::Run(argc, argv, "token_bench", Prepare, Register, [] {
        TheSetup().tokens.reset();
        std::error_code error;
        fs::remove_all(TheSetup().folder, error);
    });
}
