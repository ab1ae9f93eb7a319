#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// What the signature and key file fuzzers share with the maker of their seeds: the certificate
// authority they trust, the data the seed signatures sign and the password of the seed key files.
namespace fuzzpki {

// The folder holding the trusted CA certificate (made by make_signature_seeds).
inline constexpr char TrustedFolder[] = QUILLMARK_FUZZ_DIR "/trusted-ca";

// The data every detached seed signature was made over.
inline constexpr char SignedData[] = "Договір 17/2026: оплата 1200,00 грн";

// The password of the seed key files, UTF-8 (the fuzzer hands it to the library in Windows-1251).
inline constexpr char KeyPassword[] = "Фазинг-Пароль 7";

// A fresh temporary folder named after Name, removed when the process ends, with an empty
// organisation folder in it; the signature library started after this call trusts the fuzzing CA
// alone (beside the system's store).
inline std::filesystem::path TrustTheFuzzingCa(const std::string& Name)
{
    static std::string root;
    root = (std::filesystem::temp_directory_path() / (Name + "-XXXXXX")).string();
    if (::mkdtemp(root.data()) == nullptr)
        std::abort();
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    });
    const std::filesystem::path organisation = std::filesystem::path(root) / "organisation";
    std::filesystem::create_directories(organisation);
    ::setenv("QUILLMARK_TRUSTED_CA", TrustedFolder, 1);
    ::setenv("QUILLMARK_ORG_TRUSTED_CA", organisation.c_str(), 1);
    return root;
}

} // namespace fuzzpki
