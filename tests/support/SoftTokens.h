#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

// Software tokens for the tests: a SoftHSM2 store of their own in a private folder, with tokens
// initialised and key pairs and certificates imported at test time (softhsm2-util, and
// pkcs11-tool from OpenSC). While it lives, SOFTHSM2_CONF names its configuration and
// QUILLMARK_PKCS11_MODULE the module the library loads: SoftHSM2 itself or, with CountPinTries,
// a thin layer over it that counts wrong PINs as a smart card does (SoftHSM2 never locks): after
// one wrong PIN the token reports the count low, after two the final try, after three it is
// locked. Each token counts
// its own. Every step that fails throws std::runtime_error with the tools' output.
class SoftTokens {
public:
    SoftTokens(std::filesystem::path Folder, bool CountPinTries = false);
    ~SoftTokens();
    SoftTokens(const SoftTokens&) = delete;
    SoftTokens& operator=(const SoftTokens&) = delete;

    // A new token with this label (UTF-8, at most 32 bytes) and user PIN; its serial number.
    std::string AddToken(const std::string& Label, const std::string& Pin);
    // Puts Key (a key pair) and Certificate on the token with this serial number, under the ID
    // IdHex (hexadecimal).
    void Import(const std::string& Serial, const std::string& Pin, EVP_PKEY* Key, X509* Certificate,
        const std::string& IdHex);
    // Takes the token away, as if it were pulled out.
    void DeleteToken(const std::string& Serial);
    // The wrong PINs in a row that the counting layer has seen on a token (CountPinTries only).
    int WrongPins(const std::string& Serial) const;

    // The module the library loads.
    const std::string& Module() const { return module; }
    static std::string SoftHsmModule();

private:
    struct Listed {
        std::string Slot; // decimal
        std::string Serial;
        std::string Label;
    };
    void Run(const std::string& CommandLine) const;
    std::vector<Listed> Listing() const;

    std::filesystem::path folder;
    std::string module;
    int imported = 0;
};
