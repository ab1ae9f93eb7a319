// Any bytes as the key file on a key medium, read by our signature library with the seeds'
// password, as the program reads a key: PKCS#12, or PEM with an encrypted PKCS#8 key and
// certificates. A key that reads must name its owner; what it signs, with its certificate, goes
// through verification, and when that passes the data come out unchanged.

#include "FuzzPki.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

EuSignLibrary* library = nullptr;
fs::path keyFile;
std::string password;

int ReadFromMedium(std::uint32_t Device, KeyOwnerInfo& Owner)
{
    KeyMediaRecord medium;
    medium.TypeIndex = 0;
    medium.DeviceIndex = Device;
    password.copy(medium.Password, sizeof medium.Password - 1);
    return library->EUReadPrivateKey(&medium, &Owner);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One media type with one device, whose root folder holds the key file.
    const fs::path media = fuzzpki::TrustTheFuzzingCa("key-file-fuzzer") / "media";
    const fs::path device = media / "flash" / "device";
    fs::create_directories(device);
    keyFile = device / "Key-6.dat";
    ::setenv("QUILLMARK_KEY_MEDIA", media.c_str(), 1);
    library = new EuSignLibrary;
    if (library->EUInitialize() != 0)
        std::abort();
    password = cp1251::FromUtf8(fuzzpki::KeyPassword);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    KeyOwnerInfo owner;
    // A device that does not exist drops the key of the input before: a rewritten file of the
    // same size within the file system's clock tick would otherwise be taken for the same file.
    if (ReadFromMedium(1, owner) != LibraryCode::NoKeyOnMedium)
        std::abort();
    {
        std::ofstream file(keyFile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
    }
    const int code = ReadFromMedium(0, owner);
    // To see what a replayed input gives: QUILLMARK_FUZZ_SHOW=1 build-asan/fuzz/key_file_fuzzer FILE
    if (std::getenv("QUILLMARK_FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "code %d, owner %s\n", code, owner.Filled != 0 ? owner.Serial : "-");
    if (code != 0) {
        if (owner.Filled != 0 || library->EUIsPrivateKeyReaded() != 0)
            std::abort(); // a failed read leaves no key behind
        return 0;
    }
    if (owner.Filled == 0 || owner.Serial == nullptr || owner.OwnerName == nullptr)
        std::abort();
    library->EUFreeCertOwnerInfo(&owner);

    const std::uint8_t data[] = { 'f', 'u', 'z', 'z' };
    char* text = nullptr;
    std::uint8_t* container = nullptr;
    std::uint32_t length = 0;
    if (library->EUSignDataInternal(1, data, sizeof data, &text, &container, &length) != 0)
        return 0; // a key the library cannot sign with is reported, not a crash
    SignerInfo signer;
    std::uint8_t* content = nullptr;
    std::uint32_t contentLength = 0;
    const int verified = library->EUVerifyDataInternal(text, nullptr, 0, &content, &contentLength, &signer);
    if (verified == 0 && (contentLength != sizeof data || std::memcmp(content, data, sizeof data) != 0))
        std::abort(); // what was signed comes out unchanged
    library->EUFreeSignInfo(&signer);
    return 0;
}
