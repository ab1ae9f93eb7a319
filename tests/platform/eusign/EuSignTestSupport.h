#pragma once

#include "DemoKey.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Keys, certificates and files the signature library tests share: made once per test run in a
// temporary folder, with QUILLMARK_TRUSTED_CA pointing at a folder that trusts the demo CA only and
// QUILLMARK_ORG_TRUSTED_CA at an empty one.
namespace eusigntest {

// UTF-8 to the program's 8-bit text, as the program hands texts to the library.
std::string Cp(const std::string& Utf8);

struct KeyFiles {
    demokey::Issued Issued;
    std::string Pkcs12; // path of the PKCS#12 file, protected by TestPki::Password
    std::string CertificatePem; // path of the certificate alone
    std::string KeyPem; // path of the key alone, encrypted PKCS#8 with TestPki::Password
    std::string CombinedPem; // path of a PEM key file: encrypted key and certificate together
};

struct TestPki {
    std::filesystem::path Root;
    std::string Password; // UTF-8, with Cyrillic letters
    demokey::Issued Ca;
    demokey::Issued OtherCa; // not trusted
    std::string CaPem; // the trusted CA certificate, also in the trusted folder
    std::string TrustedFolder;
    KeyFiles Ec; // EC P-256, issued by Ca
    KeyFiles Rsa; // RSA-2048, issued by Ca
    KeyFiles Untrusted; // issued by OtherCa
    KeyFiles Expired; // issued by Ca, no longer valid
};

const TestPki& Pki();

// A fresh folder under the test root.
std::filesystem::path NewFolder(const std::string& Name);

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& Path);
void WriteBytes(const std::filesystem::path& Path, const std::vector<std::uint8_t>& Bytes);
void WriteText(const std::filesystem::path& Path, const std::string& Text);

// Runs a shell command with its output going to Log (appended); true when it exits with 0.
bool RunCommand(const std::string& Command, const std::filesystem::path& Log);

// Sets an environment variable for the scope, then puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* Name, const std::string& Value)
        : name(Name)
    {
        if (const char* old = std::getenv(Name); old != nullptr)
            previous = old;
        ::setenv(Name, Value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> previous;
};

// Data of Length bytes that are not all alike.
std::vector<std::uint8_t> SampleData(std::size_t Length);

} // namespace eusigntest
